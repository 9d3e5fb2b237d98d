// What the POSIX layer's calls ask of a port's terminal attributes, by descriptor and DCB. Only
// term.cpp meets the kernel's terminal headers; nothing declared here needs a termios type.
#ifndef CLIMORA_POSIX_TERM_H
#define CLIMORA_POSIX_TERM_H

#include "wincomm.h"

// Puts a newly opened port in raw binary mode without XON/XOFF, keeping its rate and frame.
// True also for a device that is no terminal (GetCommState tells the caller about that).
bool PrepareTerminal(int fd);

// Fills every field of dcb from the port's attributes; the DTR and RTS modes are the caller's,
// since the attributes do not hold them. False when the attributes cannot be read.
bool GetTermDcb(int fd, DWORD dtrControl, DWORD rtsControl, DCB* dcb);

// A step that SetTermDcb runs once the attributes are in force; false undoes them.
typedef bool (*TermNextStep)(int fd, const DCB* dcb, void* context);

// Puts the line settings of dcb in force, then runs next. All or nothing: false, with the former
// attributes back, when dcb asks for what the layer cannot express, the driver did not take
// every setting, or next failed.
bool SetTermDcb(int fd, const DCB* dcb, TermNextStep next, void* context);

// Empties the output and/or the input queue; true when neither is asked for.
bool FlushTermQueues(int fd, bool output, bool input);

// The highest rate the port offers: a UART's base rate where the driver tells it, otherwise the
// highest rate with a B constant on this system.
DWORD HighestRate(int fd);

// Asks the port's driver for low latency (ASYNC_LOW_LATENCY), where it has that setting; a
// driver without it is no failure. The flag is left set when the port is closed.
void RequestLowLatency(int fd);

#endif
