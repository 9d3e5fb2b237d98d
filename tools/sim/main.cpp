// climora-sim: a simulated climora sensor on a pseudo-terminal (or on an existing serial device),
// and a runner that lets a command talk to it as if it were a serial port.
//
// The simulator answers the sensor line protocol on its line: each "GT\n" line gets the
// temperature and each "GH\n" line the humidity, followed by CR LF. It can misbehave on purpose
// (stay silent, answer late or in pieces, send arbitrary bytes, hang up), logs every byte it
// receives and reports the line settings its client put on the port.
//
// As a runner it starts COMMAND in a private mount namespace whose /dev is a fresh tmpfs holding
// the line's client end as ttyS(N-1) and no other serial port, so a program that maps COMn to
// /dev/ttyS(n-1) reaches the simulator and can never reach a real port of the machine. On a
// serial device (--line, for a machine whose ports are wired for testing, such as the rig's virtual
// machine) the command keeps the machine's /dev: its port is the other end of the cable.
//
// The rooms (doc/design.md): options (the command line), pty (the line), sensor (the behaviour),
// runner and private_dev (the command in its private /dev).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "options.h"
#include "runner.h"
#include "sensor.h"

namespace {

void OnStopSignal(int) {
    gStop = 1;
}

// The log file, truncated, and no stale settings report from an earlier run.
int OpenRecords(Server& server) {
    const Config& config = *server.config;
    if (!config.logPath.empty()) {
        server.logFd = open(config.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (server.logFd < 0) {
            Complain("cannot write the log: %s", strerror(errno));
            return KExitSetup;
        }
    }
    if (!config.settingsPath.empty() && unlink(config.settingsPath.c_str()) != 0 &&
        errno != ENOENT) {
        Complain("cannot replace the settings file: %s", strerror(errno));
        return KExitSetup;
    }
    return 0;
}

// Prints the path a client opens and serves until a stop signal.
int RunStandalone(Server& server) {
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    printf("%s\n", server.line.clientPath.c_str());
    fflush(stdout);
    Serve(server);
    RecordSettings(server);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Config config;
    int status = ParseCommandLine(argc, argv, config);
    if (status != 0) {
        return status < 0 ? 0 : status;
    }
    signal(SIGPIPE, SIG_IGN);

    Server server;
    server.config = &config;
    if (!OpenLine(config, server.line)) {
        return KExitSetup;
    }
    status = OpenRecords(server);
    if (status != 0) {
        return status;
    }
    status = config.command ? RunCommand(server) : RunStandalone(server);
    if (server.logFd >= 0) {
        close(server.logFd);
    }
    return status;
}
