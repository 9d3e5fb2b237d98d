// The line the simulated sensor speaks on, and what its client set on it. The only file that
// knows the line is a pseudo-terminal is pty.cpp: the sensor speaks on the master, the client
// opens the slave.
#ifndef CLIMORA_SIM_PTY_H
#define CLIMORA_SIM_PTY_H

#include <string>

struct SensorLine {
    int sensor = -1;        // the sensor's end, non-blocking
    int client = -1;        // our own hold on the client's end: without it the sensor's end
                            // reads EIO while no client has the port open; settings are read here
    std::string clientPath; // what a client opens as the serial port
};

// Opens the line, raw or in the cooked state of --cooked-start. False, said on stderr, on failure.
bool OpenLine(bool cookedStart, SensorLine& line);

// Closes both ends: the client sees a hang-up, and the line is gone.
void HangUpLine(SensorLine& line);

// Writes the line settings as the client left them to path, one "name=value" per line. False,
// said on stderr, when they cannot be read or written.
bool WriteSettingsReport(const SensorLine& line, const char* path);

#endif
