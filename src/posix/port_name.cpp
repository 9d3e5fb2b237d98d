// The POSIX layer's name rule: which Windows port names denote which device path. The one place
// that turns a name into a path; CreateFileA opens nothing but what it gives.
#include "port.h"

#include <stdio.h>
#include <string.h>

bool PortPathFromName(const char* name, char* path, size_t capacity) {
    if (!name || !path) {
        return false;
    }
    if (strncmp(name, "\\\\.\\", 4) == 0) {
        name += 4;
    }
    if (strncmp(name, "COM", 3) != 0) {
        return false;
    }
    const char* digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') {
        return false;
    }
    int number = digits[0] - '0';
    if (digits[1] != '\0') {
        if (digits[1] < '0' || digits[1] > '9' || digits[2] != '\0') {
            return false;
        }
        number = number * 10 + (digits[1] - '0');
    }
    int length = snprintf(path, capacity, "/dev/ttyS%d", number - 1);
    return length > 0 && (size_t)length < capacity;
}
