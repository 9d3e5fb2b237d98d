// climora: reads the temperature, the humidity or both from a sensor on a serial port and prints
// each reading with two decimals. Quiet by default: the readings, or the single line "NaN". The
// work is the front end's (front_end.h).
#include <signal.h>
#include <stdio.h>

#include "front_end.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
#ifdef SIGPIPE
    // A reader that has gone away (a closed pipe) fails the write of a reading, and the run ends
    // with status 1 and its port released as after any failure, rather than by the signal.
    signal(SIGPIPE, SIG_IGN);
#endif
    gArgCnt = argc;
    gArgList = argv;
    return Go();
}
