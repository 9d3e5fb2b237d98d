// The measurements of a round (bench_driver.cpp runs the rounds):
//   - climora -d COMn and climora -d COMn -a as whole processes (posix_spawn to waitpid);
//   - the one-shot program (oneshot.c), linked as climora is and against glibc, and climora
//     built against glibc: the same two readings, for comparison;
//   - climora with a rejected command line (no device): the cost of starting and ending;
//   - a program that does nothing, linked as climora is: what any such process costs here;
//   - the monitoring package's scripts around climora -a: the plugin check_climora and the
//     node_exporter textfile writer climora-textfile, each a reading as its engine gets it;
//     and what they add to climora's process: the shell that runs them and coreutils' timeout;
//   - climora's own exchanges (SensorExchange) in this already running process, through CSerial
//     and the POSIX layer: the protocol floor;
//   - a read that gets no answer, against its nominal 1 ms;
//   - the port's Open (naming, locking, configuring), its Close and a bare Sleep(1), to explain
//     the rest.
#include "measures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "comm.h"
#include "process.h"
#include "sensor.h"
#include "serial.h"

const char* const KTemperatureAnswer = "23.45";
const char* const KHumidityAnswer = "41.20";

// In the order of the Measure values.
const MeasureRow KMeasures[] = {
    {"e2e -d COMn", "climora, temperature, whole process"},
    {"e2e -d COMn -a", "climora, both, whole process"},
    {"one-shot -a", "the least program for both readings, linked as climora"},
    {"one-shot -a, glibc", "the same against glibc, static PIE"},
    {"e2e -a, glibc", "climora from the same sources against glibc, static PIE"},
    {"start-up", "climora, rejected command line"},
    {"bare process", "a program that does nothing, linked as climora"},
    {"check_climora", "the monitoring plugin, no ranges: climora -v -a under timeout"},
    {"climora-textfile", "the textfile writer: climora -a under timeout, file renamed"},
    {"sh -c :", "the shell that runs both scripts (/bin/sh), doing nothing"},
    {"timeout bare", "coreutils' timeout running the do-nothing program"},
    {"floor, one", "one exchange in a running process"},
    {"floor, both", "two exchanges in a running process"},
    {"silent read", "ReadFile {1,0,1,0,0}, no answer"},
    {"Open", "CSerial::Open \"115200 N81\""},
    {"Close", "CSerial::Close, as at climora's exit"},
    {"Sleep(1)", "the protocol's pause alone"},
    {nullptr, nullptr},
};

namespace {

// How much of a program's output must match.
enum OutputMatch { KWholeOutput, KOutputPrefix };

void Fail(Samples& samples, Measure measure, const std::string& why) {
    if (samples.failures[measure]++ == 0) {
        samples.firstFailure[measure] = why;
    }
}

void RunProgram(Samples& samples, Measure measure, const char* program, const Arguments& arguments,
                const std::string& wantOut, int wantStatus, OutputMatch match) {
    ProcessRun run = RunProcess(program, arguments);
    if (!run.started) {
        Fail(samples, measure, std::string("cannot run ") + program);
        return;
    }
    bool outOk = match == KOutputPrefix ? run.out.compare(0, wantOut.size(), wantOut) == 0
                                        : run.out == wantOut;
    if (!outOk || run.status != wantStatus || !run.err.empty()) {
        char status[32];
        snprintf(status, sizeof status, "status %d", run.status);
        Fail(samples, measure,
             std::string(status) + ", stdout \"" + Shown(run.out) + "\", stderr \"" +
                 Shown(run.err) + "\"");
        return;
    }
    samples.ms[measure].push_back(run.ms);
}

// Whether an exchange read the sensor's value for this answer text.
bool Answered(ExchangeResult result, float reading, const char* want) {
    return result == KExchangeReading && reading == strtof(want, nullptr);
}

// Opens the port as climora does; the time it takes is a sample of its own.
bool OpenTimed(CSerial& port, const char* device, Samples& samples, Measure measure) {
    double start = NowMs();
    int opened = port.Open(device, "115200 N81");
    double end = NowMs();
    if (opened != 0) {
        Fail(samples, measure, std::string("Open: ") + (port.errorMsg ? port.errorMsg : "failed"));
        return false;
    }
    samples.ms[KOpen].push_back(end - start);
    return true;
}

// Closes the port as climora's exit does (purge, release); a sample of its own.
void CloseTimed(CSerial& port, Samples& samples) {
    double start = NowMs();
    port.Close();
    samples.ms[KClose].push_back(NowMs() - start);
}

// climora's exchanges on an open port, timed together: the floor of one or both quantities.
void MeasureFloor(const Subjects& subjects, Samples& samples, Measure measure) {
    CSerial port;
    if (!OpenTimed(port, subjects.device, samples, measure)) {
        return;
    }
    const bool both = measure == KFloorBoth;
    float temperature = 0;
    float humidity = 0;
    double start = NowMs();
    ExchangeResult first = SensorExchange(port, KTemperatureCommand, &temperature);
    ExchangeResult second = both && first == KExchangeReading
                                ? SensorExchange(port, KHumidityCommand, &humidity)
                                : KExchangeReading;
    double end = NowMs();
    CloseTimed(port, samples);
    if (!Answered(first, temperature, KTemperatureAnswer) ||
        (both && !Answered(second, humidity, KHumidityAnswer))) {
        char detail[96];
        snprintf(detail, sizeof detail, "results %d, %d, readings %.2f, %.2f", (int)first,
                 (int)second, (double)temperature, (double)humidity);
        Fail(samples, measure, detail);
        return;
    }
    samples.ms[measure].push_back(end - start);
}

// A read that nothing answers (the sensor is sent no command), then a bare Sleep(1).
void MeasureSilentRead(const Subjects& subjects, Samples& samples) {
    CSerial port;
    if (!OpenTimed(port, subjects.device, samples, KSilentRead)) {
        return;
    }
    port.Flush();
    unsigned char reply[128];
    double start = NowMs();
    int got = port.Read(reply, 127);
    double end = NowMs();
    CloseTimed(port, samples);
    if (got != 0) {
        Fail(samples, KSilentRead, got < 0 ? "Read failed" : "bytes arrived unasked");
    } else {
        samples.ms[KSilentRead].push_back(end - start);
    }
    start = NowMs();
    Sleep(1);
    samples.ms[KSleep].push_back(NowMs() - start);
}

void RunMeasure(Measure measure, const Subjects& subjects, Samples& samples) {
    const std::string one = std::string(KTemperatureAnswer) + "\n";
    const std::string both = one + KHumidityAnswer + "\n";
    const char* climora = subjects.climora;
    const char* device = subjects.device;
    switch (measure) {
    case KE2eTemperature:
        RunProgram(samples, measure, climora, {"-d", device}, one, 0, KWholeOutput);
        break;
    case KE2eBoth:
        RunProgram(samples, measure, climora, {"-d", device, "-a"}, both, 0, KWholeOutput);
        break;
    case KOneShot:
        RunProgram(samples, measure, subjects.oneShot, {subjects.portPath}, both, 0, KWholeOutput);
        break;
    case KOneShotGlibc:
        RunProgram(samples, measure, subjects.oneShotGlibc, {subjects.portPath}, both, 0,
                   KWholeOutput);
        break;
    case KE2eBothGlibc:
        RunProgram(samples, measure, subjects.climoraGlibc, {"-d", device, "-a"}, both, 0,
                   KWholeOutput);
        break;
    case KStartup:
        RunProgram(samples, measure, climora, {}, "climora ", 1, KOutputPrefix);
        break;
    case KBareProcess:
        RunProgram(samples, measure, subjects.bare, {}, "", 0, KWholeOutput);
        break;
    case KCheck:
        RunProgram(samples, measure, subjects.check, {"-d", device},
                   std::string("CLIMORA OK - temperature ") + KTemperatureAnswer + ", humidity " +
                       KHumidityAnswer + " | temperature=" + KTemperatureAnswer +
                       " humidity=" + KHumidityAnswer + "\n",
                   0, KWholeOutput);
        break;
    case KShell:
        RunProgram(samples, measure, "/bin/sh", {"-c", ":"}, "", 0, KWholeOutput);
        break;
    case KTimeout:
        RunProgram(samples, measure, "/usr/bin/timeout", {"10", subjects.bare}, "", 0,
                   KWholeOutput);
        break;
    case KWriter:
        // Status 0: both readings written (1: the failure, after a retry).
        RunProgram(samples, measure, subjects.writer, {device, subjects.textfileDir}, "", 0,
                   KWholeOutput);
        break;
    case KFloorOne:
    case KFloorBoth:
        MeasureFloor(subjects, samples, measure);
        break;
    case KSilentRead:
        MeasureSilentRead(subjects, samples);
        break;
    default:
        break;
    }
}

} // namespace

// A round runs the measurements up to KSilentRead; Open, Close and Sleep come along with the
// in-process ones. A rotation, and every other round reversed: each measurement runs after each
// other one.
void RunRound(int round, const Subjects& subjects, Samples& samples) {
    const int roundLength = KSilentRead + 1;
    for (int i = 0; i < roundLength; ++i) {
        int at = (round / 2 + i) % roundLength;
        RunMeasure((Measure)(round % 2 ? roundLength - 1 - at : at), subjects, samples);
    }
}
