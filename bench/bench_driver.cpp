// climora-bench: how long a reading takes, end to end, against the floor that the sensor protocol
// itself sets (per quantity a 1 ms pause and a read that may last 1 ms).
//
// Run inside the simulator's namespace runner, where the simulated sensor is the only serial
// port, so that setting up the namespace stays outside every timed region:
//
//   climora-sim --realtime --com 3 -- climora-bench --climora build/climora --bare B --com 3
//
// (bench/run.sh builds everything and runs it so.)
//
// Each round runs every measurement once, in an order that rotates from round to round, so that
// a change of machine load touches all of them alike:
//   - climora -d COMn and climora -d COMn -a as whole processes (posix_spawn to waitpid);
//   - climora with a rejected command line (no device): the cost of starting and ending;
//   - a program that does nothing, linked as climora is: what any such process costs here;
//   - the same exchanges as climora's (line feed, purge, command, 1 ms pause, one read) in this
//     already running process, through CSerial and the POSIX layer: the protocol floor;
//   - a read that gets no answer, against its nominal 1 ms;
//   - the port's Open (naming, locking, configuring), its Close and a bare Sleep(1), to explain
//     the rest.
// Then it prints medians, spread and the ratio of each end-to-end time to its floor, and checks
// the targets. Exit status: 0 all targets met, 3 a target missed, 1 the measurement failed.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comm.h"
#include "serial.h"

extern char** environ;

namespace {

const int KExitMissed = 3;
const int KExitFailed = 1;

// What the simulator answers by default; every run and exchange is checked against it.
const char* const KTemperatureAnswer = "23.45";
const char* const KHumidityAnswer = "41.20";

// Targets.
const double KMaxRatioBoth = 1.10;    // climora -a against its floor (medians)
const double KMaxStartupMs = 0.40;    // rejected command line (median)
const double KMaxSilentReadMs = 1.50; // a read with no answer (90th percentile)

enum Measure {
    KE2eTemperature,
    KE2eBoth,
    KStartup,
    KBareProcess,
    KFloorOne,
    KFloorBoth,
    KSilentRead,
    KOpen,
    KClose,
    KSleep,
    KMeasureCount
};

struct MeasureRow {
    const char* name;
    const char* what;
};

// In the order of the Measure values.
const MeasureRow KMeasures[] = {
    {"e2e -d COMn", "climora, temperature, whole process"},
    {"e2e -d COMn -a", "climora, both, whole process"},
    {"start-up", "climora, rejected command line"},
    {"bare process", "a program that does nothing, linked as climora"},
    {"floor, one", "one exchange in a running process"},
    {"floor, both", "two exchanges in a running process"},
    {"silent read", "ReadFile {1,0,1,0,0}, no answer"},
    {"Open", "CSerial::Open \"115200 N81\""},
    {"Close", "CSerial::Close, as at climora's exit"},
    {"Sleep(1)", "the protocol's pause alone"},
    {nullptr, nullptr},
};

struct Settings {
    const char* climora = nullptr;
    const char* heapCount = nullptr; // climora built with counting allocation wrappers
    const char* bare = nullptr;      // the program that does nothing
    const char* launcher = nullptr;  // runs a program in its own place, for its own max RSS
    int com = 3;
    int rounds = 300;
    int warmup = 20;
    const char* samplesPath = nullptr;
    bool realtime = false;
};

Settings gSettings;
char gDevice[16]; // COMn
std::vector<double> gSamples[KMeasureCount];
long gFailures[KMeasureCount];
std::string gFirstFailure[KMeasureCount];

double NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

void Fail(Measure measure, const std::string& why) {
    if (gFailures[measure]++ == 0) {
        gFirstFailure[measure] = why;
    }
}

// Reads everything a pipe holds; the child has exited, so the pipe ends where its data ends.
// (What climora prints stays far below a pipe's capacity, so it never waits to write.)
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, (size_t)got);
    }
    return text;
}

struct ProcessRun {
    bool started = false;
    double ms = 0;
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv with standard input from /dev/null and both outputs in pipes. Timed from just
// before posix_spawn to the return of waitpid; the pipes are made before and read after.
ProcessRun RunProcess(char* const* argv) {
    ProcessRun run;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    pid_t pid = 0;
    double start = NowMs();
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    int status = 0;
    pid_t waited = -1;
    if (spawned == 0) {
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    double end = NowMs();

    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned == 0 && waited == pid) {
        run.started = true;
        run.ms = end - start;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = Drain(out[0]);
        run.err = Drain(err[0]);
    }
    close(out[0]);
    close(err[0]);
    return run;
}

std::string Shown(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", (unsigned char)c);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown.size() > 120 ? shown.substr(0, 120) + "..." : shown;
}

void RunClimora(Measure measure, const char* program, std::vector<const char*> arguments,
                const std::string& wantOut, int wantStatus, bool prefixOnly) {
    std::vector<char*> argv;
    argv.push_back((char*)program);
    for (const char* argument : arguments) {
        argv.push_back((char*)argument);
    }
    argv.push_back(nullptr);
    ProcessRun run = RunProcess(argv.data());
    if (!run.started) {
        Fail(measure, std::string("cannot run ") + program);
        return;
    }
    bool outOk = prefixOnly ? run.out.compare(0, wantOut.size(), wantOut) == 0 : run.out == wantOut;
    if (!outOk || run.status != wantStatus || !run.err.empty()) {
        char status[32];
        snprintf(status, sizeof status, "status %d", run.status);
        Fail(measure, std::string(status) + ", stdout \"" + Shown(run.out) + "\", stderr \"" +
                          Shown(run.err) + "\"");
        return;
    }
    gSamples[measure].push_back(run.ms);
}

// One exchange as climora makes it: line feed, purge, command, 1 ms pause, one read of at most
// 127 bytes. Returns the bytes read, or -1.
int Exchange(CSerial& port, const char* command, char* reply) {
    static const unsigned char KLineFeed = '\n';
    reply[0] = '\0';
    port.Write(&KLineFeed, 1);
    port.Flush();
    if (port.Write((const unsigned char*)command, 3) < 0) {
        return -1;
    }
    Sleep(1);
    int got = port.Read((unsigned char*)reply, 127);
    reply[got > 0 ? got : 0] = '\0';
    return got;
}

bool Answered(const char* reply, const char* want) {
    return strncmp(reply, want, strlen(want)) == 0;
}

// Opens the port as climora does; the time it takes is a sample of its own.
bool OpenTimed(CSerial& port, Measure measure) {
    double start = NowMs();
    int opened = port.Open(gDevice, "115200 N81");
    double end = NowMs();
    if (opened != 0) {
        Fail(measure, std::string("Open: ") + (port.errorMsg ? port.errorMsg : "failed"));
        return false;
    }
    gSamples[KOpen].push_back(end - start);
    return true;
}

// Closes the port as climora's exit does (purge, release); a sample of its own.
void CloseTimed(CSerial& port) {
    double start = NowMs();
    port.Close();
    gSamples[KClose].push_back(NowMs() - start);
}

void MeasureFloor(Measure measure) {
    CSerial port;
    if (!OpenTimed(port, measure)) {
        return;
    }
    char temperature[128];
    char humidity[128] = "";
    double start = NowMs();
    int gotT = Exchange(port, "GT\n", temperature);
    int gotH = measure == KFloorBoth && gotT > 0 ? Exchange(port, "GH\n", humidity) : 1;
    double end = NowMs();
    CloseTimed(port);
    if (gotT <= 0 || !Answered(temperature, KTemperatureAnswer) ||
        (measure == KFloorBoth && (gotH <= 0 || !Answered(humidity, KHumidityAnswer)))) {
        Fail(measure,
             std::string("answers \"") + Shown(temperature) + "\", \"" + Shown(humidity) + "\"");
        return;
    }
    gSamples[measure].push_back(end - start);
}

// A read that nothing answers (the sensor is sent no command), then a bare Sleep(1).
void MeasureSilentRead() {
    CSerial port;
    if (!OpenTimed(port, KSilentRead)) {
        return;
    }
    port.Flush();
    unsigned char reply[128];
    double start = NowMs();
    int got = port.Read(reply, 127);
    double end = NowMs();
    CloseTimed(port);
    if (got != 0) {
        Fail(KSilentRead, got < 0 ? "Read failed" : "bytes arrived unasked");
    } else {
        gSamples[KSilentRead].push_back(end - start);
    }
    start = NowMs();
    Sleep(1);
    gSamples[KSleep].push_back(NowMs() - start);
}

void RunMeasure(Measure measure) {
    std::string one = std::string(KTemperatureAnswer) + "\n";
    std::string both = one + KHumidityAnswer + "\n";
    switch (measure) {
    case KE2eTemperature:
        RunClimora(measure, gSettings.climora, {"-d", gDevice}, one, 0, false);
        break;
    case KE2eBoth:
        RunClimora(measure, gSettings.climora, {"-d", gDevice, "-a"}, both, 0, false);
        break;
    case KStartup:
        RunClimora(measure, gSettings.climora, {}, "climora ", 1, true);
        break;
    case KBareProcess:
        RunClimora(measure, gSettings.bare, {}, "", 0, false);
        break;
    case KFloorOne:
    case KFloorBoth:
        MeasureFloor(measure);
        break;
    case KSilentRead:
        MeasureSilentRead();
        break;
    default:
        break;
    }
}

// A round runs the measurements up to KSilentRead; Open, Close and Sleep come along with the
// in-process ones. A rotation, and every other round reversed: each measurement runs after each
// other one.
void RunRound(int round) {
    const int roundLength = KSilentRead + 1;
    for (int i = 0; i < roundLength; ++i) {
        int at = (round / 2 + i) % roundLength;
        RunMeasure((Measure)(round % 2 ? roundLength - 1 - at : at));
    }
}

struct Stats {
    size_t count = 0;
    double min = NAN, p10 = NAN, median = NAN, p90 = NAN, max = NAN;
};

// Percentile p (0..100) of sorted values, by linear interpolation between ranks.
double Percentile(const std::vector<double>& sorted, double p) {
    double rank = p / 100.0 * (double)(sorted.size() - 1);
    size_t below = (size_t)rank;
    size_t above = below + 1 < sorted.size() ? below + 1 : below;
    double fraction = rank - (double)below;
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

Stats StatsOf(std::vector<double> values) {
    Stats stats;
    stats.count = values.size();
    if (values.empty()) {
        return stats;
    }
    std::sort(values.begin(), values.end());
    stats.min = values.front();
    stats.p10 = Percentile(values, 10);
    stats.median = Percentile(values, 50);
    stats.p90 = Percentile(values, 90);
    stats.max = values.back();
    return stats;
}

struct HeapCount {
    bool valid = false;
    long allocations = 0;
    long bytes = 0;
    long inMain = 0;     // from the entry of main to the end of the exit handlers
    std::string callers; // the calling functions, named, with repeats counted
};

// Names the code addresses of a program with addr2line; the names in order, or an empty list.
std::vector<std::string> FunctionNames(const char* program, const std::string& addresses) {
    std::vector<std::string> names;
    std::string command = std::string("addr2line -f -C -e '") + program + "' " + addresses;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return names;
    }
    char line[512];
    for (int at = 0; fgets(line, sizeof line, pipe); ++at) {
        if (at % 2 == 0) { // function name; every second line is the source position
            line[strcspn(line, "\n")] = '\0';
            names.push_back(line);
        }
    }
    pclose(pipe);
    return names;
}

// Runs the counting build of climora; it reports its allocations on standard error at exit.
HeapCount CountHeap(std::vector<const char*> arguments) {
    HeapCount count;
    if (!gSettings.heapCount) {
        return count;
    }
    std::vector<char*> argv;
    argv.push_back((char*)gSettings.heapCount);
    for (const char* argument : arguments) {
        argv.push_back((char*)argument);
    }
    argv.push_back(nullptr);
    ProcessRun run = RunProcess(argv.data());
    const char* KPrefix = "heap-count: allocations=";
    const char* line = strstr(run.err.c_str(), KPrefix);
    int used = 0;
    if (!run.started || !line ||
        sscanf(line, "heap-count: allocations=%ld bytes=%ld in-main=%ld%n", &count.allocations,
               &count.bytes, &count.inMain, &used) != 3) {
        fprintf(stderr, "climora-bench: no count from %s (stderr \"%s\")\n", gSettings.heapCount,
                Shown(run.err).c_str());
        return count;
    }
    count.valid = true;
    std::string addresses(line + used, strcspn(line + used, "\n"));
    std::vector<std::string> names = FunctionNames(gSettings.heapCount, addresses);
    // "name" or "N x name", in the order of the first call.
    std::vector<std::pair<std::string, int>> grouped;
    for (const std::string& name : names) {
        auto found =
            std::find_if(grouped.begin(), grouped.end(),
                         [&](const std::pair<std::string, int>& g) { return g.first == name; });
        if (found == grouped.end()) {
            grouped.push_back({name, 1});
        } else {
            ++found->second;
        }
    }
    for (const auto& group : grouped) {
        count.callers += count.callers.empty() ? "" : ", ";
        count.callers += group.second > 1 ? std::to_string(group.second) + " x " : "";
        count.callers += group.first;
    }
    return count;
}

void PrintRow(const char* name, const Stats& s) {
    printf("  %-16s %6zu %8.3f %8.3f %8.3f %8.3f %8.3f\n", name, s.count, s.median, s.p10, s.p90,
           s.min, s.max);
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

void WriteSamples(const char* path) {
    FILE* file = fopen(path, "w");
    if (!file) {
        fprintf(stderr, "climora-bench: cannot write %s\n", path);
        return;
    }
    fprintf(file, "measure,index,ms\n");
    for (int m = 0; m < KMeasureCount; ++m) {
        for (size_t i = 0; i < gSamples[m].size(); ++i) {
            fprintf(file, "%s,%zu,%.6f\n", KMeasures[m].name, i, gSamples[m][i]);
        }
    }
    fclose(file);
}

// Runs program through the launcher a few times, untimed; prints the median and largest of the
// maximum RSS it reports.
void PrintPeakMemory(const char* what, const char* program, std::vector<const char*> arguments) {
    const int KRuns = 21;
    if (!gSettings.launcher) {
        printf("  %-20s not measured (no launcher)\n", what);
        return;
    }
    std::vector<char*> argv;
    argv.push_back((char*)gSettings.launcher);
    argv.push_back((char*)program);
    for (const char* argument : arguments) {
        argv.push_back((char*)argument);
    }
    argv.push_back(nullptr);
    std::vector<double> kib;
    for (int run = 0; run < KRuns; ++run) {
        ProcessRun done = RunProcess(argv.data());
        const char* line = strstr(done.err.c_str(), "max-rss-kib=");
        long value = 0;
        if (done.started && done.status != 127 && line &&
            sscanf(line, "max-rss-kib=%ld", &value) == 1) {
            kib.push_back((double)value);
        }
    }
    Stats stats = StatsOf(kib);
    printf("  %-20s median %5.0f KiB, max %5.0f KiB (%zu runs)\n", what, stats.median, stats.max,
           stats.count);
}

void PrintHeapCount(const char* what, const HeapCount& count) {
    if (!count.valid) {
        printf("  %s: not counted\n", what);
        return;
    }
    printf("  %s: %ld allocation(s), %ld bytes; %ld after main was entered\n", what,
           count.allocations, count.bytes, count.inMain);
    if (!count.callers.empty()) {
        printf("    called from: %s\n", count.callers.c_str());
    }
}

int Report() {
    Stats stats[KMeasureCount];
    for (int m = 0; m < KMeasureCount; ++m) {
        stats[m] = StatsOf(gSamples[m]);
    }
    const Stats& e2eOne = stats[KE2eTemperature];
    const Stats& e2eBoth = stats[KE2eBoth];
    const Stats& floorOne = stats[KFloorOne];
    const Stats& floorBoth = stats[KFloorBoth];
    double bare = stats[KBareProcess].median;
    double ratioOne = e2eOne.median / floorOne.median;
    double ratioBoth = e2eBoth.median / floorBoth.median;
    double ratioOneNet = (e2eOne.median - bare) / floorOne.median;
    double ratioBothNet = (e2eBoth.median - bare) / floorBoth.median;
    double startupNet = stats[KStartup].median - bare;

    printf("climora reading benchmark: %d rounds after %d warm-up rounds, interleaved, %s\n\n",
           gSettings.rounds, gSettings.warmup,
           gSettings.realtime ? "real-time priority" : "normal priority");
    printf("Ratios of end-to-end time to the protocol floor (medians)\n");
    printf("  climora -d COM%d      / floor, one  = %.3f   (%+.3f ms)\n", gSettings.com, ratioOne,
           e2eOne.median - floorOne.median);
    printf("  climora -d COM%d -a   / floor, both = %.3f   (%+.3f ms)\n", gSettings.com, ratioBoth,
           e2eBoth.median - floorBoth.median);
    printf("The same less what any process costs here (bare process, median %.3f ms)\n", bare);
    printf("  climora -d COM%d      / floor, one  = %.3f   (%+.3f ms)\n", gSettings.com,
           ratioOneNet, e2eOne.median - bare - floorOne.median);
    printf("  climora -d COM%d -a   / floor, both = %.3f   (%+.3f ms)\n", gSettings.com,
           ratioBothNet, e2eBoth.median - bare - floorBoth.median);
    printf("  start-up beyond a bare process   = %+.3f ms\n", startupNet);

    printf("\nTimes in ms\n");
    printf("  %-16s %6s %8s %8s %8s %8s %8s\n", "measure", "n", "median", "p10", "p90", "min",
           "max");
    for (int m = 0; m < KMeasureCount; ++m) {
        PrintRow(KMeasures[m].name, stats[m]);
    }
    printf("\n");
    for (int m = 0; KMeasures[m].name; ++m) {
        printf("  %-16s %s\n", KMeasures[m].name, KMeasures[m].what);
    }

    printf("\nPeak memory (max RSS from wait4, in a child of the small launcher)\n");
    PrintPeakMemory("climora -d COMn -a", gSettings.climora, {"-d", gDevice, "-a"});
    PrintPeakMemory("climora, rejected", gSettings.climora, {});
    PrintPeakMemory("bare process", gSettings.bare, {});

    printf("\nHeap allocations (climora built with counting wrappers; all of the process when it\n"
           "is linked statically, else only those called from its own objects)\n");
    HeapCount heapBoth = CountHeap({"-d", gDevice, "-a"});
    HeapCount heapRejected = CountHeap({});
    PrintHeapCount("-d COMn -a", heapBoth);
    PrintHeapCount("rejected command line", heapRejected);

    bool failed = false;
    for (int m = 0; m < KMeasureCount; ++m) {
        if (gFailures[m] > 0) {
            printf("\n%s: %ld failed run(s) left out; first: %s", KMeasures[m].name, gFailures[m],
                   gFirstFailure[m].c_str());
            failed = true;
        }
    }
    if (failed) {
        printf("\n");
    }

    bool ratioMet = ratioBoth <= KMaxRatioBoth;
    bool startupMet = stats[KStartup].median < KMaxStartupMs;
    bool silentMet = stats[KSilentRead].p90 <= KMaxSilentReadMs;
    bool heapMet =
        heapBoth.valid && heapRejected.valid && heapBoth.inMain == 0 && heapRejected.inMain == 0;
    printf("\nTargets\n");
    printf("  -a end to end / floor <= %.2f            %6.3f      %s\n", KMaxRatioBoth, ratioBoth,
           Verdict(ratioMet));
    printf("    less a bare process                    %6.3f      %s\n", ratioBothNet,
           Verdict(ratioBothNet <= KMaxRatioBoth));
    printf("  start-up median < %.2f ms               %6.3f ms   %s\n", KMaxStartupMs,
           stats[KStartup].median, Verdict(startupMet));
    printf("    less a bare process                    %6.3f ms   %s\n", startupNet,
           Verdict(startupNet < KMaxStartupMs));
    printf("  silent read p90 <= %.2f ms              %6.3f ms   %s\n", KMaxSilentReadMs,
           stats[KSilentRead].p90, Verdict(silentMet));
    printf("  heap allocations by climora's code = 0  %6ld      %s\n",
           heapBoth.inMain + heapRejected.inMain, Verdict(heapMet));

    if (gSettings.samplesPath) {
        WriteSamples(gSettings.samplesPath);
    }
    for (int m = 0; m < KMeasureCount; ++m) {
        if (gSamples[m].empty()) {
            return KExitFailed;
        }
    }
    return ratioMet && startupMet && silentMet && heapMet ? 0 : KExitMissed;
}

// SCHED_FIFO below the simulator's priority (10), so that the sensor still answers at once; the
// programs started inherit it. No busy waiting happens at this priority: every wait sleeps.
bool GoRealtime() {
    sched_param priority;
    memset(&priority, 0, sizeof priority);
    priority.sched_priority = 5;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        fprintf(stderr, "climora-bench: no real-time priority: %s\n", strerror(errno));
        return false;
    }
    return true;
}

const char* const KUsage =
    "Usage: climora-bench --climora PATH --bare PATH [--heap-count PATH] [--launcher PATH]\n"
    "                     [--com N] [--rounds N] [--warmup N] [--samples FILE] [--realtime]\n"
    "--realtime runs the benchmark and the programs it starts at a real-time priority\n"
    "below the simulator's, so that other work on the machine does not delay them.\n"
    "Run it inside the simulator's runner, which serves the sensor as COMN:\n"
    "  climora-sim --realtime --com 3 -- climora-bench --climora build/climora \\\n"
    "      --bare build/bench/climora-bench-bare --com 3\n";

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

bool ParseCommandLine(int argc, char** argv) {
    const struct option KOptions[] = {
        {"climora", required_argument, nullptr, 'c'},
        {"heap-count", required_argument, nullptr, 'H'},
        {"bare", required_argument, nullptr, 'b'},
        {"launcher", required_argument, nullptr, 'L'},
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
            gSettings.climora = optarg;
            break;
        case 'H':
            gSettings.heapCount = optarg;
            break;
        case 'b':
            gSettings.bare = optarg;
            break;
        case 'L':
            gSettings.launcher = optarg;
            break;
        case 'n':
            ok = ParseInt(optarg, 1, 9, &gSettings.com);
            break;
        case 'r':
            ok = ParseInt(optarg, 1, 1000000, &gSettings.rounds);
            break;
        case 'w':
            ok = ParseInt(optarg, 0, 1000000, &gSettings.warmup);
            break;
        case 's':
            gSettings.samplesPath = optarg;
            break;
        case 'R':
            gSettings.realtime = true;
            break;
        default:
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    return gSettings.climora && gSettings.bare && optind == argc;
}

} // namespace

int main(int argc, char** argv) {
    if (!ParseCommandLine(argc, argv)) {
        fputs(KUsage, stderr);
        return 2;
    }
    snprintf(gDevice, sizeof gDevice, "COM%d", gSettings.com);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (gSettings.realtime && !GoRealtime()) {
        return KExitFailed;
    }

    for (int round = 0; round < gSettings.warmup; ++round) {
        RunRound(round);
    }
    for (int m = 0; m < KMeasureCount; ++m) {
        gSamples[m].clear();
        gFailures[m] = 0;
        gFirstFailure[m].clear();
    }
    for (int round = 0; round < gSettings.rounds; ++round) {
        RunRound(round);
    }
    return Report();
}
