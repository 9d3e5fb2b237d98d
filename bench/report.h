// The benchmark's report, made after all measuring is done: statistics of the samples, the
// targets judged, the printed report and the samples file.
#ifndef CLIMORA_BENCH_REPORT_H
#define CLIMORA_BENCH_REPORT_H

#include <math.h>
#include <stddef.h>

#include <vector>

#include "footprint.h"
#include "measures.h"

struct Stats {
    size_t count = 0;
    double min = NAN, p10 = NAN, median = NAN, p90 = NAN, max = NAN;
};

Stats StatsOf(std::vector<double> values);

// The statistics of every measure.
struct Figures {
    Stats stats[KMeasureCount];
};

Figures Summarize(const Samples& samples);

// The median of over divided by the median of under.
double MedianRatio(const Figures& figures, Measure over, Measure under);

// The peak memory of climora beyond the do-nothing program, in KiB (medians; the larger of its
// -a run and its rejected command line); NAN when not measured.
double PeakOverBareKib(const Footprint& footprint);

struct Verdicts {
    bool oneShot; // -a within KMaxRatioOneShot of the one-shot program (medians)
    bool startup; // rejected command line within KMaxRatioStartup of the do-nothing program
    bool memory;  // peak memory within KMaxPeakOverBareKib of the do-nothing program
    bool heap;    // no heap allocation in the whole process, -a and rejected
    bool size;    // climora's file under KMaxBinaryBytes
    bool silent;  // a read with no answer within KMaxSilentReadMs (90th percentile)
    bool check;   // check_climora within KMaxRatioMonitoring of climora -a (medians)
    bool writer;  // climora-textfile within KMaxRatioMonitoring of climora -a (medians)
};

Verdicts Judge(const Figures& figures, const Footprint& footprint);
bool AllMet(const Verdicts& verdicts);

// How the benchmark was run, for the report's head.
struct RunDescription {
    int rounds;
    int warmup;
    bool realtime;
    int com;
};

void PrintReport(const RunDescription& run, const Figures& figures, const Footprint& footprint,
                 const Samples& samples, const Verdicts& verdicts);

// One line per sample, "measure,index,ms", under a header line.
void WriteSamples(const char* path, const Samples& samples);

#endif
