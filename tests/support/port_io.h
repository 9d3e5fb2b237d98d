// Port helpers that go through the layer's calls only, so they hold on any terminal: the layer's
// tests use them on pseudo-terminals, the rig's on real serial drivers.
#ifndef CLIMORA_TESTS_SUPPORT_PORT_IO_H
#define CLIMORA_TESTS_SUPPORT_PORT_IO_H

#include <string>

#include "wincomm.h"

// The four read time-outs (the write time-outs are 0).
COMMTIMEOUTS ReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant);

// Sets a port that is open already up as CSerial::Open does after its CreateFileA: 115200
// baud, 8N1, no flow control, DTR and RTS enabled, read time-outs {1, 0, 1}. For ends that a
// test opens itself (the rig's, by COM name or by path); a port that can be opened by a COM
// name as climora opens it goes through CSerial instead (OpenLikeCSerial, pty_pair.h).
bool SetUpLikeCSerial(HANDLE h);

// The port's settings as GetCommState gives them (a failed call fails the test).
DCB CommState(HANDLE h);

// The 256 byte values in order.
std::string AllByteValues();

// One ReadFile of up to n bytes under the time-outs given: what it delivered.
std::string ReadPort(HANDLE h, DWORD n, COMMTIMEOUTS timeouts);

#endif
