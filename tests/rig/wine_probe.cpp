// The Win32 serial calls behind climora's port, under Wine in the rig's guest (guest_wine.py), one
// command per line of standard input and one answer line each, so that the test can look at the
// driver from the Linux side between the steps:
//   open SLOT DEVICE      CSerial::Open(DEVICE, "115200 N81")  -> ok | fail MESSAGE ERROR
//   modem SLOT            GetCommModemStatus                   -> ok 0xBITS | fail ERROR
//   escape SLOT FUNCTION  EscapeCommFunction, FUNCTION one of SETDTR CLRDTR SETRTS CLRRTS
//                                                              -> ok | fail ERROR
//   close SLOT            CSerial::Close                       -> ok | fail
// SLOT is a or b (two ports may be open at once); ERROR is GetLastError's number. An unknown
// command answers "usage". The program ends at the end of its input.
#include <stdio.h>
#include <string.h>

#include "serial.h"

namespace {

struct FunctionRow {
    const char* name;
    DWORD code;
};

const FunctionRow KFunctions[] = {
    {"SETDTR", SETDTR}, {"CLRDTR", CLRDTR}, {"SETRTS", SETRTS}, {"CLRRTS", CLRRTS}, {nullptr, 0},
};

CSerial gPorts[2];

const FunctionRow* FunctionNamed(const char* name) {
    for (const FunctionRow* row = KFunctions; row->name; ++row) {
        if (strcmp(row->name, name) == 0) {
            return row;
        }
    }
    return nullptr;
}

void Answer(bool done, const char* detail) {
    if (done) {
        printf("ok%s%s\n", *detail ? " " : "", detail);
    } else {
        printf("fail %s%s%lu\n", detail, *detail ? " " : "", (unsigned long)GetLastError());
    }
}

// Carries out one command line; false for one it does not know.
bool Obey(const char* verb, CSerial& port, const char* argument) {
    char detail[64] = "";
    if (strcmp(verb, "open") == 0 && *argument) {
        SetLastError(0);
        bool opened = port.Open(argument, "115200 N81") == 0;
        Answer(opened, opened ? "" : port.errorMsg);
    } else if (strcmp(verb, "modem") == 0) {
        DWORD status = 0;
        bool read = GetCommModemStatus(port.handle, &status) != 0;
        snprintf(detail, sizeof detail, "0x%lx", (unsigned long)status);
        Answer(read, read ? detail : "");
    } else if (strcmp(verb, "escape") == 0 && FunctionNamed(argument)) {
        Answer(EscapeCommFunction(port.handle, FunctionNamed(argument)->code) != 0, "");
    } else if (strcmp(verb, "close") == 0) {
        printf("%s\n", port.Close() > 0 ? "ok" : "fail");
    } else {
        return false;
    }
    return true;
}

} // namespace

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char verb[16] = "";
        char slot[4] = "";
        char argument[128] = "";
        int words = sscanf(line, "%15s %3s %127s", verb, slot, argument);
        bool known = words >= 2 && (strcmp(slot, "a") == 0 || strcmp(slot, "b") == 0) &&
                     Obey(verb, gPorts[slot[0] - 'a'], argument);
        if (!known) {
            printf("usage\n");
        }
    }
    return 0;
}
