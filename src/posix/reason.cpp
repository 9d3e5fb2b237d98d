// The reason of the POSIX layer's latest failure, the Win32 way: an errno mapped to the Windows
// error code that means the same (KErrnoCodes), the errno kept for its system words; and where
// the latest CreateFileA's name led. Only CreateFileA and the failing calls write here.
#include "reason.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

struct ErrnoCode {
    const char* name; // the errno's name, for the reader; null closes the table
    int error;
    DWORD code;
};

// The closing row gives the code of every errno without a row of its own.
const ErrnoCode KErrnoCodes[] = {
    {"ENOTTY", ENOTTY, ERROR_INVALID_FUNCTION},
    {"ENOENT", ENOENT, ERROR_FILE_NOT_FOUND},
    {"ENXIO", ENXIO, ERROR_FILE_NOT_FOUND},
    {"ENODEV", ENODEV, ERROR_FILE_NOT_FOUND},
    {"ENOTDIR", ENOTDIR, ERROR_PATH_NOT_FOUND},
    {"ELOOP", ELOOP, ERROR_PATH_NOT_FOUND},
    {"ENAMETOOLONG", ENAMETOOLONG, ERROR_PATH_NOT_FOUND},
    {"EMFILE", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {"ENFILE", ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {"EACCES", EACCES, ERROR_ACCESS_DENIED},
    {"EPERM", EPERM, ERROR_ACCESS_DENIED},
    {"EROFS", EROFS, ERROR_ACCESS_DENIED},
    {"EBADF", EBADF, ERROR_INVALID_HANDLE},
    {"EIO", EIO, ERROR_GEN_FAILURE},
    {"EBUSY", EBUSY, ERROR_SHARING_VIOLATION},
    {"EWOULDBLOCK", EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {"EINVAL", EINVAL, ERROR_INVALID_PARAMETER},
    {"ETIMEDOUT", ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {nullptr, EIO, ERROR_GEN_FAILURE},
};

DWORD gLastError = 0;
int gLastErrno = 0;
PORT_ROUTE gRoute = {PORT_ROUTE_NONE, "", ""};

// Copies text into a field of PORT_ROUTE, cut to fit.
void CopyCut(char* field, size_t capacity, const char* text) {
    snprintf(field, capacity, "%s", text);
}

} // namespace

BOOL FailWith(int error) {
    const ErrnoCode* row = KErrnoCodes;
    while (row->name && row->error != error) {
        ++row;
    }
    gLastError = row->code;
    gLastErrno = error;
    return 0;
}

HANDLE FailOpenWith(int error) {
    FailWith(error);
    return INVALID_HANDLE_VALUE;
}

DWORD GetLastError() {
    return gLastError;
}

void SetLastError(DWORD code) {
    gLastError = code;
    gLastErrno = 0;
    for (const ErrnoCode* row = KErrnoCodes; row->name; ++row) {
        if (row->code == code) {
            gLastErrno = row->error;
            break;
        }
    }
}

DWORD GetLastErrorText(char* text, DWORD capacity) {
    if (!text || capacity == 0) {
        return 0;
    }
    int length = gLastErrno ? snprintf(text, capacity, "%s", strerror(gLastErrno))
                            : snprintf(text, capacity, "error %u", (unsigned)gLastError);
    if (length < 0) {
        text[0] = '\0';
        return 0;
    }
    return (DWORD)length < capacity ? (DWORD)length : capacity - 1;
}

void RecordRoute(PortSource source, const char* path) {
    gRoute.kind = source == KPortLink   ? PORT_ROUTE_LINK
                  : source == KPortNode ? PORT_ROUTE_NODE
                                        : PORT_ROUTE_NONE;
    CopyCut(gRoute.path, sizeof gRoute.path, gRoute.kind == PORT_ROUTE_NONE ? "" : path);
    gRoute.target[0] = '\0';
    if (gRoute.kind == PORT_ROUTE_LINK) {
        int saved = errno;
        ssize_t n = readlink(path, gRoute.target, sizeof gRoute.target - 1);
        gRoute.target[n > 0 ? n : 0] = '\0';
        errno = saved;
    }
}

void GetPortRoute(PORT_ROUTE* route) {
    if (route) {
        *route = gRoute;
    }
}
