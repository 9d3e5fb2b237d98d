// The program's front end run in this process as main runs it, against the layer the test links
// (the scripted fake): the argument vector kept alive for the run and after it (gDevice points
// into it), standard output captured, and standard error too unless a death test's child leaves
// it to the death test. The caller puts the run settings back first (ResetFrontEnd) where a run
// must start as a fresh process would. Used by the unit tests, the hardening tests and the fuzz
// targets alike.
#ifndef CLIMORA_TESTS_SUPPORT_FRONT_END_RUNNER_H
#define CLIMORA_TESTS_SUPPORT_FRONT_END_RUNNER_H

#include <string>
#include <vector>

#include "capture.h"

namespace support {

struct FrontEndRun {
    int status;
    std::string out;
    std::string err;
    bool hasDevice;     // the option loop kept a device
    std::string device; // what it kept in gDevice
};

enum StderrUse { KCaptureStderr, KLeaveStderr };

class CFrontEndRunner {
  public:
    // Makes stdout unbuffered, as main does first.
    CFrontEndRunner();

    // args holds the whole vector, program name first.
    FrontEndRun Run(const std::vector<std::string>& args, StderrUse stderrUse = KCaptureStderr);
    // The same with a vector of the caller's (argc may be 0 with argv[0] null).
    FrontEndRun RunArgv(int argc, char** argv, StderrUse stderrUse = KCaptureStderr);

    // Whether gDevice points into the argument strings of the last Run: the parser's argument
    // itself, not a copy.
    bool DeviceInArguments() const;
    // Forgets the last Run's argument strings (gDevice must not be read afterwards).
    void ForgetArguments();

  private:
    COutputCapture out;
    COutputCapture err;
    std::vector<std::string> storage;
    std::vector<char*> argv;
};

// The usage text as the program prints it after its banner line for this program file name:
// an empty line, the usage of tests/support/usage.txt, two empty lines.
std::string UsageText(const std::string& program);

} // namespace support

#endif
