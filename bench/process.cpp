/*
 * Runs one benchmarked program at a time through posix_spawn, with standard input from /dev/null
 * and both outputs captured in pipes. Only the span from just before the spawn to the return of
 * waitpid is timed; pipe setup comes before it and reading the pipes after it. A run counts as
 * started only when the spawn succeeded and waitpid reaped that child. Shown makes captured output
 * printable for failure messages.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// program, the arguments, a null pointer: the vector posix_spawn takes. The pointers are the
// caller's, which outlive the run.
std::vector<char*> ArgVector(const char* program, const Arguments& arguments) {
    std::vector<char*> argv;
    argv.push_back((char*)program);
    for (const char* argument : arguments) {
        argv.push_back((char*)argument);
    }
    argv.push_back(nullptr);
    return argv;
}

// Reads everything a pipe holds; the child has exited, so the pipe ends where its data ends.
// (What the programs print stays far below a pipe's capacity, so they never wait to write.)
std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, (size_t)got);
    }
    return text;
}

} // namespace

double NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

ProcessRun RunProcess(const char* program, const Arguments& arguments) {
    ProcessRun run;
    std::vector<char*> argv = ArgVector(program, arguments);
    int out[2];
    int err[2];
    // Both pipes are close-on-exec so the child keeps only the copies that dup2 places on
    // descriptors 1 and 2. If either pipe fails, the returned run has started false.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    pid_t pid = 0;
    double start = NowMs();
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    int status = 0;
    pid_t waited = -1;
    if (spawned == 0) {
        // A wait cut short by a signal is retried, so the stop time is only taken once the child
        // has really been reaped.
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    double end = NowMs();

    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before reading; otherwise read would never see end of
    // file while this process still held a writer.
    close(out[1]);
    close(err[1]);
    if (spawned == 0 && waited == pid) {
        run.started = true;
        run.ms = end - start;
        // A child ended by a signal has no exit code, so status stays -1 and the caller can tell
        // it from any exit value.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadToEnd(out[0]);
        run.err = ReadToEnd(err[0]);
    }
    close(out[0]);
    close(err[0]);
    return run;
}

std::string Shown(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", (unsigned char)c);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    // The cut counts characters of the escaped text, so a newline uses two of the 120 and a
    // control byte four.
    return shown.size() > 120 ? shown.substr(0, 120) + "..." : shown;
}
