// The program's front end in a fuzz target, with the scripted fake in place of the port layer,
// and a way to run it as a fresh process would run: settings at their initial values, the option
// parser started anew, the port closed (ResetFrontEnd), output captured by the tests' one
// front-end runner (tests/support).
// Included by exactly one source file of a target.
#ifndef CLIMORA_FRONT_END_HARNESS_H
#define CLIMORA_FRONT_END_HARNESS_H

#include <stdio.h>

#include <string>
#include <vector>

#include "fake_comm.h"
#include "front_end.h"
#include "front_end_runner.h"
#include "fuzz_support.h"

namespace fuzz {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class CFrontEnd {
  public:
    // The runner makes stdout unbuffered, as the program does itself; doing it first keeps every
    // run alike.
    CFrontEnd() {
        Reset();
        rejected = Run({"climora", "--help"}).out;
        banner = rejected.substr(0, rejected.find('\n') + 1);
    }

    // Closes the port left open by the last run and empties the fake; call before scripting it.
    void Reset() {
        ResetFrontEnd();
        fake::Reset();
    }

    // Releases what the last input left behind (the port, the fake's records, the arguments),
    // so that each input frees what it allocates: libFuzzer then needs no leak scan per input.
    void Finish() {
        Reset();
        runner.ForgetArguments();
    }

    // args holds the whole vector, program name first. The fake is left as the caller set it.
    RunResult Run(const std::vector<std::string>& args) {
        ResetFrontEnd(); // the port is closed already: the fake sees no call
        support::FrontEndRun run = runner.Run(args);
        return {run.status, run.out, run.err};
    }

    // Whether the device that the option loop kept points into the argument strings of the last
    // run: it must be the parser's argument, not a copy.
    bool DeviceInArguments() const { return runner.DeviceInArguments(); }

    std::string rejected; // banner line and usage text
    std::string banner;   // the banner line alone

  private:
    support::CFrontEndRunner runner;
};

// The bytes handed to WriteFile, in order.
inline std::vector<std::string> Written() {
    std::vector<std::string> sent;
    for (const fake::Call& call : fake::CallsOf("WriteFile")) {
        sent.push_back(call.text);
    }
    return sent;
}

} // namespace fuzz

// The target's one front end, made before the first input.
fuzz::CFrontEnd* gFrontEnd;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::KeepRealStderr();
    gFrontEnd = new fuzz::CFrontEnd;
    return 0;
}

// Declared first in every input: on any way out it releases what the input's run left behind.
struct CInputEnd {
    ~CInputEnd() { gFrontEnd->Finish(); }
};

#endif
