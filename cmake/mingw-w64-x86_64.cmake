# Cross build of the Windows executable with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CLIMORA_MINGW_TRIPLE x86_64-w64-mingw32)

# The win32 thread model: nothing of ours needs winpthread, so no DLL of it is imported.
find_program(CMAKE_CXX_COMPILER NAMES ${CLIMORA_MINGW_TRIPLE}-g++-win32 ${CLIMORA_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${CLIMORA_MINGW_TRIPLE}-gcc-win32 ${CLIMORA_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CLIMORA_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CLIMORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs run under Wine.
find_program(CLIMORA_WINE NAMES wine wine64)
if(CLIMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CLIMORA_WINE})
endif()
