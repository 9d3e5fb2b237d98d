// Opening a port's device for the POSIX layer (calls.cpp): the descriptor itself, the checks on
// what a port link leads to, exclusive use and its release.
#ifndef CLIMORA_POSIX_EXCLUSIVE_H
#define CLIMORA_POSIX_EXCLUSIVE_H

#include <sys/stat.h>

// Opens path read-write, non-blocking, without becoming its controlling terminal, never as
// descriptor 0, 1 or 2; -1 on failure.
int OpenNoInterrupt(const char* path);

// Whether path leads to a character device (looked at before a link's target is opened), with
// what was seen in *looked. When not, errno tells why (ENOTTY: it leads to no device).
bool LeadsToCharDevice(const char* path, struct stat* looked);

// Whether the descriptor is the very device that was looked at, and a terminal (errno ENOENT:
// another device; ENOTTY: no terminal).
bool SameTerminal(int fd, const struct stat& looked);

// Takes the port for this process alone; false when another holds it (errno EBUSY). *own tells
// whether the terminal's TIOCEXCL was set here (and so is to be cleared by ReleasePort).
bool TakeExclusive(int fd, bool* own);

// Undoes TakeExclusive and closes; false when close() failed. Async-signal-safe.
bool ReleasePort(int fd, bool ownExclusive);

#endif
