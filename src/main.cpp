// climora: reads the temperature, the humidity or both from a sensor on a serial port and prints
// each reading with two decimals. Quiet by default: the readings, or the single line "NaN". The
// work is the front end's (front_end.h).
#include <stdio.h>

#include "front_end.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    gArgCnt = argc;
    gArgList = argv;
    return Go();
}
