#include "report.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Targets.
const double KMaxRatioBoth = 1.10;    // climora -a against its floor (medians)
const double KMaxStartupMs = 0.40;    // rejected command line (median)
const double KMaxSilentReadMs = 1.50; // a read with no answer (90th percentile)

// Percentile p (0..100) of sorted values, by linear interpolation between ranks.
double Percentile(const std::vector<double>& sorted, double p) {
    double rank = p / 100.0 * (double)(sorted.size() - 1);
    size_t below = (size_t)rank;
    size_t above = below + 1 < sorted.size() ? below + 1 : below;
    double fraction = rank - (double)below;
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

void PrintRatios(const RunDescription& run, const Figures& f) {
    const Stats& e2eOne = f.stats[KE2eTemperature];
    const Stats& e2eBoth = f.stats[KE2eBoth];
    const Stats& floorOne = f.stats[KFloorOne];
    const Stats& floorBoth = f.stats[KFloorBoth];
    printf("climora reading benchmark: %d rounds after %d warm-up rounds, interleaved, %s\n\n",
           run.rounds, run.warmup, run.realtime ? "real-time priority" : "normal priority");
    printf("Ratios of end-to-end time to the protocol floor (medians)\n");
    printf("  climora -d COM%d      / floor, one  = %.3f   (%+.3f ms)\n", run.com, f.ratioOne,
           e2eOne.median - floorOne.median);
    printf("  climora -d COM%d -a   / floor, both = %.3f   (%+.3f ms)\n", run.com, f.ratioBoth,
           e2eBoth.median - floorBoth.median);
    printf("The same less what any process costs here (bare process, median %.3f ms)\n", f.bare);
    printf("  climora -d COM%d      / floor, one  = %.3f   (%+.3f ms)\n", run.com, f.ratioOneNet,
           e2eOne.median - f.bare - floorOne.median);
    printf("  climora -d COM%d -a   / floor, both = %.3f   (%+.3f ms)\n", run.com, f.ratioBothNet,
           e2eBoth.median - f.bare - floorBoth.median);
    printf("  start-up beyond a bare process   = %+.3f ms\n", f.startupNet);
}

void PrintTimes(const Figures& f) {
    printf("\nTimes in ms\n");
    printf("  %-16s %6s %8s %8s %8s %8s %8s\n", "measure", "n", "median", "p10", "p90", "min",
           "max");
    for (int m = 0; m < KMeasureCount; ++m) {
        const Stats& s = f.stats[m];
        printf("  %-16s %6zu %8.3f %8.3f %8.3f %8.3f %8.3f\n", KMeasures[m].name, s.count, s.median,
               s.p10, s.p90, s.min, s.max);
    }
    printf("\n");
    for (int m = 0; KMeasures[m].name; ++m) {
        printf("  %-16s %s\n", KMeasures[m].name, KMeasures[m].what);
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
    printf("\nPeak memory (max RSS from wait4, in a child of the small launcher)\n");
    for (const PeakMemory& peak : footprint.peaks) {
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
            printf("\n%s: %ld failed run(s) left out; first: %s", KMeasures[m].name,
                   samples.failures[m], samples.firstFailure[m].c_str());
            failed = true;
        }
    }
    if (failed) {
        printf("\n");
    }
}

void PrintTargets(const Figures& f, const Footprint& footprint, const Verdicts& v) {
    const Stats& startup = f.stats[KStartup];
    printf("\nTargets\n");
    printf("  -a end to end / floor <= %.2f            %6.3f      %s\n", KMaxRatioBoth, f.ratioBoth,
           Verdict(v.ratio));
    printf("    less a bare process                    %6.3f      %s\n", f.ratioBothNet,
           Verdict(f.ratioBothNet <= KMaxRatioBoth));
    printf("  start-up median < %.2f ms               %6.3f ms   %s\n", KMaxStartupMs,
           startup.median, Verdict(v.startup));
    printf("    less a bare process                    %6.3f ms   %s\n", f.startupNet,
           Verdict(f.startupNet < KMaxStartupMs));
    printf("  silent read p90 <= %.2f ms              %6.3f ms   %s\n", KMaxSilentReadMs,
           f.stats[KSilentRead].p90, Verdict(v.silent));
    printf("  heap allocations by climora's code = 0  %6ld      %s\n",
           footprint.heapBoth.inMain + footprint.heapRejected.inMain, Verdict(v.heap));
}

} // namespace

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

Figures Summarize(const Samples& samples) {
    Figures f;
    for (int m = 0; m < KMeasureCount; ++m) {
        f.stats[m] = StatsOf(samples.ms[m]);
    }
    double e2eOne = f.stats[KE2eTemperature].median;
    double e2eBoth = f.stats[KE2eBoth].median;
    double floorOne = f.stats[KFloorOne].median;
    double floorBoth = f.stats[KFloorBoth].median;
    f.bare = f.stats[KBareProcess].median;
    f.ratioOne = e2eOne / floorOne;
    f.ratioBoth = e2eBoth / floorBoth;
    f.ratioOneNet = (e2eOne - f.bare) / floorOne;
    f.ratioBothNet = (e2eBoth - f.bare) / floorBoth;
    f.startupNet = f.stats[KStartup].median - f.bare;
    return f;
}

Verdicts Judge(const Figures& f, const Footprint& footprint) {
    const HeapCount& both = footprint.heapBoth;
    const HeapCount& rejected = footprint.heapRejected;
    Verdicts v;
    v.ratio = f.ratioBoth <= KMaxRatioBoth;
    v.startup = f.stats[KStartup].median < KMaxStartupMs;
    v.silent = f.stats[KSilentRead].p90 <= KMaxSilentReadMs;
    v.heap = both.valid && rejected.valid && both.inMain == 0 && rejected.inMain == 0;
    return v;
}

void PrintReport(const RunDescription& run, const Figures& figures, const Footprint& footprint,
                 const Samples& samples, const Verdicts& verdicts) {
    PrintRatios(run, figures);
    PrintTimes(figures);
    PrintFootprint(footprint);
    PrintFailures(samples);
    PrintTargets(figures, footprint, verdicts);
}

void WriteSamples(const char* path, const Samples& samples) {
    FILE* file = fopen(path, "w");
    if (!file) {
        fprintf(stderr, "climora-bench: cannot write %s\n", path);
        return;
    }
    fprintf(file, "measure,index,ms\n");
    for (int m = 0; m < KMeasureCount; ++m) {
        for (size_t i = 0; i < samples.ms[m].size(); ++i) {
            fprintf(file, "%s,%zu,%.6f\n", KMeasures[m].name, i, samples.ms[m][i]);
        }
    }
    fclose(file);
}
