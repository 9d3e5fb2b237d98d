// Runs the program given as its first argument in a child and reports the child's peak resident
// memory on standard error ("peak-rss-kib=N", -1 when it could not be read), exiting with the
// child's status. The figure is VmHWM of /proc/PID/status, read while the child stops on its way
// out under ptrace, its memory still mapped: the high-water mark of the program's own address
// space. What wait4 reports (ru_maxrss) does not serve: it includes the memory of the process
// the child was forked from, and this kernel takes it from counters that it folds in batches, so
// that a small static program shows 0 KiB.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long PeakKib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* status = fopen(path, "r");
    if (!status) {
        return -1;
    }
    char line[128];
    long kib = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0 && sscanf(line + 6, "%ld", &kib) != 1) {
            kib = -1;
        }
    }
    fclose(status);
    return kib;
}

bool StoppedOnExit(int status) {
    return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 127;
    }
    pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    // A traced child stops with SIGTRAP once the new program is loaded; it is not passed on.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
        return 127;
    }
    long peak = -1;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_CONT, child, nullptr, deliver) != 0 ||
            waitpid(child, &status, 0) != child) {
            return 127;
        }
        deliver = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (StoppedOnExit(status)) {
            peak = PeakKib(child);
        } else {
            deliver = WSTOPSIG(status); // any other signal goes on to the program
        }
    }
    fprintf(stderr, "peak-rss-kib=%ld\n", peak);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
