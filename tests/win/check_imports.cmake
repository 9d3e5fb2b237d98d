# Checks that a Windows executable is self-contained: a 64-bit PE whose imported DLLs are all
# system DLLs of the given list (no libstdc++, libgcc or winpthread DLL to ship along), and, with
# STRIPPED set, that it carries no symbol table.
#   cmake -DOBJDUMP=... -DEXE=... -DALLOWED="KERNEL32.dll;msvcrt.dll" [-DSTRIPPED=ON] -P this
cmake_minimum_required(VERSION 3.20)

foreach(var OBJDUMP EXE ALLOWED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_imports: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${EXE} RESULT_VARIABLE status OUTPUT_VARIABLE headers
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${errors}")
endif()
if(NOT headers MATCHES "file format pei-x86-64")
  message(FATAL_ERROR "${EXE} is not a 64-bit Windows executable")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
set(imports)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports ${dll})
endforeach()
message(STATUS "${EXE} imports: ${imports}")

# An empty list would pass the test below vacuously; every program imports KERNEL32.
string(TOLOWER "${imports}" imports_lower)
if(NOT "kernel32.dll" IN_LIST imports_lower)
  message(FATAL_ERROR "no import of KERNEL32.dll found; the objdump output was not understood")
endif()
string(TOLOWER "${ALLOWED}" allowed_lower)
set(foreign)
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" dll_lower)
  if(NOT dll_lower IN_LIST allowed_lower)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} imports DLLs besides ${ALLOWED}: ${foreign}")
endif()

if(STRIPPED)
  execute_process(COMMAND ${OBJDUMP} -t ${EXE} RESULT_VARIABLE status OUTPUT_VARIABLE symbols)
  if(NOT status EQUAL 0 OR NOT symbols MATCHES "no symbols")
    message(FATAL_ERROR "${EXE} still carries a symbol table")
  endif()
endif()
