// The simulated sensor's behaviour: serving the line, answering commands and misbehaving on
// purpose (late, in pieces, cut short, silent, flooding, hanging up), and the log of every byte
// received.
//
// Index:
//   WaitMs, AppendToLog, SendBytes        waiting, and writing to the log and to the line
//   HangUp, SendAnswer, HangUpDue         the hang-up; one answer as configured
//   Feed (KAnswer or KLogOnly)            received bytes to lines, commands and answers
//   SendFlood, GoRealtime                 the flood; real-time priority
//   Serve, Drain, RecordSettings          sensor.h
#include "sensor.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

volatile sig_atomic_t gStop = 0;

namespace {

// Whether received command lines are answered, or only logged and counted.
enum FeedMode { KAnswer, KLogOnly };

// Waits ms milliseconds, cut short when the command ends. False when it has ended.
bool WaitMs(Server& server, long ms) {
    if (server.childFd < 0) {
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR && !gStop) {
        }
        return !gStop;
    }
    struct pollfd child = {server.childFd, POLLIN, 0};
    int ready = poll(&child, 1, (int)ms);
    if (ready > 0) {
        server.childGone = true;
    }
    return !server.childGone;
}

// Writes all of data to the log file; a failed write ends the attempt, not the run.
void AppendToLog(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        data += put;
        length -= (size_t)put;
    }
}

// Writes to the sensor's (non-blocking) end. A client that reads no more fills the line's buffer;
// the wait for room then ends with the command, so a large answer never blocks the simulator.
void SendBytes(Server& server, const char* data, size_t length) {
    while (length > 0 && !gStop) {
        ssize_t put = write(server.line.sensor, data, length);
        if (put > 0) {
            data += put;
            length -= (size_t)put;
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put == 0 || errno != EAGAIN) {
            return; // hung up: nothing more to tell
        }
        struct pollfd watch[2] = {{server.line.sensor, POLLOUT, 0}, {server.childFd, POLLIN, 0}};
        if (poll(watch, server.childFd >= 0 ? 2 : 1, -1) > 0 && (watch[1].revents & POLLIN)) {
            server.childGone = true;
            return;
        }
    }
}

void HangUp(Server& server) {
    HangUpLine(server.line);
    server.hungUp = true;
}

void SendAnswer(Server& server, int command) {
    const Config& config = *server.config;
    const std::string& answer = config.answer[command];
    if (config.delayMs > 0 && !WaitMs(server, config.delayMs)) {
        return;
    }
    if (config.cutAnswer >= 0) {
        // A sensor that dies while it answers.
        SendBytes(server, answer.data(), std::min(answer.size(), (size_t)config.cutAnswer));
        HangUp(server);
        return;
    }
    // n pieces of nearly equal size, the longer ones first.
    size_t pieces = (size_t)config.pieces;
    size_t sent = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        size_t size = answer.size() / pieces + (piece < answer.size() % pieces ? 1 : 0);
        if (piece > 0 && !WaitMs(server, config.gapMs)) {
            return;
        }
        SendBytes(server, answer.data() + sent, size);
        sent += size;
    }
}

bool HangUpDue(const Server& server) {
    return server.config->hangupAfter >= 0 && server.commands >= server.config->hangupAfter;
}

// Takes received bytes: logs them, counts each complete command line and, in KAnswer mode,
// answers it (or hangs up when that is due).
void Feed(Server& server, const char* data, size_t length, FeedMode mode) {
    const bool answer = mode == KAnswer;
    if (server.logFd >= 0) {
        AppendToLog(server.logFd, data, length);
    }
    if (answer && HangUpDue(server)) {
        HangUp(server);
        return;
    }
    server.pending.append(data, length);
    size_t end;
    while ((end = server.pending.find('\n')) != std::string::npos) {
        std::string line = server.pending.substr(0, end);
        server.pending.erase(0, end + 1);
        int command = -1;
        for (int i = 0; KCommands[i].line; ++i) {
            if (line == KCommands[i].line) {
                command = i;
            }
        }
        if (command < 0) {
            continue; // a lone line feed, or a line that is no command: no answer
        }
        if (answer && HangUpDue(server)) {
            HangUp(server);
            return;
        }
        ++server.commands;
        RecordSettings(server);
        if (answer && !server.config->silent[command]) {
            SendAnswer(server, command);
            if (server.childGone || server.hungUp) {
                return;
            }
        }
    }
}

// Fills what room the port has with the flood pattern, continuing where the last write stopped.
void SendFlood(Server& server) {
    const std::string& pattern = server.config->flood;
    char chunk[4096];
    for (size_t i = 0; i < sizeof chunk; ++i) {
        chunk[i] = pattern[(server.floodAt + i) % pattern.size()];
    }
    ssize_t put = write(server.line.sensor, chunk, sizeof chunk);
    if (put > 0) {
        server.floodAt = (server.floodAt + (size_t)put) % pattern.size();
    }
}

// Serving at a real-time priority keeps the answers prompt on a busy machine; processes forked
// from here do not inherit it (SCHED_RESET_ON_FORK).
void GoRealtime(const Config& config) {
    if (!config.realtime) {
        return;
    }
    struct sched_param priority;
    memset(&priority, 0, sizeof priority);
    priority.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority) != 0) {
        Complain("no real-time priority: %s", strerror(errno));
    }
}

} // namespace

void Serve(Server& server) {
    GoRealtime(*server.config);
    char buffer[4096];
    while (!server.childGone && !gStop) {
        struct pollfd watch[2];
        nfds_t count = 0;
        const bool flooding = !server.config->flood.empty();
        if (!server.hungUp) {
            watch[count++] = {server.line.sensor, (short)(POLLIN | (flooding ? POLLOUT : 0)), 0};
        }
        if (server.childFd >= 0) {
            watch[count++] = {server.childFd, POLLIN, 0};
        }
        if (count == 0) {
            return; // hung up with nobody to wait for
        }
        if (poll(watch, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Complain("poll failed: %s", strerror(errno));
            return;
        }
        if (!server.hungUp && (watch[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(server.line.sensor, buffer, sizeof buffer);
            if (got > 0) {
                Feed(server, buffer, (size_t)got, KAnswer);
            } else if (got < 0 && errno != EINTR && errno != EAGAIN &&
                       (errno != EIO || server.line.device)) {
                Complain("reading the line failed: %s", strerror(errno));
                return;
            }
            // On a pty, EIO would mean that no client end is open; ours always is, so it is only
            // passing. On a device it means the device is gone.
        }
        if (flooding && !server.hungUp && (watch[0].revents & POLLOUT)) {
            SendFlood(server);
        }
        if (server.childFd >= 0 && (watch[count - 1].revents & POLLIN)) {
            server.childGone = true;
        }
    }
}

void Drain(Server& server) {
    if (server.hungUp) {
        return;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = read(server.line.sensor, buffer, sizeof buffer);
        if (got > 0) {
            Feed(server, buffer, (size_t)got, KLogOnly);
            continue;
        }
        struct pollfd line = {server.line.sensor, POLLIN, 0};
        if (got < 0 && errno == EAGAIN && server.line.drainQuietMs > 0 &&
            poll(&line, 1, (int)server.line.drainQuietMs) > 0 && (line.revents & POLLIN)) {
            continue;
        }
        return;
    }
}

void RecordSettings(Server& server) {
    if (server.settingsWritten || server.settingsFd < 0 || server.line.sensor < 0) {
        return;
    }
    server.settingsWritten = true;
    WriteSettingsReport(server.line, server.settingsFd);
}
