// The serial communications calls and Sleep: from the system on Windows, from climora's own layer
// (wincomm.h) elsewhere. CLIMORA_OWN_COMM selects the own layer on Windows too, which the unit
// tests use to link their scripted fake.
#ifndef CLIMORA_COMM_H
#define CLIMORA_COMM_H

#if defined(_WIN32) && !defined(CLIMORA_OWN_COMM)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "wincomm.h"
#endif

#endif
