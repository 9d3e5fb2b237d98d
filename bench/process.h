// Starting a program for the benchmark: its argument vector, its run timed from just before
// posix_spawn to the return of waitpid, and what it printed.
#ifndef CLIMORA_BENCH_PROCESS_H
#define CLIMORA_BENCH_PROCESS_H

#include <string>
#include <vector>

typedef std::vector<const char*> Arguments; // the words after the program's name

struct ProcessRun {
    bool started = false;
    double ms = 0;
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Milliseconds on the monotonic clock.
double NowMs();

// Runs program with arguments, standard input from /dev/null and both outputs in pipes. The
// pipes are made before and read after the timed part.
ProcessRun RunProcess(const char* program, const Arguments& arguments);

// text with control and non-ASCII bytes escaped, cut at 120 characters: for messages.
std::string Shown(const std::string& text);

#endif
