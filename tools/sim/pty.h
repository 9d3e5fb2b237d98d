// The line the simulated sensor speaks on, and what its client set on it. The only file that
// knows what the line is, is pty.cpp: a pseudo-terminal of our own (the sensor speaks on the
// master, the client opens the slave), or an existing serial device (--line), whose client is
// whatever the other end of its cable reaches.
#ifndef CLIMORA_SIM_PTY_H
#define CLIMORA_SIM_PTY_H

#include <string>

#include "options.h"

struct SensorLine {
    int sensor = -1;        // the sensor's end, non-blocking
    int client = -1;        // our own hold on the client's end: without it the sensor's end
                            // reads EIO while no client has the port open; settings are read
                            // here. -1 on a device, whose client end is another port.
    std::string clientPath; // what a client opens as the serial port; on a device, the device
    bool device = false;    // an existing serial device rather than a pty of our own
    long drainQuietMs = 0;  // once the command has ended, bytes it sent may still be on their
                            // way (on a cable): the drain waits until none came for this long
};

// Opens the line the configuration asks for: a pty, raw or in the cooked state of --cooked-start,
// or the device of --line, exclusively, raw at its rate and frame. False, said on stderr, on
// failure.
bool OpenLine(const Config& config, SensorLine& line);

// Closes the line. On a pty the client sees a hang-up and the line is gone; a device cannot hang
// up its cable's other end: the sensor falls silent, and the device drops DTR and RTS (HUPCL).
void HangUpLine(SensorLine& line);

// Writes the line settings as the client left them to the file open at fd, one "name=value" per
// line (on a device, its own settings: the client's are on another port). False, said on stderr,
// when they cannot be read or written.
bool WriteSettingsReport(const SensorLine& line, int fd);

#endif
