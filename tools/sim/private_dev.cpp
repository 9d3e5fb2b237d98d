#include "private_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct NodeRow {
    const char* source;
    const char* target;
};

const NodeRow KStandardNodes[] = {
    {"/dev/null", "/dev/null"},     {"/dev/zero", "/dev/zero"},       {"/dev/full", "/dev/full"},
    {"/dev/random", "/dev/random"}, {"/dev/urandom", "/dev/urandom"}, {nullptr, nullptr},
};
const int KMostNodes = 8; // the standard nodes and the port

const NodeRow KLinks[] = {
    {"/proc/self/fd", "/dev/fd"},
    {"/proc/self/fd/0", "/dev/stdin"},
    {"/proc/self/fd/1", "/dev/stdout"},
    {"/proc/self/fd/2", "/dev/stderr"},
    {nullptr, nullptr},
};

bool Fail(PrivateDevFailure& failure, PrivateDevStep step, const char* what) {
    failure.step = step;
    failure.what = what;
    failure.error = errno;
    return false;
}

bool WriteText(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool done = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return done;
}

// A user namespace of the calling process's own, with a mount namespace of its own in it, where
// the process keeps its effective ids (uid and gid, mapped to themselves). Its capabilities then
// hold in that namespace only. Returns 0 or the errno.
int EnterUserNamespace() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return errno;
    }
    char map[64];
    // Needed before a gid map by a process without CAP_SETGID over the parent namespace.
    WriteText("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
    if (!WriteText("/proc/self/uid_map", map)) {
        return errno ? errno : EPERM;
    }
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
    if (!WriteText("/proc/self/gid_map", map)) {
        return errno ? errno : EPERM;
    }
    return 0;
}

// A private mount namespace to build /dev in: a plain one where we may mount (root), otherwise
// inside a user namespace of our own. Returns 0 or the errno.
int EnterNamespace() {
    if (unshare(CLONE_NEWNS) == 0) {
        return 0;
    }
    return EnterUserNamespace();
}

// Creates an empty file at path and binds the file behind descriptor fd over it.
bool BindNode(int fd, const char* path) {
    int node = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (node < 0) {
        return false;
    }
    close(node);
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    return mount(source, path, nullptr, MS_BIND, nullptr) == 0;
}

// The rest of a usable /dev: a pts instance of its own (none of the machine's terminals), shared
// memory, the fd links.
bool AddExtras(PrivateDevFailure& failure) {
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") == 0) {
        if (symlink("pts/ptmx", "/dev/ptmx") != 0) {
            return Fail(failure, KDevExtras, "/dev/ptmx");
        }
    }
    mkdir("/dev/shm", 01777);
    if (mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return Fail(failure, KDevExtras, "/dev/shm");
    }
    for (const NodeRow* row = KLinks; row->source; ++row) {
        if (symlink(row->source, row->target) != 0) {
            return Fail(failure, KDevExtras, row->target);
        }
    }
    return true;
}

} // namespace

bool MakePrivateDev(const char* portSource, const char* portTarget, PrivateDevFailure& failure) {
    int error = EnterNamespace();
    if (error != 0) {
        errno = error;
        return Fail(failure, KDevNamespace, "cannot create a private mount namespace");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Fail(failure, KDevPrivate, "cannot make the mounts private");
    }
    // Sources of the binds, opened before the tmpfs hides them.
    NodeRow nodes[KMostNodes];
    int sources[KMostNodes];
    int count = 0;
    for (const NodeRow* row = KStandardNodes; row->source; ++row) {
        nodes[count++] = *row;
    }
    if (portSource) {
        nodes[count++] = {portSource, portTarget};
    }
    for (int n = 0; n < count; ++n) {
        sources[n] = open(nodes[n].source, O_PATH | O_CLOEXEC);
        if (sources[n] < 0) {
            return Fail(failure, KDevSource, nodes[n].source);
        }
    }
    // nodev: no node made on it opens a device. The bound nodes are mounts of their own, with the
    // flags of the file system they come from, and stay usable.
    if (mount("climora-sim", "/dev", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755,size=1m") != 0) {
        return Fail(failure, KDevTmpfs, "cannot mount a tmpfs on /dev");
    }
    for (int n = 0; n < count; ++n) {
        if (!BindNode(sources[n], nodes[n].target)) {
            return Fail(failure, KDevNode, nodes[n].target);
        }
        close(sources[n]);
    }
    return AddExtras(failure);
}

bool HideDirectory(const char* path, PrivateDevFailure& failure) {
    struct stat found;
    if (stat(path, &found) != 0) {
        return errno == ENOENT || errno == ENOTDIR || Fail(failure, KDevHide, path);
    }
    if (!S_ISDIR(found.st_mode)) {
        return true; // nothing can be found below it
    }
    if (mount("climora-sim", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755,size=4k") != 0) {
        return Fail(failure, KDevHide, path);
    }
    return true;
}

bool SealPrivateDev(PrivateDevFailure& failure) {
    // A mount namespace copied into a less privileged user namespace has every mount it copies
    // locked: none can be unmounted to show what it covers, nor lose nodev, nosuid, noexec or
    // read-only. The process keeps its ids but no capability outside the new namespace.
    int error = EnterUserNamespace();
    if (error != 0) {
        errno = error;
        return Fail(failure, KDevSeal, "cannot create a user namespace");
    }
    return true;
}
