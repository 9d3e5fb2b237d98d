# The banner's build date and time computed by CMake from SOURCE_DATE_EPOCH must be what GCC's own
# __DATE__ and __TIME__ give for the same SOURCE_DATE_EPOCH, and a value that is no such number
# must be refused.
# Usage: cmake -DPACKAGING=cmake/packaging.cmake -DCXX=g++ -DWORK=dir -P build_stamp.cmake
include(${PACKAGING})

file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/stamp.cpp "__DATE__|__TIME__\n")
set(failures 0)

# The first and last moments GCC accepts, days of one and two digits, the end of a leap day and
# a leap year's last day, 2038's 32-bit limit and the end of a month.
set(epochs 0 253402300799 1772694489 1772748000 1709251199 1735689599 2147483647 2147483648
    951868800 1000000000)
foreach(epoch IN LISTS epochs)
  climora_build_stamp(${epoch} date time error)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                          ${CXX} -E -P -x c++ ${WORK}/stamp.cpp
                  OUTPUT_VARIABLE gcc_stamp RESULT_VARIABLE result)
  string(STRIP "${gcc_stamp}" gcc_stamp)
  set(ours "\"${date}\"|\"${time}\"")
  if(error OR NOT result EQUAL 0 OR NOT ours STREQUAL gcc_stamp)
    message("FAIL: ${epoch}: ours ${ours} (${error}), the compiler's ${gcc_stamp}")
    math(EXPR failures "${failures} + 1")
  else()
    message("${epoch}: ${date} ${time}")
  endif()
endforeach()

# Refused, as GCC refuses them: not a whole number, negative, beyond the year 9999, empty.
foreach(epoch "abc" "-1" "1.5" " 12" "12 " "0x10" "253402300800" "99999999999999999999" "")
  climora_build_stamp("${epoch}" date time error)
  if(NOT error OR NOT date STREQUAL "" OR NOT time STREQUAL "")
    message("FAIL: \"${epoch}\" accepted as ${date} ${time}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# The caller's own SOURCE_DATE_EPOCH stays as it was, set or not.
set(ENV{SOURCE_DATE_EPOCH} 42)
climora_build_stamp(1000000000 date time error)
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "42")
  message("FAIL: SOURCE_DATE_EPOCH changed to \"$ENV{SOURCE_DATE_EPOCH}\"")
  math(EXPR failures "${failures} + 1")
endif()
unset(ENV{SOURCE_DATE_EPOCH})
climora_build_stamp(1000000000 date time error)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  message("FAIL: SOURCE_DATE_EPOCH left set to \"$ENV{SOURCE_DATE_EPOCH}\"")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} build stamp checks failed")
endif()
