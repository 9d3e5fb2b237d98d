// The command-line front end: the option loop that fills the run settings, and the measurement
// run that opens the port, queries the sensor for each quantity and prints the readings or the
// failure. main keeps its arguments in gArgCnt and gArgList and returns what Go returns.
#ifndef CLIMORA_FRONT_END_H
#define CLIMORA_FRONT_END_H

#include "serial.h"

// The argument count and vector as main received them.
extern int gArgCnt;
extern char** gArgList;

// Runs the option loop and then, with a device given, the measurement run; 0 when every
// requested reading was printed, 1 otherwise (a rejected command line and --help included).
int Go();

// Run settings, filled by the option loop and read by the measurement run.
extern int gVerbose;
extern const char* gDevice; // the option's argument itself, or null
extern bool gReadTemperature;
extern bool gReadHumidity;

// The program's one port. Constructed before main; its destructor purges and closes the port at
// exit on every path.
extern CSerial gSerial;

// The banner line: version, build date and time, notice.
void ShowProgramInfo();

// Tests only: puts every run setting and the argument vector back to their initial values,
// starts the option parser anew and closes gSerial (forgetting its last message), as a fresh
// process would have them.
void ResetFrontEnd();

#endif
