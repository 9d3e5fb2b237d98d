#include "util.h"

#include <string.h>

const char* FileNameOnly(const char* path) {
    for (size_t i = strlen(path); i > 0; --i) {
        if (path[i] == '\\' || path[i] == '/') {
            return path + i + 1;
        }
    }
    return path;
}
