/*
 * Writes trace lines to standard output, each starting with "[DEBUG]" and ending in a newline; the
 * start and end hooks do nothing.
 */
#include "debug.h"

#include <stdarg.h>
#include <stdio.h>

void DebugInit() {}

void DebugExit() {}

void DebugHex2String(const unsigned char* data, int count) {
    printf("[DEBUG]");
    for (int i = 0; i < count; ++i) {
        // The cast hands %02X the unsigned int it expects, so byte 255 prints "FF ".
        printf("%02X ", static_cast<unsigned>(data[i]));
    }
    putchar('\n');
}

void DebugPrintf(const char* format, ...) {
    printf("[DEBUG]");
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
}
