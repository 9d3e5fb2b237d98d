// port_reason.h on Windows: the system's own words for GetLastError (FormatMessage), and a port
// route that tells nothing, since Windows resolves a COM name itself. Compiled for Windows only.
#include "comm.h"

#include <stdio.h>
#include <string.h>

DWORD GetLastErrorText(char* text, DWORD capacity) {
    if (!text || capacity == 0) {
        return 0;
    }
    DWORD code = GetLastError();
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, capacity, nullptr);
    if (length == 0 || length >= capacity) {
        int n = snprintf(text, capacity, "error %lu", (unsigned long)code);
        length = n < 0 ? 0 : (DWORD)n < capacity ? (DWORD)n : capacity - 1;
    }
    // The message ends with a full stop and a line end: the caller's line goes on after it.
    while (length > 0 && strchr(" \t\r\n.", text[length - 1])) {
        text[--length] = '\0';
    }
    return length;
}

void GetPortRoute(PORT_ROUTE* route) {
    if (route) {
        memset(route, 0, sizeof *route);
        route->kind = PORT_ROUTE_SYSTEM;
    }
}
