// check_climora: a monitoring plugin (Nagios, Icinga, Naemon, Shinken, Zabbix through a
// UserParameter) that reads the temperature and the humidity with climora -v -a and judges them
// against warning and critical ranges in the plugins' standard range syntax.
//
// One process besides climora: no shell and no timeout program, each of which would cost as
// much as the reading. Numbers are compared as whole numbers of millionths, never as floating
// point and never through the locale: climora always prints a point, and so do the status line
// and the performance data. Status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (no reading, a
// time-out, a bad command line).
//
// Index:
//   KHelp, KOptions                the help text and the option table
//   ParseCommandLine, CheckSettings      the command line
//   FindClimora                    which climora runs
//   ReadOutput                     climora's lines: the readings or the reason
//   PrintPerformance, Judge, main  the verdict
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ranges.h"
#include "run_climora.h"

namespace {

const int KUnknown = 3;
const int KDefaultTimeout = 10;
const char* const KUsage =
    "Usage: check_climora -d COMn [-w RANGE] [-c RANGE] [-W RANGE] [-C RANGE] [-t SECONDS]\n";

const char* const KHelp =
    "Copyright (C) 2026 climora developers\n"
    "\n"
    "Reads the temperature and the humidity from a sensor on a serial port with climora and\n"
    "checks them against warning and critical ranges.\n"
    "\n"
    "%s"
    "\n"
    "Options:\n"
    " -h, --help\n"
    "    Print this help and exit.\n"
    " -V, --version\n"
    "    Print the version and exit.\n"
    " -d, --device=COMn\n"
    "    The sensor's port: COM1 to COM99 (also \\\\.\\COMn), as climora names it.\n"
    " -w, --warning=RANGE\n"
    "    Temperature: WARNING when the reading is outside RANGE (inside, with @).\n"
    " -c, --critical=RANGE\n"
    "    Temperature: CRITICAL when the reading is outside RANGE (inside, with @).\n"
    " -W, --humidity-warning=RANGE\n"
    "    Humidity: WARNING when the reading is outside RANGE (inside, with @).\n"
    " -C, --humidity-critical=RANGE\n"
    "    Humidity: CRITICAL when the reading is outside RANGE (inside, with @).\n"
    " -t, --timeout=SECONDS\n"
    "    Give climora at most SECONDS (1 to 3600, default %d), then stop it and\n"
    "    report UNKNOWN.\n"
    "\n"
    "Ranges (the monitoring plugins' syntax; numbers with a decimal point, never a comma):\n"
    " 10       alert below 0 or above 10\n"
    " 10:      alert below 10\n"
    " ~:10     alert above 10\n"
    " 10:20    alert below 10 or above 20\n"
    " @10:20   alert from 10 to 20, both included\n"
    "\n"
    "A reading that climora cannot get (no answer, a garbled or cut answer, a port that cannot be\n"
    "opened) is UNKNOWN, with climora's own reason, and U in the performance data.\n"
    "The climora program used is CLIMORA from the environment if set, else the one installed with\n"
    "this plugin (PREFIX/bin/climora for PREFIX/lib/nagios/plugins/check_climora), else climora "
    "from PATH.\n"
    "\n"
    "Example:\n"
    " check_climora -d COM3 -w 15:30 -c 10:35 -W 30:60 -C 20:70\n"
    " CLIMORA OK - temperature 23.45, humidity 41.20 | temperature=23.45;15:30;10:35 "
    "humidity=41.20;30:60;20:70\n";

// What the command line sets; the ranges are in the order their checks report them.
enum Setting {
    KHelpSetting,
    KVersionSetting,
    KDevice,
    KTemperatureWarning,
    KTemperatureCritical,
    KHumidityWarning,
    KHumidityCritical,
    KTimeout,
    KSettingCount
};

struct OptionRow {
    const char* longName;
    const char* shortName;
    Setting setting; // from KDevice on, the option takes an argument
};

const OptionRow KOptions[] = {
    {"--help", "-h", KHelpSetting},
    {"--version", "-V", KVersionSetting},
    {"--device", "-d", KDevice},
    {"--warning", "-w", KTemperatureWarning},
    {"--critical", "-c", KTemperatureCritical},
    {"--humidity-warning", "-W", KHumidityWarning},
    {"--humidity-critical", "-C", KHumidityCritical},
    {"--timeout", "-t", KTimeout},
    {nullptr, nullptr, KSettingCount},
};

// climora's output, kept whole: a banner and two readings are well under this.
char gOutput[65536];
char gClimora[4096];
char gSelf[4096];

// Ends the check with UNKNOWN and one line, BEFORE, length bytes of WHAT, then AFTER; a bad
// command line adds the usage line.
int Refuse(const char* before, const char* what, size_t length, const char* after, bool usage) {
    printf("CLIMORA UNKNOWN - %s%.*s%s\n%s", before, (int)length, what, after, usage ? KUsage : "");
    return KUnknown;
}

int Refuse(const char* before, const char* what, const char* after) {
    return Refuse(before, what, strlen(what), after, true);
}

// The option named by the first length bytes of text, or the table's closing row.
const OptionRow& FindOption(const char* text, size_t length) {
    const OptionRow* row = KOptions;
    for (; row->longName; ++row) {
        const char* const names[] = {row->longName, row->shortName};
        for (const char* name : names) {
            if (strlen(name) == length && strncmp(text, name, length) == 0) {
                return *row;
            }
        }
    }
    return *row;
}

// Fills settings from the command line (as the plugins' getopt-less parsers do: --name=value,
// --name value, -xvalue, -x value; a later option overrides an earlier one). Returns -1 to go
// on, or the exit status after help, the version or a refusal.
int ParseCommandLine(int argc, char** argv, const char* settings[]) {
    int i = 1;
    for (; i < argc; ++i) {
        const char* argument = argv[i];
        const char* value = nullptr;
        const char* equals = strchr(argument, '=');
        size_t length = strlen(argument);
        if (strncmp(argument, "--", 2) == 0 && equals) {
            length = equals - argument;
            value = equals + 1;
        } else if (argument[0] == '-' && argument[1] && strchr("dwcWCt", argument[1]) &&
                   argument[2]) {
            length = 2;
            value = argument + 2;
        }
        if (length == 2 && strncmp(argument, "--", 2) == 0) {
            ++i;
            break;
        }
        const OptionRow& row = FindOption(argument, length);
        if (!row.longName) {
            return Refuse("unknown option or argument: ", argument, length, "", true);
        }
        if (row.setting == KHelpSetting || row.setting == KVersionSetting) {
            printf("check_climora v%s (climora %s)\n", CLIMORA_VERSION_DOTTED,
                   CLIMORA_VERSION_DOTTED);
            if (row.setting == KHelpSetting) {
                printf(KHelp, KUsage, KDefaultTimeout);
            }
            return KUnknown;
        }
        if (!value) {
            if (i + 1 >= argc) {
                return Refuse("option ", argument, " needs an argument");
            }
            value = argv[++i];
        }
        settings[row.setting] = value;
    }
    return i < argc ? Refuse("unexpected argument: ", argv[i], "") : -1;
}

// COM1 to COM99, in any case, or the same after \\.\ (climora takes COM1, often the machine's
// console, for any other text).
bool IsComName(const char* device) {
    if (strncmp(device, "\\\\.\\", 4) == 0) {
        device += 4;
    }
    if (strncasecmp(device, "COM", 3) != 0 || device[3] < '1' || device[3] > '9') {
        return false;
    }
    return device[4] == '\0' || (IsDigit(device[4]) && device[5] == '\0');
}

// The device, the ranges and the time-out; -1, or the exit status of a refusal.
int CheckSettings(const char* settings[], int& timeout) {
    static const char* const KRangeOptions[] = {"-w \"", "-c \"", "-W \"", "-C \""};
    const char* device = settings[KDevice];
    if (device[0] == '\0') {
        return Refuse("no device given (-d COMn)", "", "");
    }
    if (!IsComName(device)) {
        return Refuse("device \"", device, "\" is no port from COM1 to COM99");
    }
    for (int setting = KTemperatureWarning; setting <= KHumidityCritical; ++setting) {
        Range range;
        const char* text = settings[setting];
        if (text[0] != '\0' && !ParseRange(text, range)) {
            return Refuse(KRangeOptions[setting - KTemperatureWarning], text,
                          "\" is no range (10, 10:, ~:10, 10:20, @10:20)");
        }
    }
    const char* text = settings[KTimeout];
    size_t length = strlen(text);
    bool number = length > 0 && length <= 4 && text[0] != '0';
    for (size_t i = 0; i < length && number; ++i) {
        number = IsDigit(text[i]);
    }
    timeout = number ? atoi(text) : 0;
    if (!number || timeout > 3600) {
        return Refuse("time-out \"", text, "\" is no number of seconds from 1 to 3600");
    }
    return -1;
}

// CLIMORA if set; else PREFIX/bin/climora beside PREFIX/lib/nagios/plugins/check_climora (the
// plugin's path as it was started, found in PATH when started by name); else climora from PATH.
// Empty when none of them is an executable.
const char* FindClimora(const char* self) {
    const char* named = getenv("CLIMORA");
    if (named && named[0]) {
        return named;
    }
    gClimora[0] = '\0';
    if (!strchr(self, '/') && FindInPath(self, gSelf, sizeof gSelf)) {
        self = gSelf;
    }
    const char* slash = strrchr(self, '/');
    if (slash) {
        snprintf(gClimora, sizeof gClimora, "%.*s/../../../bin/climora", (int)(slash - self), self);
    }
    if ((!gClimora[0] || !IsExecutable(gClimora)) &&
        !FindInPath("climora", gClimora, sizeof gClimora)) {
        gClimora[0] = '\0';
    }
    return gClimora;
}

// What climora's output gives: the readings, or the reason there are none.
struct Reading {
    Slice temperature; // empty: none
    Slice humidity;
    Slice reason; // a line of climora's, or the reading beyond what the check compares
    bool beyond;  // the reason is the reading beyond the 12 digits
};

bool HasReason(const Reading& reading) {
    return reading.beyond || reading.reason.length > 0;
}

// A line such as 999999986991104.00: a reading, too long to compare.
bool LooksLikeReading(Slice line) {
    size_t n = line.length;
    if (n < 4 || !IsDigit(line.text[n - 1]) || !IsDigit(line.text[n - 2]) ||
        line.text[n - 3] != '.') {
        return false;
    }
    for (size_t i = 0; i + 3 < n; ++i) {
        if (IsDigit(line.text[i])) {
            return true;
        }
    }
    return false;
}

// The banner line, then the temperature and the humidity; on a failure, the readings obtained
// and then climora's reason. A line after a reason becomes the reason.
Reading ReadOutput(const char* output, size_t length) {
    Reading reading = {{output, 0}, {output, 0}, {output, 0}, false};
    long long micro;
    const char* end = output + length;
    int lineNumber = 0;
    const char* start = output;
    for (bool more = true; more; ++lineNumber) {
        const char* newline = (const char*)memchr(start, '\n', end - start);
        more = newline != nullptr;
        Slice line = {start, (size_t)((newline ? newline : end) - start)};
        start = newline ? newline + 1 : end;
        if (lineNumber == 0) {
            continue;
        }
        if (HasReason(reading)) {
            reading.reason = line;
            reading.beyond = false;
        } else if (ToMicro(line, micro)) {
            if (reading.temperature.length == 0) {
                reading.temperature = line;
            } else if (reading.humidity.length == 0) {
                reading.humidity = line;
            }
        } else {
            reading.reason = line;
            reading.beyond = LooksLikeReading(line);
        }
    }
    return reading;
}

// One item of performance data: U for no value, empty trailing fields left out.
void PrintPerformance(const char* label, Slice value, const char* warning, const char* critical) {
    printf("%s=%.*s", label, value.length ? (int)value.length : 1, value.length ? value.text : "U");
    if (critical[0]) {
        printf(";%s;%s", warning, critical);
    } else if (warning[0]) {
        printf(";%s", warning);
    }
}

void PrintAllPerformance(const Reading& reading, const char* settings[]) {
    printf(" | ");
    PrintPerformance("temperature", reading.temperature, settings[KTemperatureWarning],
                     settings[KTemperatureCritical]);
    printf(" ");
    PrintPerformance("humidity", reading.humidity, settings[KHumidityWarning],
                     settings[KHumidityCritical]);
    printf("\n");
}

// The quantity's state: 2 when it raises the critical range's alert, else 1 for the warning
// range's, else 0.
int State(Slice value, const char* warning, const char* critical) {
    long long micro = 0;
    ToMicro(value, micro);
    return Alerts(critical, micro) ? 2 : Alerts(warning, micro) ? 1 : 0;
}

void PrintQuantity(const char* name, Slice value, int state, const char* range) {
    printf("%s %.*s", name, (int)value.length, value.text);
    if (state > 0) {
        printf(" (%s: %s)", state == 2 ? "critical" : "warning", range);
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* settings[KSettingCount] = {};
    for (const char*& setting : settings) {
        setting = "";
    }
    settings[KTimeout] = "10"; // KDefaultTimeout
    int timeout = KDefaultTimeout;
    int status = ParseCommandLine(argc, argv, settings);
    if (status < 0) {
        status = CheckSettings(settings, timeout);
    }
    if (status >= 0) {
        return status;
    }
    const char* climora = FindClimora(argc > 0 ? argv[0] : "");
    if (!climora[0] || !IsExecutable(climora)) {
        const char* shown = climora[0] ? climora : "climora";
        return Refuse("climora is not installed (no program ", shown, strlen(shown), ")", false);
    }
    // Verbose, so that a failure says why.
    const char* const command[] = {climora, "-v", "-a", "-d", settings[KDevice], nullptr};
    ClimoraRun run = RunClimora(command, timeout, gOutput, sizeof gOutput);
    size_t length = TrimNewlines(gOutput, run.length);
    Reading reading = ReadOutput(gOutput, length);
    static char reason[sizeof gOutput + 128];
    reason[0] = '\0';
    if (run.timedOut || run.status == 124 || run.status == 137) {
        snprintf(reason, sizeof reason, "climora gave no reading within %d seconds", timeout);
        reading.temperature.length = reading.humidity.length = 0;
    } else if (run.status > 1) {
        snprintf(reason, sizeof reason, "climora failed with exit status %d", run.status);
        reading.temperature.length = reading.humidity.length = 0;
    } else if (reading.beyond) {
        snprintf(reason, sizeof reason,
                 "reading %.*s is beyond the 12 digits that the check compares",
                 (int)reading.reason.length, reading.reason.text);
    } else if (HasReason(reading)) {
        snprintf(reason, sizeof reason, "%.*s", (int)reading.reason.length, reading.reason.text);
    } else if (run.status == 0 && (!reading.temperature.length || !reading.humidity.length)) {
        const char* last = (const char*)memrchr(gOutput, '\n', length);
        last = last ? last + 1 : gOutput;
        snprintf(reason, sizeof reason, "unexpected output from climora: %.*s",
                 (int)(gOutput + length - last), last);
    } else if (run.status != 0) {
        snprintf(reason, sizeof reason, "climora failed without a reason");
    }
    if (reason[0]) {
        printf("CLIMORA UNKNOWN - %s", reason);
        PrintAllPerformance(reading, settings);
        return KUnknown;
    }
    const char* const* ranges = settings + KTemperatureWarning; // -w -c -W -C
    int temperature = State(reading.temperature, ranges[0], ranges[1]);
    int humidity = State(reading.humidity, ranges[2], ranges[3]);
    int state = temperature > humidity ? temperature : humidity;
    static const char* const KWords[] = {"OK", "WARNING", "CRITICAL"};
    printf("CLIMORA %s - ", KWords[state]);
    PrintQuantity("temperature", reading.temperature, temperature, ranges[temperature == 2]);
    printf(", ");
    PrintQuantity("humidity", reading.humidity, humidity, ranges[2 + (humidity == 2)]);
    PrintAllPerformance(reading, settings);
    return state;
}
