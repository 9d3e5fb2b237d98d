// Running climora from the monitoring programs (check_climora, climora-textfile): one child
// process and nothing else, its standard output collected through a pipe, its standard error
// sent to /dev/null, stopped when it runs too long. No heap, no exceptions.
#ifndef CLIMORA_MONITORING_RUN_CLIMORA_H
#define CLIMORA_MONITORING_RUN_CLIMORA_H

#include <stddef.h>

struct ClimoraRun {
    // As a shell reports a command: its exit status, 128 + the signal that ended it, 127 when
    // the program does not exist, 126 when it cannot be run.
    int status;
    bool timedOut; // the time-out stopped it (SIGTERM, and SIGKILL a second later)
    size_t length; // bytes of its output in the caller's buffer (NUL bytes left out)
};

// Runs the program argv[0] with argv (null-terminated), the caller's environment with LC_ALL=C,
// for at most timeoutSeconds. Its output goes to out, up to capacity bytes; the rest is read and
// dropped. Returns once the program has ended and, unless it timed out, its output is at its end.
ClimoraRun RunClimora(const char* const argv[], int timeoutSeconds, char* out, size_t capacity);

// Whether path names a file this process may execute, as the shell's test -x says.
bool IsExecutable(const char* path);

// The first executable regular file named name in a directory of PATH (unset: the shell's
// default), written to path (capacity bytes); false when there is none.
bool FindInPath(const char* name, char* path, size_t capacity);

// Strips the trailing line feeds from text (length bytes), as a command substitution does;
// returns the new length.
size_t TrimNewlines(const char* text, size_t length);

#endif
