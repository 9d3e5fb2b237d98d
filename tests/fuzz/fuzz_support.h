// Helpers shared by climora's fuzz targets: a check that reports through the sanitizer's own
// channel, and the port name that the naming rule must give for a device text. (Output is
// captured by the front-end runner of tests/support; libFuzzer's own reports do not go through
// descriptor 2 when it runs with -close_fd_mask=2, so a crash during a capture still shows in
// full.)
#ifndef CLIMORA_FUZZ_SUPPORT_H
#define CLIMORA_FUZZ_SUPPORT_H

#include <stdint.h>

#include <string>

namespace fuzz {

// Reports a broken expectation on the real standard error (kept aside before any capture) and
// aborts, which libFuzzer records as a crash with the input that caused it.
[[noreturn]] void Fail(const char* what, const std::string& detail);
#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::fuzz::Fail(#condition, (detail));                                                    \
        }                                                                                          \
    } while (0)

// Sends sanitizer reports and Fail's messages to a copy of the standard error of the start, so
// that they are seen even while standard error is captured. Call once, before the front end is
// made (its runner captures descriptor 2).
void KeepRealStderr();

// The port name for a device text: "COM" then the number that follows the first "COM" (read
// like atoi: white space, one sign, digits), COMn for 1..9, \\.\COMn for 10..99, COM1 otherwise.
std::string ExpectedPortName(const std::string& device);

// Whether a name has the only two forms a port name may take: COM1..COM9 or \\.\COM10..\\.\COM99.
bool IsPortNameForm(const std::string& name);

// Text made printable for a failure message.
std::string Shown(const std::string& bytes);

} // namespace fuzz

#endif
