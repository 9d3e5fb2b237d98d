/*
 * A pseudo-terminal pair for layer tests. The constructor opens a master and stores the slave's
 * path, and leaves master at -1 on any failure, which Ok() reports. Write and Read play the device
 * on the master and retry on EINTR. SlaveTerm reads the slave's attributes through the master.
 * OpenLikeCSerial opens a path through CSerial by way of a temporary port link com9 under a
 * private XDG_CONFIG_HOME. It then restores the environment and removes the directory.
 */
#include "pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "serial.h"

PtyPair::PtyPair() {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // The slave can be opened only after grantpt and unlockpt; on any failure the fd is closed and
    // master stays -1.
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
        // Resetting to -1 makes a second call, or the destructor after an explicit call, do
        // nothing.
        close(master);
        master = -1;
    }
}

void PtyPair::Write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero count or any other error stops the loop, leaving the rest unsent.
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
        // The timeout applies to each piece, so the whole read can take longer than timeoutMs; a
        // timeout returns fewer than n bytes.
        int ready = poll(&watch, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        // Reads are capped at the chunk: n = 5000 reads 4096, then 904.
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
    // If the ioctl fails, the zeroed term is returned.
    ioctl(master, TCGETS2, &term);
    return term;
}

HANDLE OpenLikeCSerial(const char* path) {
    // A port directory of this call's own, named to the layer as XDG_CONFIG_HOME for the open.
    char dir[] = "/tmp/climora-port-link-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir names the created directory.
    if (!mkdtemp(dir)) {
        return INVALID_HANDLE_VALUE;
    }
    const std::string climora = std::string(dir) + "/climora";
    const std::string ports = climora + "/ports";
    const std::string link = ports + "/com9";
    const char* before = getenv("XDG_CONFIG_HOME");
    // Copied because setenv below may invalidate the string getenv returned.
    const std::string saved = before ? before : "";
    HANDLE h = INVALID_HANDLE_VALUE;
    // Each step runs only after the previous one succeeds; the cleanup below runs in every case.
    if (mkdir(climora.c_str(), 0700) == 0 && mkdir(ports.c_str(), 0700) == 0 &&
        symlink(path, link.c_str()) == 0 && setenv("XDG_CONFIG_HOME", dir, 1) == 0) {
        CSerial port;
        if (port.Open("COM9", "115200 N81") == 0) {
            h = port.handle;
            port.handle = INVALID_HANDLE_VALUE; // the caller's now
        }
    }
    // The caller's XDG_CONFIG_HOME comes back whether or not the open worked.
    if (before) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    // Innermost first, because rmdir removes only empty directories.
    unlink(link.c_str());
    rmdir(ports.c_str());
    rmdir(climora.c_str());
    rmdir(dir);
    return h;
}

double NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500000 ns give 2000.5 ms.
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}
