// What the benchmark learns from untimed runs after the timed rounds: the peak memory of a
// program (through the small launcher) and the heap allocations of the counting build of
// climora; and the size of climora's file.
#ifndef CLIMORA_BENCH_FOOTPRINT_H
#define CLIMORA_BENCH_FOOTPRINT_H

#include <string>
#include <vector>

#include "measures.h"
#include "process.h"

// The peak resident memory of program (VmHWM at its exit), in KiB, from each of a few runs
// through the launcher that succeeded; empty when none did.
std::vector<double> PeakRssKib(const char* launcher, const char* program,
                               const Arguments& arguments);

struct HeapCount {
    bool valid = false;
    long allocations = 0;
    long bytes = 0;
    long inMain = 0;     // from the entry of main to the end of the exit handlers
    std::string callers; // the calling functions, named, with repeats counted
};

// Runs the counting build of climora, which reports its allocations on standard error at exit,
// and names the callers with addr2line. Not valid when no count could be had (said on stderr).
HeapCount CountHeap(const char* heapCount, const Arguments& arguments);

struct PeakMemory {
    const char* what;
    std::vector<double> kib; // see PeakRssKib
};

enum PeakSubject { KPeakBoth, KPeakRejected, KPeakOneShot, KPeakBare, KPeakCount };

// All the untimed runs; programs not given (null) are not run.
struct Footprint {
    bool peakMeasured = false; // a launcher was given
    PeakMemory peaks[KPeakCount];
    HeapCount heapBoth;     // climora -d COMn -a
    HeapCount heapRejected; // climora with a rejected command line
    long climoraBytes = -1; // the size of climora's file as run, -1 when unknown
};

Footprint MeasureFootprint(const char* launcher, const char* heapCount, const Subjects& subjects);

#endif
