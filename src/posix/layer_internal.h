// For the POSIX layer's own tests only: the port-name rule and the open/lock/set-up code behind
// CreateFileA for a given path (port.h; a test can so open a pseudo-terminal, which has no COMn
// name), and the pure translation between DCB and the terminal attributes that term.cpp makes.
// The program itself uses only wincomm.h; no file of the layer but term.cpp sees TermState.
#ifndef CLIMORA_POSIX_LAYER_INTERNAL_H
#define CLIMORA_POSIX_LAYER_INTERNAL_H

#include "kernel_term.h"
#include "port.h"
#include "wincomm.h"

// Rewrites term from the line settings of dcb (raw mode, rate, frame, flow control, XON/XOFF
// characters), keeping its other fields. False, with term half rewritten, if dcb asks for something
// the layer cannot express (0 baud, data bits outside 5..8, 1.5 stop bits without 5 data bits,
// DSR flow or sensitivity, DTR handshake, RTS toggle, ...).
bool DcbToTerm(const DCB* dcb, TermState* term);

// Fills every field of dcb from term; the DTR and RTS modes are the ones the layer remembers,
// since the termios record does not hold them (RTS reads as handshake under hardware flow).
void TermToDcb(const TermState* term, DWORD dtrControl, DWORD rtsControl, DCB* dcb);

#endif
