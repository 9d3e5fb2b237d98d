/*
 * Runs the front end in this process. Run copies the arguments into storage and builds a
 * null-terminated argv of pointers into those copies. RunArgv captures stdout, and stderr on
 * request, around Go(), which it reaches through the globals gArgCnt and gArgList. It then records
 * the device that the option loop left in gDevice. storage outlives the run, so gDevice stays
 * readable until ForgetArguments.
 */
#include "front_end_runner.h"

#include <stdio.h>

#include "front_end.h"
#include "usage_text.h"

namespace support {

CFrontEndRunner::CFrontEndRunner() : out(1), err(2) {
    // Unbuffered stdout sends each printf straight to descriptor 1, so captured output keeps its
    // order.
    setvbuf(stdout, nullptr, _IONBF, 0);
}

FrontEndRun CFrontEndRunner::Run(const std::vector<std::string>& args, StderrUse stderrUse) {
    storage = args;
    argv.clear();
    for (std::string& arg : storage) {
        // &arg[0] gives a writable char*; these pointers stay valid until storage changes.
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    return RunArgv((int)storage.size(), argv.data(), stderrUse);
}

FrontEndRun CFrontEndRunner::RunArgv(int argc, char** args, StderrUse stderrUse) {
    const bool captureStderr = stderrUse == KCaptureStderr;
    FrontEndRun run;
    out.Start();
    if (captureStderr) {
        err.Start();
    }
    gArgCnt = argc;
    gArgList = args;
    run.status = Go();
    // Captures stop in reverse order of their start.
    if (captureStderr) {
        err.Stop();
    }
    out.Stop();
    run.out = out.Text();
    run.err = captureStderr ? err.Text() : "";
    run.hasDevice = gDevice != nullptr;
    run.device = gDevice ? gDevice : "";
    return run;
}

bool CFrontEndRunner::DeviceInArguments() const {
    for (const std::string& arg : storage) {
        // The inclusive end admits a pointer at the terminator: for "--device=" (9 bytes), gDevice
        // may be data()+9.
        if (gDevice >= arg.data() && gDevice <= arg.data() + arg.size()) {
            return true;
        }
    }
    return false;
}

void CFrontEndRunner::ForgetArguments() {
    // Swapping with empty vectors releases their memory, not just their contents.
    std::vector<std::string>().swap(storage);
    std::vector<char*>().swap(argv);
}

std::string UsageText(const std::string& program) {
    std::string usage = KUsageTemplate;
    const std::string placeholder = "{prog}";
    // Only the first "{prog}" is replaced.
    usage.replace(usage.find(placeholder), placeholder.size(), program);
    return "\n" + usage + "\n\n";
}

} // namespace support
