// A private /dev for a command that must see the simulated sensor as its only serial port: a
// mount namespace of its own (inside a user namespace that maps the caller's own ids when the
// caller may not mount), a fresh tmpfs on /dev mounted nodev, and the serial node bound into it;
// then, sealed, a user namespace of its own in which the process keeps its ids but holds its
// capabilities: the mounts it was given are locked, and it can make no device node, nor reach
// the /proc/PID/root of a process outside. The simulator's runner and the POSIX layer's name
// tests (tests/layer/names_test.cpp) build their /dev with it.
#ifndef CLIMORA_SIM_PRIVATE_DEV_H
#define CLIMORA_SIM_PRIVATE_DEV_H

// The step that failed.
enum PrivateDevStep {
    KDevDone,      // nothing failed
    KDevNamespace, // no mount namespace could be made (not permitted here)
    KDevPrivate,   // the mounts could not be made private
    KDevSource,    // a node to bind could not be opened
    KDevTmpfs,     // no tmpfs could be mounted on /dev
    KDevNode,      // a node could not be made or bound
    KDevExtras,    // pts, shm or the fd links could not be made
    KDevHide,      // a directory could not be hidden
    KDevSeal,      // no user namespace could be made (not permitted here)
};

struct PrivateDevFailure {
    PrivateDevStep step = KDevDone;
    const char* what = ""; // what could not be done, for a message
    int error = 0;         // its errno
};

// Gives the calling process a private mount namespace whose /dev, a tmpfs mounted nodev, holds
// null, zero, full, random, urandom (bound from the machine's /dev), a pts instance of its own
// (with ptmx), shm and the fd links, and the file at portSource bound as portTarget (a bound node
// is a mount of its own and keeps working on the nodev tmpfs); no port when portSource is null. The
// port is opened again inside the namespace (a descriptor from outside it cannot be bound there).
// True when done; otherwise false with failure filled, the process half set up: call it in a child
// that then execs or exits.
bool MakePrivateDev(const char* portSource, const char* portTarget, PrivateDevFailure& failure);

// Covers the directory at path, where one exists, with an empty read-only tmpfs, inside the
// namespace that MakePrivateDev made; nothing is created where it does not exist. False, with
// failure filled (KDevHide), when it exists and cannot be covered.
bool HideDirectory(const char* path, PrivateDevFailure& failure);

// Seals what MakePrivateDev and HideDirectory built: the process enters a new user namespace
// (its uid and gid mapped to themselves, setgroups denied) with a copy of its mount namespace,
// whose mounts the kernel then locks: they cannot be unmounted, moved, or remounted without
// nodev, nosuid, noexec or read-only. Its capabilities (root's included) hold only in that
// namespace: no device node can be made (mknod needs them over the machine's first namespace),
// and /proc/PID/root, /proc/PID/fd of processes outside it are refused. False, with failure
// filled (KDevSeal), when no user namespace may be made.
bool SealPrivateDev(PrivateDevFailure& failure);

#endif
