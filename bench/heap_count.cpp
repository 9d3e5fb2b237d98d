// Allocation counter for a build of climora linked with -Wl,--wrap for each allocating function
// of the C library and for main: every call that reaches one of them by name, from any object of
// the link, is counted, and the totals go to standard error when the process ends. In a static
// link that is every allocation of the process: the C library's own calls included, which musl
// makes through its internal __libc_malloc, __libc_calloc and __libc_realloc (wrapped too). An
// allocating function that calls another (musl's calloc calls malloc) counts once. Each
// allocation is told apart by when it happened (before main: the run-times' own start-up) and by
// the address it was called from, so that the benchmark can name the caller.
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

const int KMaxCallers = 32;

long gAllocations = 0;
long gBytes = 0;
long gInMain = 0; // allocations from the entry of main to the end of the exit handlers
bool gMainEntered = false;
int gDepth = 0; // wrappers under way: only the outermost counts
uintptr_t gCallers[KMaxCallers];

void Count(size_t bytes, void* caller) {
    if (gDepth > 1) {
        return;
    }
    if (gAllocations < KMaxCallers) {
        gCallers[gAllocations] = (uintptr_t)caller;
    }
    ++gAllocations;
    gBytes += (long)bytes;
    gInMain += gMainEntered ? 1 : 0;
}

int TakeFirstBias(dl_phdr_info* info, size_t, void* bias) {
    *(uintptr_t*)bias = info->dlpi_addr;
    return 1; // the first object is the program itself
}

// Runs after the exit handlers, so the port's closing at exit is counted too. The callers are
// given as addresses of the program file (load bias taken off), ready for addr2line. write(),
// not stdio: the report must not allocate or disturb climora's own output.
__attribute__((destructor)) void ReportCount() {
    uintptr_t bias = 0;
    dl_iterate_phdr(TakeFirstBias, &bias);
    char line[64 + KMaxCallers * 20];
    int length = snprintf(line, sizeof line, "heap-count: allocations=%ld bytes=%ld in-main=%ld",
                          gAllocations, gBytes, gInMain);
    for (long i = 0; i < gAllocations && i < KMaxCallers && length < (int)sizeof line; ++i) {
        length += snprintf(line + length, sizeof line - (size_t)length, " %#lx",
                           (unsigned long)(gCallers[i] - bias));
    }
    if (length >= (int)sizeof line) {
        length = (int)sizeof line - 1;
    }
    line[length++] = '\n';
    if (write(2, line, (size_t)length) < 0) {
        return;
    }
}

} // namespace

#define CALLER __builtin_extract_return_addr(__builtin_return_address(0))

// Counts an allocation of bytes asked for by caller and makes it; once however deeply the
// allocating functions call each other.
template <typename Allocation>
auto Counted(size_t bytes, void* caller, Allocation allocate) {
    ++gDepth;
    Count(bytes, caller);
    auto result = allocate();
    --gDepth;
    return result;
}

extern "C" {
int __real_main(int argc, char** argv, char** env);
void* __real_malloc(size_t bytes);
void* __real_calloc(size_t count, size_t bytes);
void* __real_realloc(void* block, size_t bytes);
void* __real_aligned_alloc(size_t alignment, size_t bytes);
int __real_posix_memalign(void** block, size_t alignment, size_t bytes);
void* __real_memalign(size_t alignment, size_t bytes);
void* __real_valloc(size_t bytes);
void* __real___libc_malloc(size_t bytes);
void* __real___libc_calloc(size_t count, size_t bytes);
void* __real___libc_realloc(void* block, size_t bytes);

int __wrap_main(int argc, char** argv, char** env) {
    gMainEntered = true;
    return __real_main(argc, argv, env);
}

void* __wrap_malloc(size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real_malloc(bytes); });
}

void* __wrap_calloc(size_t count, size_t bytes) {
    return Counted(count * bytes, CALLER, [&] { return __real_calloc(count, bytes); });
}

void* __wrap_realloc(void* block, size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real_realloc(block, bytes); });
}

void* __wrap_aligned_alloc(size_t alignment, size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real_aligned_alloc(alignment, bytes); });
}

int __wrap_posix_memalign(void** block, size_t alignment, size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real_posix_memalign(block, alignment, bytes); });
}

void* __wrap_memalign(size_t alignment, size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real_memalign(alignment, bytes); });
}

void* __wrap_valloc(size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real_valloc(bytes); });
}

void* __wrap___libc_malloc(size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real___libc_malloc(bytes); });
}

void* __wrap___libc_calloc(size_t count, size_t bytes) {
    return Counted(count * bytes, CALLER, [&] { return __real___libc_calloc(count, bytes); });
}

void* __wrap___libc_realloc(void* block, size_t bytes) {
    return Counted(bytes, CALLER, [&] { return __real___libc_realloc(block, bytes); });
}
}
