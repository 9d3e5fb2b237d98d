// Two calls of climora's own beside the Win32 ones, for the verbose reason of a failure: the
// system's words for GetLastError, and where the latest CreateFileA's port name led. Their
// contract is in wincomm.h's header comment. Implemented by the POSIX layer (posix/reason.cpp),
// by win_reason.cpp on Windows and by the unit tests' fake.
#ifndef CLIMORA_PORT_REASON_H
#define CLIMORA_PORT_REASON_H

#define PORT_ROUTE_SYSTEM 0u // the system resolved the name (Windows); nothing more is known
#define PORT_ROUTE_NONE 1u   // the name reached no place
#define PORT_ROUTE_NODE 2u   // path: the serial node that was opened
#define PORT_ROUTE_LINK 3u   // path: the port link that was followed; target: what it holds

struct PORT_ROUTE {
    DWORD kind;       // PORT_ROUTE_*
    char path[256];   // cut to fit, always ended by a zero byte
    char target[256]; // PORT_ROUTE_LINK only; empty otherwise or when it cannot be read
};

DWORD GetLastErrorText(char* text, DWORD capacity);
void GetPortRoute(PORT_ROUTE* route);

#endif
