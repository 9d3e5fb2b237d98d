/*
 * Redirects standard output or standard error (fd 1 or 2) into a temporary file and reads back
 * what was written there. The constructor makes the file once. Start flushes the stdio stream,
 * keeps a duplicate of fd, empties the file and duplicates the file over fd. Stop flushes again
 * and duplicates the kept descriptor back. Text reads the file from offset 0. Any setup failure
 * ends the process through Broken instead of returning.
 */
#include "capture.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace support {

namespace {

[[noreturn]] void Broken(const char* what) {
    fprintf(stderr, "output capture: %s\n", what);
    abort();
}

#ifdef _WIN32
int MakeFile() {
    char dir[MAX_PATH];
    char path[MAX_PATH];
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "cap", 0, path)) {
        return -1;
    }
    // GetTempFileNameA with 0 creates the file, so it is opened by path; _O_TEMPORARY deletes it
    // when its last descriptor closes.
    return _open(path, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC);
}
bool Empty(int file) {
    return _chsize(file, 0) == 0 && _lseek(file, 0, SEEK_SET) == 0;
}
int Dup(int fd) {
    return _dup(fd);
}
int Dup2(int from, int to) {
    return _dup2(from, to);
}
void Close(int fd) {
    _close(fd);
}
long ReadAt(int file, char* chunk, unsigned size, long at) {
    // Without pread, seek then read; a failed seek gives -1, which ends Text's loop.
    if (_lseek(file, at, SEEK_SET) != at) {
        return -1;
    }
    return _read(file, chunk, size);
}
#else
int MakeFile() {
    // An anonymous in-memory file; MFD_CLOEXEC keeps it from surviving an exec.
    return memfd_create("climora-test-capture", MFD_CLOEXEC);
}
bool Empty(int file) {
    return ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0;
}
int Dup(int fd) {
    return dup(fd);
}
int Dup2(int from, int to) {
    return dup2(from, to);
}
void Close(int fd) {
    close(fd);
}
long ReadAt(int file, char* chunk, unsigned size, long at) {
    // pread leaves the file position alone, and fd shares that position after Dup2, so reading
    // does not move where later writes land.
    return (long)pread(file, chunk, size, at);
}
#endif

} // namespace

COutputCapture::COutputCapture(int fd) : fd(fd), saved(-1) {
    file = MakeFile();
    if (file < 0) {
        Broken("no temporary file");
    }
}

COutputCapture::~COutputCapture() {
    if (saved >= 0) {
        Stop();
    }
    Close(file);
}

void COutputCapture::Start() {
    // Flushing first sends output buffered before the capture to the real destination, not into
    // the file.
    fflush(fd == 1 ? stdout : stderr);
    saved = Dup(fd);
    // Empty truncates and rewinds, so Text returns only what this Start..Stop wrote.
    if (saved < 0 || !Empty(file) || Dup2(file, fd) < 0) {
        Broken("cannot redirect to the temporary file");
    }
}

void COutputCapture::Stop() {
    // Flush so output written during the capture reaches the file before fd is put back.
    fflush(fd == 1 ? stdout : stderr);
    Dup2(saved, fd);
    Close(saved);
    // -1 means no capture is running; the destructor checks it to stop one still running.
    saved = -1;
}

std::string COutputCapture::Text() const {
    std::string text;
    char chunk[4096];
    long got;
    long at = 0;
    // Reads 4096-byte chunks until ReadAt gives 0 or -1; 5000 bytes take 4096 at 0, then 904 at
    // 4096, then 0.
    while ((got = ReadAt(file, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, (size_t)got);
        at += got;
    }
    return text;
}

} // namespace support
