# Cross build of the Windows executable with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CLIMORA_MINGW_TRIPLE x86_64-w64-mingw32)

# The posix thread model: GoogleTest needs std::mutex, which GCC 12's win32 thread model does not
# provide. Every executable is linked with -static, so libstdc++, libgcc and winpthread are linked
# in and the only DLLs imported are the system's (KERNEL32, msvcrt); climora itself starts no
# thread.
find_program(CMAKE_CXX_COMPILER NAMES ${CLIMORA_MINGW_TRIPLE}-g++-posix ${CLIMORA_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${CLIMORA_MINGW_TRIPLE}-gcc-posix ${CLIMORA_MINGW_TRIPLE}-gcc
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CLIMORA_MINGW_TRIPLE}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${CLIMORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs run under Wine, never directly: the wrapper runs them in a private Wine prefix of
# the build tree and in a private mount namespace where no serial device of this machine exists.
get_filename_component(CLIMORA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run
                       ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CLIMORA_WINE_RUN})
