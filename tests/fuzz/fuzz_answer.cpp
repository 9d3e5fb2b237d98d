// Fuzz target: any bytes as the sensor's answer, through the exchange and the printing.
//
// Input: one control byte (bit 0: verbose, bit 1: read both quantities), then the answer to the
// temperature command, of any length and content (NULs included); the humidity command, when
// sent, is answered with 48.25. Whatever the answer, the run must print either one reading with
// two decimals (and go on to the humidity) or the failure line and nothing after it, with the
// matching status, and a reading must be the number that the answer's first 127 bytes begin with.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "front_end_harness.h"

namespace {

// "-12.34": an optional minus, digits, a point and two digits.
bool IsTwoDecimalNumber(const std::string& line) {
    size_t at = line.size() > 0 && line[0] == '-' ? 1 : 0;
    size_t point = line.find('.');
    if (point == std::string::npos || point == at || line.size() != point + 3) {
        return false;
    }
    for (size_t i = at; i < line.size(); ++i) {
        if (i != point && (line[i] < '0' || line[i] > '9')) {
            return false;
        }
    }
    return true;
}

// The answer as the program may see it: its first 127 bytes, up to a zero byte.
std::string Visible(const std::string& answer) {
    std::string text = answer.substr(0, 127);
    return text.substr(0, text.find('\0'));
}

// Whether the text plainly begins with an ordinary decimal number of modest size, which must
// always be a reading.
bool PlainlyANumber(const std::string& text) {
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) {
        return false;
    }
    if (text[at] == '+' || text[at] == '-') {
        ++at;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
    }
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
        return false;
    }
    double value = strtod(text.c_str(), nullptr);
    return fabs(value) < 1e30;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CInputEnd inputEnd;
    if (size == 0) {
        return 0;
    }
    const bool verbose = data[0] & 1;
    const bool both = data[0] & 2;
    const std::string answer((const char*)data + 1, size - 1);

    gFrontEnd->Reset();
    fake::QueueReply(answer);
    fake::QueueReply("48.25\r\n");
    std::vector<std::string> args = {"climora", both ? "-a" : "-t", "-d", "COM3"};
    if (verbose) {
        args.insert(args.begin() + 1, "-v");
    }
    fuzz::RunResult run = gFrontEnd->Run(args);
    const std::string detail = "answer \"" + fuzz::Shown(answer) + "\" printed \"" +
                               fuzz::Shown(run.out) + "\" status " + std::to_string(run.status);

    const std::string start = verbose ? gFrontEnd->banner : "";
    FUZZ_CHECK(run.out.compare(0, start.size(), start) == 0, detail);
    FUZZ_CHECK(run.err.empty(), detail);
    const std::string lines = run.out.substr(start.size());
    const std::string first = lines.substr(0, lines.find('\n'));
    const std::string text = Visible(answer);

    if (IsTwoDecimalNumber(first)) {
        // A reading: it is the leading number of what was read, in single precision.
        char* end = nullptr;
        double sent = strtod(text.c_str(), &end);
        FUZZ_CHECK(end != text.c_str(), detail);
        double printed = strtod(first.c_str(), nullptr);
        FUZZ_CHECK(fabs(printed - sent) <= 0.005 + fabs(sent) * 1e-6, detail);
        FUZZ_CHECK(lines == first + (both ? "\n48.25\n" : "\n"), detail);
        FUZZ_CHECK(run.status == 0, detail);
        const std::vector<std::string> sentCommands =
            both ? std::vector<std::string>{"\n", "GT\n", "\n", "GH\n"}
                 : std::vector<std::string>{"\n", "GT\n"};
        FUZZ_CHECK(fuzz::Written() == sentCommands, detail);
    } else {
        // A failure: its line alone, the humidity never asked for.
        const char* failure = !verbose         ? "NaN"
                              : answer.empty() ? "ERROR: No response."
                                               : "ERROR: Invalid response.";
        FUZZ_CHECK(lines == std::string(failure) + "\n", detail);
        FUZZ_CHECK(run.status == 1, detail);
        FUZZ_CHECK(fuzz::Written() == std::vector<std::string>({"\n", "GT\n"}), detail);
        FUZZ_CHECK(!PlainlyANumber(text), detail);
    }
    return 0;
}
