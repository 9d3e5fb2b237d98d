// The two ways into a port of the POSIX layer: by its Windows name through the name rule, and
// (behind CreateFileA, and for the layer's tests) by device path.
#ifndef CLIMORA_POSIX_PORT_H
#define CLIMORA_POSIX_PORT_H

#include <stddef.h>

#include "wincomm.h"

// Writes the device path of COMn or \\.\COMn (n = 1..99, no leading zero, nothing after it),
// /dev/ttyS(n-1), into path. False, writing nothing useful, for any other name or too small a
// buffer. Pure text work: nothing is opened.
bool PortPathFromName(const char* name, char* path, size_t capacity);

// CreateFileA without the name rule: opens path exclusively as a port and, if it is a terminal,
// puts it in raw mode. INVALID_HANDLE_VALUE on failure.
HANDLE OpenPortPath(const char* path);

#endif
