// climora-bench: how long a reading takes, end to end, against the floor that the sensor protocol
// itself sets (per quantity a 1 ms pause and a read that may last 1 ms).
//
// Run inside the simulator's namespace runner, where the simulated sensor is the only serial
// port, so that setting up the namespace stays outside every timed region:
//
//   climora-sim --realtime --com 3 -- climora-bench --climora build/climora --oneshot O ...
//
// (bench/run.sh builds everything and runs it so.)
//
// It measures first and reports after:
//   1. rounds (measures.h): each runs every timed measurement once, in an order that rotates from
//      round to round, so that a change of machine load touches all of them alike; the reference
//      is the one-shot program (oneshot.c), the floor climora's own SensorExchange on a real
//      CSerial over the POSIX layer;
//   2. untimed runs (footprint.h): peak memory, heap allocations, and the binary's size;
//   3. the report (report.h): medians, spread, the ratios to the one-shot program, the
//      do-nothing program and the floor, and the targets.
// Exit status: 0 all targets met, 3 a target missed, 1 the measurement failed.
#include <errno.h>
#include <getopt.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "footprint.h"
#include "measures.h"
#include "report.h"

namespace {

const int KExitMissed = 3;
const int KExitFailed = 1;
const int KExitUsage = 2;

struct Settings {
    const char* climora = nullptr;
    const char* climoraGlibc = nullptr; // climora from the same sources against glibc
    const char* oneShot = nullptr;      // the least program for both readings (oneshot.c)
    const char* oneShotGlibc = nullptr; // the same against glibc
    const char* heapCount = nullptr;    // climora built with counting allocation wrappers
    const char* bare = nullptr;         // the program that does nothing
    const char* launcher = nullptr;     // runs a program and reports its peak memory
    const char* check = nullptr;        // check_climora
    const char* writer = nullptr;       // climora-textfile
    const char* textfileDir = nullptr;  // the writer's directory
    int com = 3;
    int rounds = 300;
    int warmup = 20;
    const char* samplesPath = nullptr;
    bool realtime = false;
};

const char* const KUsage =
    "Usage: climora-bench --climora PATH --climora-glibc PATH --oneshot PATH\n"
    "                     --oneshot-glibc PATH --bare PATH --check PATH\n"
    "                     --writer PATH --textfile-dir DIR [--heap-count PATH]\n"
    "                     [--launcher PATH] [--com N] [--rounds N] [--warmup N]\n"
    "                     [--samples FILE] [--realtime]\n"
    "--realtime runs the benchmark and the programs it starts at a real-time priority\n"
    "below the simulator's, so that other work on the machine does not delay them.\n"
    "Run it inside the simulator's runner, which serves the sensor as COMN\n"
    "(bench/run.sh builds everything and runs it so).\n";

bool ParseInt(const char* text, int low, int high, int* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = (int)parsed;
    return true;
}

bool ParseCommandLine(int argc, char** argv, Settings& settings) {
    const struct option KOptions[] = {
        {"climora", required_argument, nullptr, 'c'},
        {"climora-glibc", required_argument, nullptr, 'g'},
        {"oneshot", required_argument, nullptr, 'o'},
        {"oneshot-glibc", required_argument, nullptr, 'O'},
        {"heap-count", required_argument, nullptr, 'H'},
        {"bare", required_argument, nullptr, 'b'},
        {"launcher", required_argument, nullptr, 'L'},
        {"check", required_argument, nullptr, 'C'},
        {"writer", required_argument, nullptr, 'W'},
        {"textfile-dir", required_argument, nullptr, 'T'},
        {"com", required_argument, nullptr, 'n'},
        {"rounds", required_argument, nullptr, 'r'},
        {"warmup", required_argument, nullptr, 'w'},
        {"samples", required_argument, nullptr, 's'},
        {"realtime", no_argument, nullptr, 'R'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "", KOptions, nullptr)) != -1) {
        bool ok = true;
        switch (option) {
        case 'c':
            settings.climora = optarg;
            break;
        case 'g':
            settings.climoraGlibc = optarg;
            break;
        case 'o':
            settings.oneShot = optarg;
            break;
        case 'O':
            settings.oneShotGlibc = optarg;
            break;
        case 'H':
            settings.heapCount = optarg;
            break;
        case 'b':
            settings.bare = optarg;
            break;
        case 'L':
            settings.launcher = optarg;
            break;
        case 'C':
            settings.check = optarg;
            break;
        case 'W':
            settings.writer = optarg;
            break;
        case 'T':
            settings.textfileDir = optarg;
            break;
        case 'n':
            ok = ParseInt(optarg, 1, 9, &settings.com);
            break;
        case 'r':
            ok = ParseInt(optarg, 1, 1000000, &settings.rounds);
            break;
        case 'w':
            ok = ParseInt(optarg, 0, 1000000, &settings.warmup);
            break;
        case 's':
            settings.samplesPath = optarg;
            break;
        case 'R':
            settings.realtime = true;
            break;
        default:
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    return settings.climora && settings.climoraGlibc && settings.oneShot && settings.oneShotGlibc &&
           settings.bare && settings.check && settings.writer && settings.textfileDir &&
           optind == argc;
}

// SCHED_FIFO below the simulator's priority (10), so that the sensor still answers at once; the
// programs started inherit it. No busy waiting happens at this priority: every wait sleeps.
bool GoRealtime() {
    sched_param priority;
    memset(&priority, 0, sizeof priority);
    priority.sched_priority = 5;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        fprintf(stderr, "climora-bench: no real-time priority (%s): normal priority\n",
                strerror(errno));
        return false;
    }
    return true;
}

// The warm-up rounds, whose samples are dropped, then the measured rounds.
Samples RunRounds(const Settings& settings, const Subjects& subjects) {
    Samples warmup;
    for (int round = 0; round < settings.warmup; ++round) {
        RunRound(round, subjects, warmup);
    }
    Samples samples;
    for (int round = 0; round < settings.rounds; ++round) {
        RunRound(round, subjects, samples);
    }
    return samples;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseCommandLine(argc, argv, settings)) {
        fputs(KUsage, stderr);
        return KExitUsage;
    }
    Subjects subjects;
    subjects.climora = settings.climora;
    subjects.climoraGlibc = settings.climoraGlibc;
    subjects.oneShot = settings.oneShot;
    subjects.oneShotGlibc = settings.oneShotGlibc;
    subjects.bare = settings.bare;
    subjects.check = settings.check;
    subjects.writer = settings.writer;
    subjects.textfileDir = settings.textfileDir;
    // Both monitoring scripts run the climora that CLIMORA names.
    setenv("CLIMORA", settings.climora, 1);
    snprintf(subjects.device, sizeof subjects.device, "COM%d", settings.com);
    snprintf(subjects.portPath, sizeof subjects.portPath, "/dev/ttyS%d", settings.com - 1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The simulator's runner may give its command a user namespace of its own, where a
    // real-time priority is refused: the benchmark then runs at normal priority and says so.
    if (settings.realtime && !GoRealtime()) {
        settings.realtime = false;
    }

    Samples samples = RunRounds(settings, subjects);
    Footprint footprint = MeasureFootprint(settings.launcher, settings.heapCount, subjects);

    Figures figures = Summarize(samples);
    Verdicts verdicts = Judge(figures, footprint);
    RunDescription run = {settings.rounds, settings.warmup, settings.realtime, settings.com};
    PrintReport(run, figures, footprint, samples, verdicts);
    if (settings.samplesPath) {
        WriteSamples(settings.samplesPath, samples);
    }
    for (int m = 0; m < KMeasureCount; ++m) {
        if (samples.ms[m].empty()) {
            return KExitFailed;
        }
    }
    return AllMet(verdicts) ? 0 : KExitMissed;
}
