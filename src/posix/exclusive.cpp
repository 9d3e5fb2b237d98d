#include "exclusive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Exclusive use: flock keeps out every other process that locks the port (root included);
// TIOCEXCL also keeps out programs that do not lock, except root, whose open() it does not stop.
// So a port that another program holds with TIOCEXCL is refused here, whoever runs us, and the
// terminal's lock is taken only where its state can be read (TIOCGEXCL, Linux 3.8 on): the
// layer clears only a lock it set itself (*own), never one it could not see. A device that is
// no terminal takes no TIOCEXCL; GetCommState tells the caller about that.
bool TakeExclusive(int fd, bool* own) {
    *own = false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        errno = errno == EWOULDBLOCK ? EBUSY : errno; // the lock is another's: the port is busy
        return false;
    }
#ifdef TIOCGEXCL
    int held = 0;
    if (ioctl(fd, TIOCGEXCL, &held) != 0) {
        return true; // no terminal, or a kernel that cannot tell: the flock alone
    }
    if (held != 0 || ioctl(fd, TIOCEXCL) != 0) {
        int error = held != 0 ? EBUSY : errno;
        flock(fd, LOCK_UN);
        errno = error;
        return false;
    }
    *own = true;
#endif
    return true;
}

int OpenNoInterrupt(const char* path) {
    int fd;
    do {
        // O_NONBLOCK: do not wait for carrier; reads and writes wait in poll instead.
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A standard stream closed by the caller leaves descriptor 0, 1 or 2 free; the port must not
    // take its place, or what the program prints would go to the device.
    if (fd >= 0 && fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = high;
    }
    return fd;
}

// A port link's target is looked at before it is opened read-write: only a character device is
// opened at all, so that a link to a FIFO, a file or a socket never reaches open().
// errno tells why not: stat's own, or ENOTTY for what is no device.
bool LeadsToCharDevice(const char* path, struct stat* looked) {
    if (stat(path, looked) != 0) {
        return false;
    }
    errno = S_ISCHR(looked->st_mode) ? 0 : ENOTTY;
    return errno == 0;
}

// And what was opened is asked again, by descriptor: the very device that was looked at, and a
// terminal. A link changed between the look and the open is refused, not followed.
// errno tells why not: ENOTTY for a device that is no terminal, ENOENT for another device.
bool SameTerminal(int fd, const struct stat& looked) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        return false;
    }
    bool same = S_ISCHR(opened.st_mode) && opened.st_dev == looked.st_dev &&
                opened.st_ino == looked.st_ino && opened.st_rdev == looked.st_rdev;
    errno = same ? ENOTTY : ENOENT;
    return same && isatty(fd);
}

// Undoes TakeExclusive and closes. The descriptor is gone after close() even when it reports
// an error; EINTR is no failure. Async-signal-safe (ReleaseOnSignal).
bool ReleasePort(int fd, bool ownExclusive) {
    if (ownExclusive) {
        ioctl(fd, TIOCNXCL); // the next user need not be root to open the port
    }
    flock(fd, LOCK_UN);
    return close(fd) == 0 || errno == EINTR;
}
