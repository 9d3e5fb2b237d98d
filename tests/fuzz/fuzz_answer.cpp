// Fuzz target: any bytes as the sensor's answer, through the exchange and the printing.
//
// Input: one control byte (bit 0: verbose, bit 1: read both quantities), then the answer to the
// temperature command, of any length and content (NULs included); the humidity command, when
// sent, is answered with 48.25. Whatever the answer, the run must print either one reading with
// two decimals (and go on to the humidity) or the failure line and nothing after it, with the
// matching status. A reading must be the number of a whole line within the answer's first 127
// bytes (the one read): the first line that is not blank, ended by CR or LF, which begins with
// that number and holds no further digit. An answer whose first such line is not ended within
// those bytes is never a reading.
#include <ctype.h>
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

// The answer as the program may see it: its first 127 bytes, NULs included.
std::string Visible(const std::string& answer) {
    return answer.substr(0, 127);
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// The first line of the text that holds anything but blanks, without its line end; whole tells
// whether a line end follows it within the text.
std::string FirstLine(const std::string& text, bool* whole) {
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) {
        *whole = false;
        return "";
    }
    size_t end = at;
    while (end < text.size() && !IsLineEnd(text[end])) {
        ++end;
    }
    *whole = end < text.size();
    return text.substr(at, end - at);
}

// Whether the line is plainly a reading: an optional sign, digits with an optional fraction, a
// modest value, then at most blanks and a unit of letters or '%'.
bool PlainReading(const std::string& line) {
    size_t at = line.size() > 0 && (line[0] == '+' || line[0] == '-') ? 1 : 0;
    size_t digits = 0;
    while (at < line.size() && isdigit((unsigned char)line[at])) {
        ++at, ++digits;
    }
    if (at < line.size() && line[at] == '.') {
        ++at;
        while (at < line.size() && isdigit((unsigned char)line[at])) {
            ++at, ++digits;
        }
    }
    if (digits == 0 || digits > 20) {
        return false;
    }
    for (; at < line.size(); ++at) {
        if (!isalpha((unsigned char)line[at]) && line[at] != ' ' && line[at] != '%') {
            return false;
        }
    }
    return true;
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

    bool whole = false;
    const std::string line = FirstLine(text, &whole);
    if (IsTwoDecimalNumber(first)) {
        // A reading: the leading number of a whole line, in single precision, and no other digit
        // on that line (a comma, a second point or a NUL would cut the number short).
        FUZZ_CHECK(whole, detail);
        FUZZ_CHECK(line.find('\0') == std::string::npos, detail);
        char* end = nullptr;
        double sent = strtod(line.c_str(), &end);
        FUZZ_CHECK(end != line.c_str(), detail);
        FUZZ_CHECK(strpbrk(end, "0123456789.,") == nullptr, detail);
        double printed = strtod(first.c_str(), nullptr);
        FUZZ_CHECK(fabs(printed - sent) <= 0.005 + fabs(sent) * 1e-6, detail);
        FUZZ_CHECK(lines == first + (both ? "\n48.25\n" : "\n"), detail);
        FUZZ_CHECK(run.status == 0, detail);
        const std::vector<std::string> sentCommands =
            both ? std::vector<std::string>{"\n", "GT\n", "\n", "GH\n"}
                 : std::vector<std::string>{"\n", "GT\n"};
        FUZZ_CHECK(fuzz::Written() == sentCommands, detail);
    } else {
        // A failure: its line alone, the humidity never asked for. An answer whose first line
        // is not whole is cut or garbled; a plain number on a whole line must have been read.
        FUZZ_CHECK(run.status == 1, detail);
        FUZZ_CHECK(fuzz::Written() == std::vector<std::string>({"\n", "GT\n"}), detail);
        FUZZ_CHECK(!(whole && PlainReading(line)), detail);
        if (!verbose) {
            FUZZ_CHECK(lines == "NaN\n", detail);
        } else if (answer.empty()) {
            FUZZ_CHECK(lines == "ERROR: No response.\n", detail);
        } else if (!whole && (line.empty() || PlainReading(line))) {
            FUZZ_CHECK(lines == "ERROR: Incomplete response.\n", detail);
        } else {
            FUZZ_CHECK(lines == "ERROR: Invalid response.\n" ||
                           lines == "ERROR: Incomplete response.\n",
                       detail);
        }
    }
    return 0;
}
