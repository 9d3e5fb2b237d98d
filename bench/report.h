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

// The statistics of every measure and the ratios of end-to-end time to the protocol floor.
struct Figures {
    Stats stats[KMeasureCount];
    double bare;         // median of the bare process
    double ratioOne;     // climora -d COMn against one exchange
    double ratioBoth;    // climora -d COMn -a against two exchanges
    double ratioOneNet;  // the same less a bare process
    double ratioBothNet; // the same less a bare process
    double startupNet;   // start-up beyond a bare process
};

Figures Summarize(const Samples& samples);

struct Verdicts {
    bool ratio;   // -a end to end within KMaxRatioBoth of its floor
    bool startup; // rejected command line under KMaxStartupMs (median)
    bool silent;  // a read with no answer within KMaxSilentReadMs (90th percentile)
    bool heap;    // no heap allocation after main was entered
};

Verdicts Judge(const Figures& figures, const Footprint& footprint);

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
