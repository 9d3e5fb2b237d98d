#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_dev.h"

namespace {

// Reports a failure of the child to the runner through the pipe and ends the child.
[[noreturn]] void ChildFail(int reportFd, int status, const char* what, int error) {
    char message[512];
    int length = snprintf(message, sizeof message, "%c%s: %s", (char)status, what, strerror(error));
    if (length > (int)sizeof message - 1) {
        length = (int)sizeof message - 1;
    }
    ssize_t ignored = write(reportFd, message, (size_t)length);
    (void)ignored;
    _exit(status);
}

// A /dev that could not be made because this user may not have a namespace of its own makes the
// run "skipped"; anything else is a failure of the set-up.
int StatusOf(PrivateDevStep step) {
    switch (step) {
    case KDevNamespace:
    case KDevPrivate:
    case KDevTmpfs:
    case KDevSeal:
        return KExitNoNamespace;
    default:
        return KExitSetup;
    }
}

// The command itself, once its /dev is what it should be. Never returns.
[[noreturn]] void ExecCommand(const Config& config, int reportFd) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(config.command[0], config.command);
    ChildFail(reportFd, KExitNotRun, config.command[0], errno);
}

// The command's side: a private /dev, then exec. Never returns. A device line's client is the
// other end of a cable, a port of the machine's own /dev, which the command then keeps.
[[noreturn]] void RunChild(const Config& config, const std::string& portSource, int reportFd) {
    if (!config.linePath.empty()) {
        ExecCommand(config, reportFd);
    }
    char portPath[32] = "";
    if (!config.noPort) {
        snprintf(portPath, sizeof portPath, "/dev/ttyS%ld", config.com - 1);
    }
    PrivateDevFailure failure;
    // The machine's port links (climora's /etc/climora/ports) must not decide what COMn is here.
    // Sealed: the command cannot undo any of it, make a device node, or look into the /dev of a
    // process outside, even as root.
    if (!MakePrivateDev(config.noPort ? nullptr : portSource.c_str(), portPath, failure) ||
        !HideDirectory("/etc/climora", failure) || !SealPrivateDev(failure)) {
        ChildFail(reportFd, StatusOf(failure.step), failure.what, failure.error);
    }
    if (config.hold) {
        // Inherited by the command (no close-on-exec), so the lock lasts as long as it runs.
        int held = open(portPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0) {
            ChildFail(reportFd, KExitSetup, "cannot hold the port", errno);
        }
    }
    ExecCommand(config, reportFd);
}

// Starts the command; its pid, or -1 with *status set when it could not be started. The report
// pipe closes on a successful exec; otherwise it carries the status and the reason.
pid_t StartCommand(const Server& server, int* status) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        Complain("cannot create a pipe: %s", strerror(errno));
        *status = KExitSetup;
        return -1;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        Complain("cannot fork: %s", strerror(errno));
        *status = KExitSetup;
        return -1;
    }
    if (child == 0) {
        close(report[0]);
        RunChild(*server.config, server.line.clientPath, report[1]);
    }
    close(report[1]);
    char message[512];
    ssize_t got;
    size_t length = 0;
    while ((got = read(report[0], message + length, sizeof message - 1 - length)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        length += (size_t)got;
    }
    close(report[0]);
    if (length > 0) {
        message[length] = '\0';
        waitpid(child, nullptr, 0);
        Complain("%s", message + 1);
        *status = (unsigned char)message[0];
        return -1;
    }
    return child;
}

} // namespace

int RunCommand(Server& server) {
    int status = 0;
    pid_t child = StartCommand(server, &status);
    if (child < 0) {
        return status;
    }
    server.childFd = (int)syscall(SYS_pidfd_open, child, 0);
    if (server.childFd < 0) {
        Complain("cannot watch the command: %s", strerror(errno));
    }
    Serve(server);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Drain(server);
    RecordSettings(server);
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
