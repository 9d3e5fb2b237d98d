// The front end: the option loop, the banner and usage text, and the measurement run.
#include "front_end.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sensor.h"
#include "util.h"

#ifndef CLIMORA_VERSION
#define CLIMORA_VERSION "V1.01.00"
#endif
// A reproducible build sets the build date and time; otherwise they are the compiler's.
#ifndef CLIMORA_BUILD_DATE
#define CLIMORA_BUILD_DATE __DATE__
#endif
#ifndef CLIMORA_BUILD_TIME
#define CLIMORA_BUILD_TIME __TIME__
#endif

int gVerbose = 0;
const char* gDevice = nullptr;
bool gReadTemperature = true;
bool gReadHumidity = false;

int gArgCnt = 0;
char** gArgList = nullptr;

CSerial gSerial;

void ShowProgramInfo() {
    printf("climora " CLIMORA_VERSION);
    printf(" (build on %s %s)", CLIMORA_BUILD_DATE, CLIMORA_BUILD_TIME);
    printf(" Copyright (C) climora developers\n");
}

namespace {

// "--help" returns the same '?' as a rejected option, so it takes the rejected path.
const struct option KLongOptions[] = {
    {"help", no_argument, nullptr, '?'},
    {"verbose", no_argument, nullptr, 'v'},
    {"device", required_argument, nullptr, 'd'},
    {nullptr, 0, nullptr, 0},
};

void ShowHelp() {
    // With an empty argument vector there is no program name to show.
    const char* name = gArgCnt > 0 && gArgList[0] ? FileNameOnly(gArgList[0]) : "climora";
    printf("\nUsage: %s [options]\n", name);
    printf("Options:\n"
           "  --help                          Show this help.\n"
           "  -v, --verbose                   Verbose mode.\n"
           "  -d DEVICE, --device=DEVICE      Set device / port.\n"
           "  -t, --temperature               Read Temperature (default)\n"
           "  -h, --humidity                  Read Humidity\n"
           "  -a, --all                       Read both Temperature and Humidity\n");
    printf("\n\n");
}

// Prints the failure of an exchange: its verbose wording, or "NaN".
void ShowFailure(const char* verboseLine) {
    puts(gVerbose ? verboseLine : "NaN");
}

// Prints the failure of a port call: "ERROR: " and the port's message (or the call's name).
void ShowPortFailure(const char* call) {
    char line[160];
    snprintf(line, sizeof line, "ERROR: %s", gSerial.errorMsg ? gSerial.errorMsg : call);
    ShowFailure(line);
}

// One exchange with the sensor; prints the reading or the failure. True when a reading was
// printed.
bool ReadQuantity(const char* command) {
    float reading = 0;
    switch (SensorExchange(gSerial, command, &reading)) {
    case KExchangeWriteFailed:
        ShowPortFailure("Write");
        return false;
    case KExchangeReadFailed:
        ShowPortFailure("Read");
        return false;
    case KExchangeSilent:
        ShowFailure("ERROR: No response.");
        return false;
    case KExchangeIncomplete:
        // Printing the start of a cut answer ("2" of "23.45") would pass a wrong value as data.
        ShowFailure("ERROR: Incomplete response.");
        return false;
    case KExchangeInvalid:
        ShowFailure("ERROR: Invalid response.");
        return false;
    case KExchangeReading:
        break;
    }
    // A reading that cannot be written (standard output closed, disk full) never reaches the
    // caller, so the run must not report success. The stream's error flag is asked too: Wine's
    // C library returns the full count from a printf whose write to a closed pipe failed.
    return printf("%.2f\n", (double)reading) >= 0 && !ferror(stdout);
}

// The device text as the verbose failure line shows it: printable bytes as given, control bytes
// (below 0x20, and 0x7f) as \xHH, so that a device text cannot send escape sequences to the
// user's terminal. shown holds at least four times the text's length plus one.
void ShowableText(const char* text, char* shown, size_t capacity) {
    static const char KHex[] = "0123456789abcdef";
    size_t at = 0;
    for (const unsigned char* c = (const unsigned char*)text; *c && at + 5 <= capacity; ++c) {
        if (*c < 0x20 || *c == 0x7f) {
            shown[at++] = '\\';
            shown[at++] = 'x';
            shown[at++] = KHex[*c >> 4];
            shown[at++] = KHex[*c & 0xf];
        } else {
            shown[at++] = (char)*c;
        }
    }
    shown[at] = '\0';
}

int MeasurementRun() {
    if (gVerbose) {
        ShowProgramInfo();
    }

    char device[64];
    // At most the first 63 characters of the device text are used.
    strncpy(device, gDevice, sizeof device - 1);
    device[sizeof device - 1] = '\0';
    for (char* c = device; *c; ++c) {
        if (*c >= 'a' && *c <= 'z') {
            *c = (char)(*c - 0x20);
        }
    }

    if (gSerial.Open(device, "115200 N81") < 0) {
        if (!gVerbose) {
            puts("NaN");
        } else {
            char shown[4 * sizeof device];
            ShowableText(device, shown, sizeof shown);
            printf("%s: %s\n", shown, gSerial.errorMsg ? gSerial.errorMsg : "OpenPort fail.");
        }
        return 1;
    }

    if (gReadTemperature && !ReadQuantity(KTemperatureCommand)) {
        return 1;
    }
    if (gReadHumidity && !ReadQuantity(KHumidityCommand)) {
        return 1;
    }
    return 0;
}

} // namespace

int Go() {
    for (;;) {
        int option = getopt_long(gArgCnt, gArgList, "vd:tha", KLongOptions, nullptr);
        switch (option) {
        case 'v':
            gVerbose = 1;
            break;
        case 'd':
            gDevice = optarg;
            break;
        case 't':
            gReadTemperature = true;
            gReadHumidity = false;
            break;
        case 'h':
            gReadTemperature = false;
            gReadHumidity = true;
            break;
        case 'a':
            gReadTemperature = true;
            gReadHumidity = true;
            break;
        case -1:
            if (!gDevice) {
                ShowProgramInfo();
                ShowHelp();
                return 1;
            }
            return MeasurementRun();
        default:
            ShowProgramInfo();
            ShowHelp();
            return 1;
        }
    }
}

void ResetFrontEnd() {
    gVerbose = 0;
    gDevice = nullptr;
    gReadTemperature = true;
    gReadHumidity = false;
    gArgCnt = 0;
    gArgList = nullptr;
    optind = 0; // 0, not 1: the parser also forgets where it was inside grouped options
    gSerial.Close();
    gSerial.errorMsg = nullptr;
}
