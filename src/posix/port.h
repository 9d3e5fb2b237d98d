// The ways into a port of the POSIX layer: by its Windows name (the name rule, then the port
// links, then the ttyS node) and, behind it and for the layer's tests, by device path.
#ifndef CLIMORA_POSIX_PORT_H
#define CLIMORA_POSIX_PORT_H

#include <stddef.h>

#include "wincomm.h"

// The number n of COMn or \\.\COMn (n = 1..99, no leading zero, nothing after it); 0 for any
// other name. Pure text work: nothing is opened or looked at.
int PortNumber(const char* name);

// The places where a COM name is looked up, in this order: an entry comn of the user's
// directory (configHome/climora/ports when configHome is absolute, else home/.config/climora/ports
// when home is absolute, else none; and only when that directory belongs to the process's
// effective user and that is its real user), an entry comn of systemDir, the node
// nodePrefix(n-1).
struct PortPlaces {
    const char* configHome; // $XDG_CONFIG_HOME, or null
    const char* home;       // $HOME, or null
    const char* systemDir;  // /etc/climora/ports
    const char* nodePrefix; // /dev/ttyS
};

// Where a resolved path came from.
enum PortSource {
    KPortRefused, // no COM name, an entry that could not be looked at, or a path too long
    KPortLink,    // an entry of a port-link directory: it must lead to a terminal
    KPortNode,    // the ttyS node, where no directory has an entry of that name
};

// Writes into path what the name denotes among places. An entry that exists (even a link that
// leads nowhere) ends the search: it is the port, and opening it decides. Never falls back past
// an entry it cannot look at or a path that does not fit in capacity (KPortRefused).
PortSource ResolvePort(const char* name, const PortPlaces& places, char* path, size_t capacity);

// This machine's places: XDG_CONFIG_HOME and HOME of the environment, /etc/climora/ports and
// /dev/ttyS. The only variables the layer reads.
PortPlaces MachinePortPlaces();

// CreateFileA's open by name among the given places. INVALID_HANDLE_VALUE on failure.
HANDLE OpenPortName(const char* name, const PortPlaces& places);

// CreateFileA without the name rule: opens path exclusively as a port and, if it is a terminal,
// puts it in raw mode and asks its driver for low latency. A path from a port-link directory
// (KPortLink) must lead to a terminal: anything else is never opened (stat first), and the
// opened descriptor must be that same terminal. INVALID_HANDLE_VALUE on failure.
HANDLE OpenPortPath(const char* path, PortSource source = KPortNode);

#endif
