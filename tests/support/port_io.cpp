/*
 * Helpers that drive a port only through the layer's calls. They set an open port up with
 * CSerial's line settings and read time-outs, read its state, make one read under given time-outs
 * and build the 256 byte values.
 */
#include "port_io.h"

#include <string.h>

#include <gtest/gtest.h>

COMMTIMEOUTS ReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
    // Field order: interval, total multiplier, total constant, then write multiplier and constant,
    // both 0.
    COMMTIMEOUTS t = {interval, multiplier, constant, 0, 0};
    return t;
}

bool SetUpLikeCSerial(HANDLE h) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    // The DCB is read first so that fields not set below keep the port's values.
    if (!GetCommState(h, &dcb)) {
        return false;
    }
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    COMMTIMEOUTS timeouts = ReadTimeouts(1, 0, 1);
    // && stops early: the time-outs are not set when SetCommState fails.
    return SetCommState(h, &dcb) && SetCommTimeouts(h, &timeouts);
}

DCB CommState(HANDLE h) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    EXPECT_TRUE(GetCommState(h, &dcb));
    return dcb;
}

std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += (char)i;
    }
    return bytes;
}

std::string ReadPort(HANDLE h, DWORD n, COMMTIMEOUTS timeouts) {
    std::string got(n, '\0');
    // count starts at 0, so a read that never sets it yields an empty string.
    DWORD count = 0;
    EXPECT_TRUE(SetCommTimeouts(h, &timeouts));
    EXPECT_TRUE(ReadFile(h, &got[0], n, &count, nullptr));
    // The buffer was sized to n; cutting it to count returns only the delivered bytes.
    got.resize(count);
    return got;
}
