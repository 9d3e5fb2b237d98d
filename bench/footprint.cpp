/*
 * Runs the untimed measurements that follow the timed rounds. PeakRssKib runs a program through
 * the launcher several times and parses the launcher's "peak-rss-kib=N" line from stderr.
 * CountHeap runs the counting build once, parses its totals, and turns the caller addresses after
 * them into grouped function names with addr2line. MeasureFootprint drives both for a fixed list
 * of subjects and adds the size of climora's file.
 */
#include "footprint.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace {

// Runs per program for peak memory; only runs that report a figure add a sample.
const int KPeakRuns = 21;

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
        // With -f, addr2line prints two lines per address (function, then file:line), so names are
        // at even line indices: "0x10 0x20" gives four lines, with names at 0 and 2.
        if (at % 2 == 0) { // function name; every second line is the source position
            line[strcspn(line, "\n")] = '\0';
            names.push_back(line);
        }
    }
    pclose(pipe);
    return names;
}

// "name" or "N x name", in the order of the first call, separated by commas.
std::string GroupedNames(const std::vector<std::string>& names) {
    // A linear search keeps first-seen order: {"Open", "Read", "Open"} gives "2 x Open, Read".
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
    std::string text;
    for (const auto& group : grouped) {
        text += text.empty() ? "" : ", ";
        text += group.second > 1 ? std::to_string(group.second) + " x " : "";
        text += group.first;
    }
    return text;
}

} // namespace

std::vector<double> PeakRssKib(const char* launcher, const char* program,
                               const Arguments& arguments) {
    // The launcher execs its first argument with the rest as that program's argv.
    Arguments launched = {program};
    launched.insert(launched.end(), arguments.begin(), arguments.end());
    std::vector<double> kib;
    for (int run = 0; run < KPeakRuns; ++run) {
        ProcessRun done = RunProcess(launcher, launched);
        const char* line = strstr(done.err.c_str(), "peak-rss-kib=");
        long value = -1;
        // Status 127 is the launcher's own failure exit, and -1 means VmHWM could not be read;
        // both are dropped.
        if (done.started && done.status != 127 && line &&
            sscanf(line, "peak-rss-kib=%ld", &value) == 1 && value >= 0) {
            kib.push_back((double)value);
        }
    }
    return kib;
}

HeapCount CountHeap(const char* heapCount, const Arguments& arguments) {
    HeapCount count;
    ProcessRun run = RunProcess(heapCount, arguments);
    const char* KPrefix = "heap-count: allocations=";
    const char* line = strstr(run.err.c_str(), KPrefix);
    int used = 0;
    // %n is not counted in sscanf's result, so three conversions mean success; used marks where
    // the caller addresses begin.
    if (!run.started || !line ||
        sscanf(line, "heap-count: allocations=%ld bytes=%ld in-main=%ld%n", &count.allocations,
               &count.bytes, &count.inMain, &used) != 3) {
        fprintf(stderr, "climora-bench: no count from %s (stderr \"%s\")\n", heapCount,
                Shown(run.err).c_str());
        return count;
    }
    count.valid = true;
    std::string addresses(line + used, strcspn(line + used, "\n"));
    count.callers = GroupedNames(FunctionNames(heapCount, addresses));
    return count;
}

Footprint MeasureFootprint(const char* launcher, const char* heapCount, const Subjects& subjects) {
    Footprint footprint;
    const Arguments both = {"-d", subjects.device, "-a"};
    struct {
        const char* what;
        const char* program;
        Arguments arguments;
    } const runs[KPeakCount] = {
        {"climora -d COMn -a", subjects.climora, both},
        {"climora, rejected", subjects.climora, {}},
        {"one-shot -a", subjects.oneShot, {subjects.portPath}},
        {"bare process", subjects.bare, {}},
    };
    // Without a launcher, each peak keeps only its label and an empty kib list.
    footprint.peakMeasured = launcher != nullptr;
    for (int peak = 0; peak < KPeakCount; ++peak) {
        footprint.peaks[peak].what = runs[peak].what;
        if (launcher) {
            footprint.peaks[peak].kib =
                PeakRssKib(launcher, runs[peak].program, runs[peak].arguments);
        }
    }
    if (heapCount) {
        footprint.heapBoth = CountHeap(heapCount, both);
        // No arguments makes climora reject its command line, as in the start-up measurement.
        footprint.heapRejected = CountHeap(heapCount, {});
    }
    struct stat file;
    // climoraBytes stays -1 when stat fails.
    if (stat(subjects.climora, &file) == 0) {
        footprint.climoraBytes = (long)file.st_size;
    }
    return footprint;
}
