// Runs one command many times in one Wine session, so that a few hundred climora.exe runs do not
// each pay for starting Wine. After each run it writes the line "--- STATUS" to its standard
// output (which the runs share), then pauses.
//
//   repeat_runs.exe COUNT PAUSE_MS PROGRAM [ARGS...]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        fputs("Usage: repeat_runs.exe COUNT PAUSE_MS PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const int count = atoi(argv[1]);
    const DWORD pause = (DWORD)atoi(argv[2]);
    std::string line;
    for (int i = 3; i < argc; ++i) {
        // The tests' arguments hold no blanks or quotes; quoting keeps a path with blanks whole.
        line += std::string(i > 3 ? " " : "") + "\"" + argv[i] + "\"";
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (int run = 0; run < count; ++run) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        std::string mutableLine = line;
        if (!CreateProcessA(nullptr, &mutableLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process)) {
            fprintf(stderr, "repeat_runs: cannot start %s (error %lu)\n", argv[3],
                    (unsigned long)GetLastError());
            return 2;
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        printf("--- %lu\n", (unsigned long)status);
        if (pause > 0) {
            Sleep(pause);
        }
    }
    return 0;
}
