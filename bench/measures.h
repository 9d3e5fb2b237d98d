// What one round of the benchmark times, and the samples the rounds collect.
#ifndef CLIMORA_BENCH_MEASURES_H
#define CLIMORA_BENCH_MEASURES_H

#include <string>
#include <vector>

enum Measure {
    KE2eTemperature,
    KE2eBoth,
    KOneShot,
    KOneShotGlibc,
    KE2eBothGlibc,
    KStartup,
    KBareProcess,
    KCheck,
    KWriter,
    KShell,
    KTimeout,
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

// In the order of the Measure values, closed by a null-named row.
extern const MeasureRow KMeasures[];

// What the simulator answers by default; every run and exchange is checked against it.
extern const char* const KTemperatureAnswer;
extern const char* const KHumidityAnswer;

// What the rounds run: the programs and the port the simulator serves.
struct Subjects {
    const char* climora = nullptr;
    const char* climoraGlibc = nullptr; // climora from the same sources against glibc
    const char* oneShot = nullptr;      // the least program for both readings
    const char* oneShotGlibc = nullptr; // the same against glibc
    const char* bare = nullptr;         // the program that does nothing
    const char* check = nullptr;        // the monitoring plugin check_climora
    const char* writer = nullptr;       // the node_exporter textfile writer climora-textfile
    const char* textfileDir = nullptr;  // where the writer writes
    char device[16] = "";               // COMn
    char portPath[24] = "";             // its device node, /dev/ttyS(n-1)
};

// The times of the measurements that succeeded, and the runs left out.
struct Samples {
    std::vector<double> ms[KMeasureCount];
    long failures[KMeasureCount] = {};
    std::string firstFailure[KMeasureCount];
};

// Runs every measurement once, in an order that rotates with round; appends to samples.
void RunRound(int round, const Subjects& subjects, Samples& samples);

#endif
