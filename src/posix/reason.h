// Why the POSIX layer's latest call failed (GetLastError and its words) and where the latest
// port name led (GetPortRoute): what calls.cpp records for wincomm.h's reason calls.
#ifndef CLIMORA_POSIX_REASON_H
#define CLIMORA_POSIX_REASON_H

#include "port.h"
#include "wincomm.h"

// Records error (an errno value) as the latest failure's reason; returns 0 (FALSE), so that a
// call can end with "return FailWith(errno);".
BOOL FailWith(int error);
// The same for CreateFileA: returns INVALID_HANDLE_VALUE.
HANDLE FailOpenWith(int error);

// Records where a port name led: the path that ResolvePort gave and where it came from; for a
// port link also what the link holds.
void RecordRoute(PortSource source, const char* path);

#endif
