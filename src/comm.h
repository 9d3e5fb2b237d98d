// The serial communications calls and Sleep: from the system on Windows, from climora's own layer
// (wincomm.h) elsewhere. CLIMORA_OWN_COMM selects the own layer on Windows too, which the unit
// tests use to link their scripted fake. port_reason.h: climora's own two calls that tell why a
// port call failed, on both.
#ifndef CLIMORA_COMM_H
#define CLIMORA_COMM_H

#if defined(_WIN32) && !defined(CLIMORA_OWN_COMM)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "port_reason.h"
#else
#include "wincomm.h"
#endif

#endif
