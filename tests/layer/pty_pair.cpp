/*
 * Gives the tests a pseudo-terminal pair. The constructor opens and unlocks a master and records
 * the slave's path. Tests open the slave through the serial layer and play the device on the
 * master with Write, Read and CloseMaster. SlaveTerm reads the slave's settings through the
 * master, and NowMs times reads on a monotonic clock.
 */
#include "pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

PtyPair::PtyPair() {
    // O_NOCTTY keeps the pty from becoming the process's controlling terminal, and O_CLOEXEC keeps
    // it out of forked children.
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // If any of the three steps fails, the descriptor is closed and master is never set.
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, slavePath, sizeof slavePath) != 0) {
        close(fd);
        return;
    }
    master = fd;
}

PtyPair::~PtyPair() {
    CloseMaster();
}

void PtyPair::CloseMaster() {
    if (master >= 0) {
        close(master);
        master = -1;
    }
}

void PtyPair::Write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        // A write cut short by a signal is retried; any other error or a zero count ends Write
        // with the remaining bytes unsent.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += (size_t)n;
    }
}

std::string PtyPair::Read(size_t n, int timeoutMs) const {
    std::string got;
    char chunk[4096];
    while (got.size() < n) {
        pollfd watch = {master, POLLIN, 0};
        // The timeout applies to each wait, not to the whole read: with 100 ms, two bytes every 90
        // ms keep the loop going until n bytes have come.
        int ready = poll(&watch, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        // Asks for no more than is still missing, capped at the chunk size, so got never grows
        // past n.
        size_t want = n - got.size() < sizeof chunk ? n - got.size() : sizeof chunk;
        ssize_t k = read(master, chunk, want);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            break;
        }
        got.append(chunk, (size_t)k);
    }
    return got;
}

TermState PtyPair::SlaveTerm() const {
    TermState term;
    memset(&term, 0, sizeof term);
    // The ioctl's result is not checked; if it fails, the zeroed struct is returned.
    ioctl(master, TCGETS2, &term);
    return term;
}

HANDLE OpenLikeCSerial(const char* path) {
    HANDLE h = OpenPortPath(path);
    // A port that opens but cannot be set up is closed, so the caller gets INVALID_HANDLE_VALUE
    // rather than a half-configured handle.
    if (h != INVALID_HANDLE_VALUE && !SetUpLikeCSerial(h)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

double NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500000 ns give 2000.5 ms.
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}
