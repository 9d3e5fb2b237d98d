/*
 * Helpers for the fuzz targets: a duplicate of the starting standard error that both sanitizer
 * reports and Fail write to, a reference version of the port-naming rule, a check of the two
 * allowed port-name shapes, and escaping of bytes for failure messages.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

namespace fuzz {

namespace {

// Stays 2 when KeepRealStderr was never called or dup failed, so Fail still has somewhere to
// write.
int gRealStderr = 2;

} // namespace

void KeepRealStderr() {
    gRealStderr = dup(2);
    if (gRealStderr < 0) {
        gRealStderr = 2;
    }
    __sanitizer_set_report_fd((void*)(intptr_t)gRealStderr);
}

void Fail(const char* what, const std::string& detail) {
    dprintf(gRealStderr, "fuzz check failed: %s\n  %s\n", what, detail.c_str());
    abort();
}

std::string ExpectedPortName(const std::string& device) {
    // The text ends at its first zero byte, as a C string does.
    const char* text = device.c_str();
    const char* com = strstr(text, "COM");
    long number = 1;
    if (com) {
        const char* at = com + 3;
        while (*at == ' ' || (*at >= '\t' && *at <= '\r')) {
            ++at;
        }
        bool negative = *at == '-';
        if (*at == '-' || *at == '+') {
            ++at;
        }
        // Saturates: any number above 99 gives COM1 just as 100 does.
        number = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            number = number * 10 + (*at - '0');
            // The clamp also keeps long from overflowing: "COM99999999999999999999" stops at 1000
            // and gives COM1.
            if (number > 1000) {
                number = 1000;
            }
        }
        if (negative) {
            number = -number;
        }
    }
    // For example, "COM12" gives \\.\COM12, while "COM0" or "COM-3" falls through to COM1.
    if (number >= 10 && number <= 99) {
        return "\\\\.\\COM" + std::to_string(number);
    }
    return "COM" + std::to_string(number >= 1 && number <= 9 ? number : 1);
}

bool IsPortNameForm(const std::string& name) {
    auto digit = [](char c, char low) { return c >= low && c <= '9'; };
    if (name.size() == 4) {
        return name.compare(0, 3, "COM") == 0 && digit(name[3], '1');
    }
    // The first digit must be 1 to 9 and the second 0 to 9, so only 10 to 99 pass.
    return name.size() == 9 && name.compare(0, 7, "\\\\.\\COM") == 0 && digit(name[7], '1') &&
           digit(name[8], '0');
}

std::string Shown(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // The backslash is escaped too, so every \x in the output marks an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace fuzz
