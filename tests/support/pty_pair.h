// A pseudo-terminal for the tests of the layer: the test plays the device on the master side, the
// layer opens the slave. Nothing here touches a real serial port.
#ifndef CLIMORA_TESTS_SUPPORT_PTY_PAIR_H
#define CLIMORA_TESTS_SUPPORT_PTY_PAIR_H

#include <string>

#include "port_io.h"
#include "posix/layer_internal.h"

struct PtyPair {
    int master = -1;
    char slavePath[64] = {};

    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master >= 0; }
    void CloseMaster(); // hangs the slave up

    void Write(const std::string& bytes) const;
    // What the port sent: up to n bytes, waiting at most timeoutMs for each next piece.
    std::string Read(size_t n, int timeoutMs = 2000) const;
    // The slave's attributes: on a pty the master answers TCGETS with its slave's.
    TermState SlaveTerm() const;
};

// Opens the slave as climora opens its port: CSerial::Open("COM9", "115200 N81") through a port
// link com9 to path, in a directory of the call's own that is XDG_CONFIG_HOME for that call
// only, so that CreateFileA and CSerial's settings are the program's own. The handle is handed
// over (the caller closes it); INVALID_HANDLE_VALUE when the open failed.
HANDLE OpenLikeCSerial(const char* path);

// Milliseconds on the monotonic clock, for elapsed times.
double NowMs();

#endif
