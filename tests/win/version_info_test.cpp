// Reads the version resource of an executable back the way Windows programs do (Explorer's
// Details tab among them): GetFileVersionInfoA, then VerQueryValueA for the fixed part and, under
// the first language and code page that the translation table lists, for the strings.
// Usage (under Wine): version_info_test EXE NAME=VALUE...
//   NAME is a string of the resource (FileVersion, ProductName, ...) or, for the numbers of the
//   fixed part, Fixed:FileVersion or Fixed:ProductVersion (as a.b.c.d).
// Prints what it found; exit status 0 when every value is as expected.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const char* const KFixedPrefix = "Fixed:";

std::string Dotted(DWORD high, DWORD low) {
    char text[64];
    snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(high),
             (unsigned long)LOWORD(high), (unsigned long)HIWORD(low), (unsigned long)LOWORD(low));
    return text;
}

// The value of NAME in the resource, or a text in brackets that says why there is none.
std::string Lookup(const std::vector<char>& block, const std::string& name) {
    void* data = nullptr;
    UINT size = 0;
    if (name.compare(0, strlen(KFixedPrefix), KFixedPrefix) == 0) {
        if (!VerQueryValueA(block.data(), "\\", &data, &size) || size < sizeof(VS_FIXEDFILEINFO)) {
            return "(no fixed part)";
        }
        const VS_FIXEDFILEINFO* fixed = (const VS_FIXEDFILEINFO*)data;
        if (fixed->dwSignature != 0xFEEF04BD) {
            return "(bad signature of the fixed part)";
        }
        std::string field = name.substr(strlen(KFixedPrefix));
        if (field == "FileVersion") {
            return Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        }
        if (field == "ProductVersion") {
            return Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
        }
        return "(unknown fixed field)";
    }
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &data, &size) || size < 4) {
        return "(no translation table)";
    }
    const WORD* translation = (const WORD*)data;
    char path[256];
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
             name.c_str());
    if (!VerQueryValueA(block.data(), path, &data, &size) || size == 0) {
        return "(missing)";
    }
    return std::string((const char*)data);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: version_info_test EXE NAME=VALUE...\n");
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        printf("FAIL: %s has no version resource (error %lu)\n", argv[1],
               (unsigned long)GetLastError());
        return 1;
    }
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(argv[1], 0, size, block.data())) {
        printf("FAIL: GetFileVersionInfoA failed (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        std::string expectation = argv[i];
        size_t equals = expectation.find('=');
        std::string name = expectation.substr(0, equals);
        std::string wanted = equals == std::string::npos ? "" : expectation.substr(equals + 1);
        std::string found = Lookup(block, name);
        bool same = found == wanted;
        printf("%s %s: \"%s\"%s\n", same ? "ok  " : "FAIL", name.c_str(), found.c_str(),
               same ? "" : (" expected \"" + wanted + "\"").c_str());
        failures += same ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
