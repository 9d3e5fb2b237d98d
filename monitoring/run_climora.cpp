// Running climora for the monitoring programs: posix_spawn, a pipe for its standard output, and
// one poll over that pipe and a signalfd for SIGCHLD, so that the time-out needs neither a
// second process (as coreutils' timeout is) nor an alarm signal.
//
// Index:
//   BuildEnvironment       the caller's environment with LC_ALL=C
//   Collect                reads the output, drops NUL bytes as a shell does
//   Reap, ShellStatus      the child's end as a shell reports it
//   WaitLoop               output and end of the child until a deadline
//   RunClimora             the whole run with its time-out
//   IsExecutable, FindInPath, TrimNewlines
#include "run_climora.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long a program stopped with SIGTERM is given before SIGKILL (coreutils' timeout -k 1).
const int KKillGraceMs = 1000;
// Room for the environment's entries, LC_ALL=C and the closing null.
const size_t KMaxEnvironment = 8192;
const char* gEnvironment[KMaxEnvironment];

// The scripts this replaces set LC_ALL=C for themselves and for climora; so does this.
bool BuildEnvironment() {
    size_t count = 0;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (strncmp(*entry, "LC_ALL=", 7) == 0) {
            continue;
        }
        if (count + 2 >= KMaxEnvironment) {
            return false;
        }
        gEnvironment[count++] = *entry;
    }
    gEnvironment[count++] = "LC_ALL=C";
    gEnvironment[count] = nullptr;
    return true;
}

long long NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

struct Child {
    pid_t pid;
    int outFd;  // the pipe's read end, -1 once at its end
    int exitFd; // signalfd for SIGCHLD
    bool ended; // reaped
    int status; // waitpid's status once ended
};

// Reads what is there: up to capacity bytes are kept, NUL bytes left out (a shell's command
// substitution drops them), the rest dropped. Closes the pipe at its end.
void Collect(Child& child, char* out, size_t capacity, size_t& length) {
    char chunk[4096];
    ssize_t got = read(child.outFd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        close(child.outFd);
        child.outFd = -1;
        return;
    }
    for (ssize_t i = 0; i < got && length < capacity; ++i) {
        if (chunk[i] != '\0') {
            out[length++] = chunk[i];
        }
    }
}

void Reap(Child& child) {
    signalfd_siginfo info;
    while (read(child.exitFd, &info, sizeof info) > 0) {
    }
    if (!child.ended && waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
        child.ended = true;
    }
}

int ShellStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Until the deadline, or until the child has ended and (when untilEof) its output is at its
// end: reads its output and reaps it.
void WaitLoop(Child& child, long long deadline, bool untilEof, char* out, size_t capacity,
              size_t& length) {
    while (!child.ended || (untilEof && child.outFd >= 0)) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            return;
        }
        pollfd fds[2] = {{child.exitFd, POLLIN, 0}, {child.outFd, POLLIN, 0}};
        int ready = poll(fds, child.outFd >= 0 ? 2 : 1, (int)left);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (child.outFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            Collect(child, out, capacity, length);
        }
        Reap(child);
    }
}

// Starts argv[0] with its standard output on the pipe and standard error on /dev/null; 0 or
// posix_spawn's error.
int Start(const char* const argv[], int pipeWrite, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeWrite, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    // SIGCHLD is blocked here for the signalfd; climora starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int failed = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv),
                             const_cast<char**>(gEnvironment));
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed;
}

} // namespace

ClimoraRun RunClimora(const char* const argv[], int timeoutSeconds, char* out, size_t capacity) {
    ClimoraRun run = {126, false, 0};
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    int pipeFds[2];
    if (!BuildEnvironment() || sigprocmask(SIG_BLOCK, &childSignal, nullptr) != 0 ||
        pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    Child child = {0, pipeFds[0], signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK), false, 0};
    int failed = child.exitFd < 0 ? errno : Start(argv, pipeFds[1], child.pid);
    close(pipeFds[1]);
    if (failed != 0) {
        run.status = failed == ENOENT ? 127 : 126;
    } else {
        WaitLoop(child, NowMs() + timeoutSeconds * 1000LL, true, out, capacity, run.length);
        if (!child.ended) {
            run.timedOut = true;
            kill(child.pid, SIGTERM);
            WaitLoop(child, NowMs() + KKillGraceMs, false, out, capacity, run.length);
        }
        if (!child.ended) {
            kill(child.pid, SIGKILL);
            while (waitpid(child.pid, &child.status, 0) < 0 && errno == EINTR) {
            }
        }
        run.status = ShellStatus(child.status);
    }
    if (child.outFd >= 0) {
        close(child.outFd);
    }
    if (child.exitFd >= 0) {
        close(child.exitFd);
    }
    sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
    return run;
}

bool IsExecutable(const char* path) {
    return path[0] != '\0' && access(path, X_OK) == 0;
}

bool FindInPath(const char* name, char* path, size_t capacity) {
    const char* directories = getenv("PATH");
    if (!directories) {
        directories = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    }
    for (const char* start = directories;; ++start) {
        const char* end = strchrnul(start, ':');
        int length = (int)(end - start);
        int made = length == 0 ? snprintf(path, capacity, "%s", name)
                               : snprintf(path, capacity, "%.*s/%s", length, start, name);
        struct stat file;
        if (made > 0 && (size_t)made < capacity && stat(path, &file) == 0 &&
            S_ISREG(file.st_mode) && access(path, X_OK) == 0) {
            return true;
        }
        if (*end == '\0') {
            return false;
        }
        start = end;
    }
}

size_t TrimNewlines(const char* text, size_t length) {
    while (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    return length;
}
