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
#include <sys/stat.h>
#include <unistd.h>

#include "options.h"
#include "runner.h"
#include "sensor.h"

namespace {

void OnStopSignal(int) {
    gStop = 1;
}

// Opens a record file (--log, --settings) for writing, empty, without following a symbolic link:
// a new file is created; an existing name is taken only when it is a regular file of the
// caller's own with no other name (no hard link), and it is emptied. The file is opened by name
// once, here, and written through the descriptor, so that a link planted while the simulator
// runs changes nothing. Returns the descriptor, or -1 with why set.
int OpenRecordFile(const std::string& path, const char** why) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        return fd;
    }
    if (errno != EEXIST) {
        *why = strerror(errno);
        return -1;
    }
    // The name itself (O_PATH, not followed), judged, then opened through the descriptor, which
    // holds that very file whatever the name leads to meanwhile.
    int found = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (found < 0 || fstat(found, &st) != 0) {
        *why = strerror(errno);
    } else if (S_ISLNK(st.st_mode)) {
        *why = "it is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        *why = "it belongs to another user";
    } else if (st.st_nlink != 1) {
        *why = "it has other names (hard links)";
    } else {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", found);
        fd = open(self, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ftruncate(fd, 0) != 0) {
            *why = strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
        }
    }
    if (found >= 0) {
        close(found);
    }
    return fd;
}

// The log and the settings report, created or emptied at start (see OpenRecordFile).
int OpenRecords(Server& server) {
    const Config& config = *server.config;
    struct Record {
        const std::string& path;
        int* fd;
        const char* what;
    } records[] = {{config.logPath, &server.logFd, "the log"},
                   {config.settingsPath, &server.settingsFd, "the settings report"}};
    for (const Record& record : records) {
        if (record.path.empty()) {
            continue;
        }
        const char* why = "";
        *record.fd = OpenRecordFile(record.path, &why);
        if (*record.fd < 0) {
            char message[600];
            snprintf(message, sizeof message, "cannot write %s to %s: %s", record.what,
                     record.path.c_str(), why);
            Complain("%s", message);
            return KExitSetup;
        }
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
    if (server.line.sensor >= 0) {
        HangUpLine(server.line); // a device's exclusive mode is given up there
    }
    for (int fd : {server.logFd, server.settingsFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return status;
}
