/*
 * Turns the collected samples into per-measure statistics, judges them against the fixed targets
 * and prints the report. Summarize sorts each measure's times and takes the minimum, the 10th,
 * 50th and 90th percentiles and the maximum. Judge compares ratios of medians, the silent read's
 * 90th percentile, peak memory, heap counts and climora's file size with the constants below.
 * PrintReport then shows the same figures Judge used, in a fixed order. A measure with no samples
 * keeps NAN statistics, so every target that depends on it is missed.
 */
#include "report.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Targets.
const double KMaxRatioOneShot = 1.03;    // climora -a against the one-shot program (medians)
const double KMaxRatioStartup = 1.20;    // rejected command line against the do-nothing program
const double KMaxPeakOverBareKib = 64;   // peak memory beyond the do-nothing program (medians)
const long KMaxBinaryBytes = 128 * 1024; // climora's file, as built
const double KMaxSilentReadMs = 1.50;    // a read with no answer (90th percentile)
const double KMaxRatioMonitoring = 1.50; // check_climora and climora-textfile against climora -a

// Percentile p (0..100) of sorted values, by linear interpolation between ranks.
double Percentile(const std::vector<double>& sorted, double p) {
    // Needs at least one value, because size() - 1 wraps on an empty vector; StatsOf guards that.
    // Example: with 5 sorted values and p = 90, the rank is 0.9 * 4 = 3.6, so the result is
    // values[3] + 0.6 * (values[4] - values[3]).
    double rank = p / 100.0 * (double)(sorted.size() - 1);
    size_t below = (size_t)rank;
    // When the rank falls on the last index (p = 100, or a single value), above stays at below and
    // the fraction is zero, so nothing past the end is read.
    size_t above = below + 1 < sorted.size() ? below + 1 : below;
    double fraction = rank - (double)below;
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// A ratio row is the median of over divided by the median of under; KRatios closes with a
// null-named row.
struct RatioRow {
    const char* name;
    Measure over;
    Measure under;
};

// The ratios of medians the report shows, the targets' first.
const RatioRow KRatios[] = {
    {"climora -d COMn -a / one-shot -a", KE2eBoth, KOneShot},
    {"start-up / bare process", KStartup, KBareProcess},
    {"climora -d COMn / floor, one", KE2eTemperature, KFloorOne},
    {"climora -d COMn -a / floor, both", KE2eBoth, KFloorBoth},
    {"one-shot -a / floor, both", KOneShot, KFloorBoth},
    {"e2e -a, glibc / climora -d COMn -a", KE2eBothGlibc, KE2eBoth},
    {"one-shot -a, glibc / one-shot -a", KOneShotGlibc, KOneShot},
    {"check_climora / climora -d COMn -a", KCheck, KE2eBoth},
    {"climora-textfile / climora -d COMn -a", KWriter, KE2eBoth},
    {nullptr, KMeasureCount, KMeasureCount},
};

void PrintRatios(const RunDescription& run, const Figures& f) {
    printf("climora reading benchmark: %d rounds after %d warm-up rounds, interleaved, %s\n\n",
           run.rounds, run.warmup, run.realtime ? "real-time priority" : "normal priority");
    printf("Ratios of medians (COMn is COM%d)\n", run.com);
    for (const RatioRow* row = KRatios; row->name; ++row) {
        // The figure in parentheses is the difference of the two medians in milliseconds, next to
        // their ratio; either prints nan when a measure has no samples.
        printf("  %-40s %6.3f   (%+.3f ms)\n", row->name, MedianRatio(f, row->over, row->under),
               f.stats[row->over].median - f.stats[row->under].median);
    }
}

void PrintTimes(const Figures& f) {
    printf("\nTimes in ms\n");
    printf("  %-20s %6s %8s %8s %8s %8s %8s\n", "measure", "n", "median", "p10", "p90", "min",
           "max");
    for (int m = 0; m < KMeasureCount; ++m) {
        const Stats& s = f.stats[m];
        printf("  %-20s %6zu %8.3f %8.3f %8.3f %8.3f %8.3f\n", KMeasures[m].name, s.count, s.median,
               s.p10, s.p90, s.min, s.max);
    }
    printf("\n");
    // This loop stops at KMeasures' null-named closing row, while the one above counts to
    // KMeasureCount; both depend on the table following the Measure order.
    for (int m = 0; KMeasures[m].name; ++m) {
        printf("  %-20s %s\n", KMeasures[m].name, KMeasures[m].what);
    }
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

void PrintFootprint(const Footprint& footprint) {
    printf("\nPeak memory (VmHWM of the program's own address space at its exit, through the "
           "launcher)\n");
    for (const PeakMemory& peak : footprint.peaks) {
        // The flag is checked for each row, so every peak is still listed by name when the
        // launcher was missing.
        if (!footprint.peakMeasured) {
            printf("  %-20s not measured (no launcher)\n", peak.what);
            continue;
        }
        Stats stats = StatsOf(peak.kib);
        printf("  %-20s median %5.0f KiB, max %5.0f KiB (%zu runs)\n", peak.what, stats.median,
               stats.max, stats.count);
    }
    printf("\nHeap allocations (climora built with counting wrappers; all of the process when it\n"
           "is linked statically, else only those called from its own objects)\n");
    PrintHeapCount("-d COMn -a", footprint.heapBoth);
    PrintHeapCount("rejected command line", footprint.heapRejected);
}

void PrintFailures(const Samples& samples) {
    bool failed = false;
    for (int m = 0; m < KMeasureCount; ++m) {
        if (samples.failures[m] > 0) {
            // Each line starts with its own newline; the single trailing newline is added once
            // after the loop.
            printf("\n%s: %ld failed run(s) left out; first: %s", KMeasures[m].name,
                   samples.failures[m], samples.firstFailure[m].c_str());
            failed = true;
        }
    }
    if (failed) {
        printf("\n");
    }
}

void PrintTarget(const char* what, const char* figure, bool met) {
    printf("  %-46s %14s   %s\n", what, figure, Verdict(met));
}

void PrintTargets(const Figures& f, const Footprint& footprint, const Verdicts& v) {
    char what[80];
    char figure[32];
    printf("\nTargets\n");
    snprintf(what, sizeof what, "-a / one-shot -a <= %.2f (medians)", KMaxRatioOneShot);
    snprintf(figure, sizeof figure, "%.3f", MedianRatio(f, KE2eBoth, KOneShot));
    PrintTarget(what, figure, v.oneShot);
    snprintf(what, sizeof what, "start-up / bare process <= %.2f (medians)", KMaxRatioStartup);
    snprintf(figure, sizeof figure, "%.3f", MedianRatio(f, KStartup, KBareProcess));
    PrintTarget(what, figure, v.startup);
    snprintf(what, sizeof what, "peak memory - bare process <= %.0f KiB", KMaxPeakOverBareKib);
    snprintf(figure, sizeof figure, "%+.0f KiB", PeakOverBareKib(footprint));
    PrintTarget(what, figure, v.memory);
    // The figure adds both runs' allocation counts; Judge also requires both counts to be valid
    // before calling the target met.
    snprintf(figure, sizeof figure, "%ld",
             footprint.heapBoth.allocations + footprint.heapRejected.allocations);
    PrintTarget("heap allocations in the whole process = 0", figure, v.heap);
    snprintf(what, sizeof what, "climora's file < %ld bytes", KMaxBinaryBytes);
    snprintf(figure, sizeof figure, "%ld bytes", footprint.climoraBytes);
    PrintTarget(what, figure, v.size);
    snprintf(what, sizeof what, "silent read p90 <= %.2f ms", KMaxSilentReadMs);
    snprintf(figure, sizeof figure, "%.3f ms", f.stats[KSilentRead].p90);
    PrintTarget(what, figure, v.silent);
    snprintf(what, sizeof what, "check_climora / -a <= %.2f (medians)", KMaxRatioMonitoring);
    snprintf(figure, sizeof figure, "%.3f", MedianRatio(f, KCheck, KE2eBoth));
    PrintTarget(what, figure, v.check);
    snprintf(what, sizeof what, "climora-textfile / -a <= %.2f (medians)", KMaxRatioMonitoring);
    snprintf(figure, sizeof figure, "%.3f", MedianRatio(f, KWriter, KE2eBoth));
    PrintTarget(what, figure, v.writer);
}

} // namespace

// values is taken by value, so the sort here leaves the caller's samples in their recorded order
// for WriteSamples.
Stats StatsOf(std::vector<double> values) {
    Stats stats;
    stats.count = values.size();
    // An empty measure returns count 0 with every other field left at NAN.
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

Figures Summarize(const Samples& samples) {
    Figures f;
    for (int m = 0; m < KMeasureCount; ++m) {
        f.stats[m] = StatsOf(samples.ms[m]);
    }
    return f;
}

double MedianRatio(const Figures& f, Measure over, Measure under) {
    // NAN when either measure has no samples; since every comparison with NAN is false, the target
    // using it is missed.
    return f.stats[over].median / f.stats[under].median;
}

double PeakOverBareKib(const Footprint& footprint) {
    if (!footprint.peakMeasured) {
        return NAN;
    }
    // Example: medians of 900 KiB for -a, 880 KiB for the rejected line and 850 KiB for the bare
    // program give 900 - 850 = 50 KiB, within the 64 KiB target.
    double both = StatsOf(footprint.peaks[KPeakBoth].kib).median;
    double rejected = StatsOf(footprint.peaks[KPeakRejected].kib).median;
    return std::max(both, rejected) - StatsOf(footprint.peaks[KPeakBare].kib).median;
}

Verdicts Judge(const Figures& f, const Footprint& footprint) {
    const HeapCount& both = footprint.heapBoth;
    const HeapCount& rejected = footprint.heapRejected;
    Verdicts v;
    v.oneShot = MedianRatio(f, KE2eBoth, KOneShot) <= KMaxRatioOneShot;
    v.startup = MedianRatio(f, KStartup, KBareProcess) <= KMaxRatioStartup;
    v.memory = PeakOverBareKib(footprint) <= KMaxPeakOverBareKib; // false for NAN
    v.heap = both.valid && rejected.valid && both.allocations == 0 && rejected.allocations == 0;
    // A negative byte count fails this target together with an oversized file.
    v.size = footprint.climoraBytes >= 0 && footprint.climoraBytes < KMaxBinaryBytes;
    // With no silent-read samples the p90 is NAN and this comparison is false.
    v.silent = f.stats[KSilentRead].p90 <= KMaxSilentReadMs;
    v.check = MedianRatio(f, KCheck, KE2eBoth) <= KMaxRatioMonitoring;
    v.writer = MedianRatio(f, KWriter, KE2eBoth) <= KMaxRatioMonitoring;
    return v;
}

bool AllMet(const Verdicts& v) {
    return v.oneShot && v.startup && v.memory && v.heap && v.size && v.silent && v.check &&
           v.writer;
}

void PrintReport(const RunDescription& run, const Figures& figures, const Footprint& footprint,
                 const Samples& samples, const Verdicts& verdicts) {
    // The report's sections appear in this order: ratios, times, memory, failures, then targets.
    PrintRatios(run, figures);
    PrintTimes(figures);
    PrintFootprint(footprint);
    PrintFailures(samples);
    PrintTargets(figures, footprint, verdicts);
}

void WriteSamples(const char* path, const Samples& samples) {
    FILE* file = fopen(path, "w");
    // An unwritable path is only reported on standard error; nothing is returned, so the rest of
    // the run continues unaffected.
    if (!file) {
        fprintf(stderr, "climora-bench: cannot write %s\n", path);
        return;
    }
    fprintf(file, "measure,index,ms\n");
    for (int m = 0; m < KMeasureCount; ++m) {
        for (size_t i = 0; i < samples.ms[m].size(); ++i) {
            // The index is the sample's position within its own measure, starting again at 0 for
            // each one, and so in the order the successful runs were appended.
            fprintf(file, "%s,%zu,%.6f\n", KMeasures[m].name, i, samples.ms[m][i]);
        }
    }
    fclose(file);
}
