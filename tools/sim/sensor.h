// The simulated sensor's behaviour on its line: it reads what the client sends, logs it, answers
// each command line (late, in pieces, cut short or not at all, as configured), floods the line,
// hangs up, and drains what is left when the client's command has ended.
#ifndef CLIMORA_SIM_SENSOR_H
#define CLIMORA_SIM_SENSOR_H

#include <signal.h>
#include <stddef.h>

#include <string>

#include "options.h"
#include "pty.h"

struct Server {
    const Config* config = nullptr;
    SensorLine line;
    int logFd = -1;      // the log (--log), or -1
    int settingsFd = -1; // the settings report (--settings), or -1
    int childFd = -1;    // pidfd of the command; -1 when serving standalone
    bool childGone = false;
    bool hungUp = false;
    bool settingsWritten = false;
    long commands = 0;
    std::string pending; // received bytes not yet ended by a line feed
    size_t floodAt = 0;  // where in the flood pattern the next byte comes from
};

// Set by a stop signal in the standalone mode; every wait ends on it.
extern volatile sig_atomic_t gStop;

// Serves the line until the command ends (childFd) or a stop signal arrives (standalone), at a
// real-time priority when the configuration asks for it.
void Serve(Server& server);

// Takes what the command sent before it ended: logged, not answered. On a line that delivers late
// (a device's cable), until nothing more has come for the line's drain time.
void Drain(Server& server);

// Writes the settings report, once, if one is asked for and the line is still there.
void RecordSettings(Server& server);

#endif
