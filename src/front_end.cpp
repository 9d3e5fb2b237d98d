// The front end: the option loop, the banner and usage text, and the measurement run.
//
// Index:
//   ShowProgramInfo, KLongOptions, ShowHelp     the banner and the usage text
//   ShowableText                                texts from outside, control bytes escaped
//   PortReason, KHints, ShowReason              why a port call failed (stderr, verbose only)
//   ShowFailure, ShowPortFailure, ReadQuantity  one exchange and its failure lines
//   MeasurementRun, Go, ResetFrontEnd           the run, the option loop, the tests' reset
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

// A text from outside (the device text, a path, the system's words) as the verbose lines show
// it: printable bytes as given, control bytes (below 0x20, and 0x7f) as \xHH, so that it cannot
// send escape sequences to the user's terminal. shown holds at least four times the text's
// length plus one.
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

// Why a port call failed, taken right after it (printing may change the system's last error):
// the system's code and its own words, and where the port name led.
struct PortReason {
    DWORD code;
    char words[256];
    PORT_ROUTE route;
};

void TakePortReason(PortReason* reason) {
    reason->code = GetLastError();
    GetLastErrorText(reason->words, sizeof reason->words);
    GetPortRoute(&reason->route);
}

// Where a failure happened: opening the port, or a read or write on the open port.
enum Stage { KAtOpen, KAtTransfer };

// Routes as a set of bits (1 << PORT_ROUTE_*): on which platforms and routes a hint holds.
const DWORD KViaNode = 1u << PORT_ROUTE_NODE;
const DWORD KViaLink = 1u << PORT_ROUTE_LINK;
const DWORD KOnLinux = KViaNode | KViaLink;
const DWORD KOnWindows = 1u << PORT_ROUTE_SYSTEM;
const DWORD KAnyRoute = ~0u;

// A hint for a reason met at a stage on one of the routes: what surely helps the user.
struct HintEntry {
    const char* name;
    DWORD code;
    DWORD routes;
    Stage stage;
    const char* text;
};

const char KDialoutHint[] = "your user needs the group dialout: "
                            "sudo adduser \"$USER\" dialout, then log in again";
const char KGoneHint[] = "the device went away (unplugged, switched off, or the line hung up)";

const HintEntry KHints[] = {
    {"no access", ERROR_ACCESS_DENIED, KOnLinux, KAtOpen, KDialoutHint},
    // Windows reports a port that another program has open as access denied; Wine also a
    // device that the Linux user may not open.
    {"in use", ERROR_ACCESS_DENIED, KOnWindows, KAtOpen,
     "another program may have the port open, or you may not use it"},
    {"held", ERROR_SHARING_VIOLATION, KOnLinux, KAtOpen,
     "another program holds the port (ModemManager probes a new ttyACM device for some "
     "seconds): close it, or wait"},
    {"held", ERROR_SHARING_VIOLATION, KOnWindows, KAtOpen,
     "another program holds the port: close it"},
    {"link to nowhere", ERROR_FILE_NOT_FOUND, KViaLink, KAtOpen,
     "the link leads nowhere: the adapter is unplugged or was renamed; look in "
     "/dev/serial/by-id"},
    {"no node", ERROR_FILE_NOT_FOUND, KViaNode, KAtOpen,
     "no such serial port; a USB adapter needs a port link comN (see climora(1))"},
    {"no such COM port", ERROR_FILE_NOT_FOUND, KOnWindows, KAtOpen,
     "the COM numbers in use show in the Device Manager, under Ports (COM & LPT)"},
    {"link to no port", ERROR_INVALID_FUNCTION, KViaLink, KAtOpen,
     "the link leads to no serial port: point it at the adapter (look in /dev/serial/by-id)"},
    {"gone", ERROR_GEN_FAILURE, KAnyRoute, KAtTransfer, KGoneHint},
    {"removed", ERROR_DEVICE_REMOVED, KAnyRoute, KAtTransfer, KGoneHint},
    {"aborted", ERROR_OPERATION_ABORTED, KAnyRoute, KAtTransfer, KGoneHint},
    {"not ready", ERROR_NOT_READY, KAnyRoute, KAtTransfer, KGoneHint},
    {nullptr, 0, 0, KAtOpen, nullptr},
};

const char* HintFor(const PortReason& reason, Stage stage) {
    DWORD route = reason.route.kind < 32 ? 1u << reason.route.kind : 0;
    for (const HintEntry* hint = KHints; hint->name; ++hint) {
        if (hint->code == reason.code && (hint->routes & route) && hint->stage == stage) {
            return hint->text;
        }
    }
    return nullptr;
}

// The line on standard error after a port failure's line: "climora: " the port name, where it
// led (the node, or the link and what it holds), the system's words and a hint where one
// surely helps. Every text from outside (paths, words) is shown with its control bytes escaped.
void ShowReason(const PortReason& reason, Stage stage) {
    char port[4 * sizeof gSerial.portName];
    char path[4 * sizeof reason.route.path];
    char target[4 * sizeof reason.route.target];
    char words[4 * sizeof reason.words];
    ShowableText(gSerial.portName, port, sizeof port);
    ShowableText(reason.route.path, path, sizeof path);
    ShowableText(reason.route.target, target, sizeof target);
    ShowableText(reason.words, words, sizeof words);
    const bool link = reason.route.kind == PORT_ROUTE_LINK && target[0];
    const char* hint = HintFor(reason, stage);
    fprintf(stderr, "climora: %s: %s%s%s%s%s%s%s\n", port, path, link ? " -> " : "", target,
            path[0] ? ": " : "", words, hint ? "; " : "", hint ? hint : "");
}

// Prints the failure of an exchange: its verbose wording, or "NaN".
void ShowFailure(const char* verboseLine) {
    puts(gVerbose ? verboseLine : "NaN");
}

// Prints the failure of a port call: "ERROR: " and the port's message (or the call's name),
// then, verbose, why it failed.
void ShowPortFailure(const char* call) {
    PortReason reason;
    TakePortReason(&reason);
    char line[160];
    snprintf(line, sizeof line, "ERROR: %s", gSerial.errorMsg ? gSerial.errorMsg : call);
    ShowFailure(line);
    if (gVerbose) {
        ShowReason(reason, KAtTransfer);
    }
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
        PortReason reason;
        TakePortReason(&reason);
        if (!gVerbose) {
            puts("NaN");
        } else {
            char shown[4 * sizeof device];
            ShowableText(device, shown, sizeof shown);
            printf("%s: %s\n", shown, gSerial.errorMsg ? gSerial.errorMsg : "OpenPort fail.");
            ShowReason(reason, KAtOpen);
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
