// Fuzz target: any argument vector through the option loop and the measurement run.
//
// Input: the arguments after the program name, separated by zero bytes. The scripted sensor
// answers 21.5 to the first command and 48.25 to the second. Every command line must end in one
// of two ways: rejected (banner line and usage text, status 1, nothing opened or sent), or a run
// on the port that the naming rule gives for the device argument, upper-cased and cut to 63
// characters, with the readings of the quantities it asked for, in order, and status 0.
#include <stdint.h>
#include <string.h>

#include "front_end_harness.h"

namespace {

// Enough for any sensible command line; more only slows the search.
const size_t KMostArguments = 64;

// The device text as the run hands it to Open: at most 63 characters, a to z upper-cased.
std::string RunDevice(const char* device) {
    std::string text = std::string(device).substr(0, 63);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = (char)(c - 0x20);
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CInputEnd inputEnd;
    std::vector<std::string> args = {"climora"};
    const char* at = (const char*)data;
    const char* end = at + size;
    while (at < end && args.size() <= KMostArguments) {
        const char* stop = (const char*)memchr(at, '\0', (size_t)(end - at));
        stop = stop ? stop : end;
        args.emplace_back(at, stop);
        at = stop + 1;
    }

    gFrontEnd->Reset();
    fake::QueueReply("21.5\r\n");
    fake::QueueReply("48.25\r\n");
    std::string detail;
    for (size_t i = 1; i < args.size(); ++i) {
        detail += "[" + fuzz::Shown(args[i]) + "]";
    }
    fuzz::RunResult run = gFrontEnd->Run(args);
    detail += " printed \"" + fuzz::Shown(run.out) + "\" status " + std::to_string(run.status);

    const std::vector<fake::Call>& calls = fake::Calls();
    if (calls.empty()) {
        // Rejected: the same output for every reason; only the parser may add a diagnostic.
        FUZZ_CHECK(run.status == 1, detail);
        FUZZ_CHECK(run.out == gFrontEnd->rejected, detail);
        return 0;
    }

    // A run: the device is the parser's argument itself, and the port is the one it names.
    FUZZ_CHECK(gDevice != nullptr && gFrontEnd->DeviceInArguments(), detail);
    FUZZ_CHECK(calls[0].name == "CreateFileA", detail);
    const std::string port = calls[0].text;
    FUZZ_CHECK(port == fuzz::ExpectedPortName(RunDevice(gDevice)), detail + " port " + port);
    FUZZ_CHECK(fuzz::IsPortNameForm(port), detail + " port " + port);
    FUZZ_CHECK(fake::CallsOf("CreateFileA").size() == 1, detail);

    // The fake answers the exchanges in turn: the first gets 21.5, the second 48.25.
    const std::vector<std::string> sent = fuzz::Written();
    const std::string readings = sent.size() == 4 ? "21.50\n48.25\n" : "21.50\n";
    const bool allowed = sent == std::vector<std::string>{"\n", "GT\n"} ||
                         sent == std::vector<std::string>{"\n", "GH\n"} ||
                         sent == std::vector<std::string>{"\n", "GT\n", "\n", "GH\n"};
    FUZZ_CHECK(allowed, detail);
    FUZZ_CHECK(run.out == (gVerbose ? gFrontEnd->banner : "") + readings, detail);
    FUZZ_CHECK(run.status == 0, detail);
    FUZZ_CHECK(run.err.empty(), detail);
    return 0;
}
