// climora-sim's command line: what the user asked for (Config), the usage text, and the exit
// statuses the simulator gives of its own.
#ifndef CLIMORA_SIM_OPTIONS_H
#define CLIMORA_SIM_OPTIONS_H

#include <string>

// Exit statuses of the runner itself; otherwise it exits with the command's status.
const int KExitUsage = 2;
const int KExitNoNamespace = 77; // the test harness reports "skipped"
const int KExitSetup = 70;
const int KExitNotRun = 127;

// The commands of the sensor protocol, in the order of the answer slots.
struct CommandRow {
    const char* line; // the command line without its line feed
    const char* defaultAnswer;
};

extern const CommandRow KCommands[]; // closed by a null line
const int KCommandCount = 2;

struct Config {
    std::string answer[KCommandCount];
    bool silent[KCommandCount] = {false, false};
    long delayMs = 0;
    long pieces = 1;
    long gapMs = 100;
    long hangupAfter = -1; // -1: never
    long cutAnswer = -1;   // -1: answers go out whole
    std::string flood;     // sent over and over while the port has room; empty: none
    bool cookedStart = false;
    bool realtime = false;
    std::string linePath;  // a serial device to serve on instead of a pty of our own; empty: a pty
    long lineRate = 0;     // its rate (0: 115200)
    std::string lineFrame; // its data bits, parity and stop bits, as "8N1" (empty: 8N1)
    std::string logPath;
    std::string settingsPath;
    long com = 0;
    bool noPort = false;
    bool hold = false;
    char** command = nullptr; // the words after "--", or null for the standalone mode
};

// Returns 0 and fills the configuration, or the exit status for a bad command line (-1 after
// --help, which prints the usage text).
int ParseCommandLine(int argc, char** argv, Config& config);

// One line on standard error: "climora-sim: ", then format with detail in it.
void Complain(const char* format, const char* detail);

#endif
