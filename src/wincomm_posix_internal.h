// Internals of the POSIX serial layer that its own tests reach directly: the port-name rule, the
// open/lock/set-up code behind CreateFileA for a given path (so that a test can open a
// pseudo-terminal, which has no COMn name), and the pure translation between DCB and termios.
// The program itself uses only wincomm.h.
#ifndef CLIMORA_WINCOMM_POSIX_INTERNAL_H
#define CLIMORA_WINCOMM_POSIX_INTERNAL_H

#include <stddef.h>

#include "wincomm.h"

// Linux sets any rate through termios2, whose header must not meet <termios.h> in one file.
#ifdef __linux__
#include <asm/termbits.h>
typedef struct termios2 TermState;
#else
#include <termios.h>
typedef struct termios TermState;
#endif

// Writes the device path of COMn or \\.\COMn (n = 1..99, no leading zero, nothing after it),
// /dev/ttyS(n-1), into path. False, writing nothing useful, for any other name or too small a
// buffer. Pure text work: nothing is opened.
bool PortPathFromName(const char* name, char* path, size_t capacity);

// CreateFileA without the name rule: opens path exclusively as a port and, if it is a terminal,
// puts it in raw mode. INVALID_HANDLE_VALUE on failure.
HANDLE OpenPortPath(const char* path);

// Rewrites term from the line settings of dcb (raw mode, rate, frame, flow control, XON/XOFF
// characters), keeping its other fields. False, with term half rewritten, if dcb asks for something
// the layer cannot express (0 baud, data bits outside 5..8, 1.5 stop bits without 5 data bits,
// DSR flow or sensitivity, DTR handshake, RTS toggle, ...).
bool DcbToTerm(const DCB* dcb, TermState* term);

// Fills every field of dcb from term; the DTR and RTS modes are the ones the layer remembers,
// since the termios record does not hold them (RTS reads as handshake under hardware flow).
void TermToDcb(const TermState* term, DWORD dtrControl, DWORD rtsControl, DCB* dcb);

#endif
