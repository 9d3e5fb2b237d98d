# Makes the Windows release archive with CPack in a directory of its own and checks it: named
# NAME.zip, holding NAME/climora.exe (the very executable that was built) and NAME/README.md,
# nothing else.
#   cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUT=dir -DNAME=climora-V1.01.00-win64
#         -DEXE=.../climora.exe -DREADME=.../README.md -P this
cmake_minimum_required(VERSION 3.20)

foreach(var CPACK CONFIG OUT NAME EXE README)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_package: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CPACK} -G ZIP --config ${CONFIG} -B ${OUT} RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
set(zip ${OUT}/${NAME}.zip)
if(NOT EXISTS ${zip})
  file(GLOB made ${OUT}/*.zip)
  message(FATAL_ERROR "no ${NAME}.zip was made (made: ${made})")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} RESULT_VARIABLE status
                OUTPUT_VARIABLE listing)
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "(^$|/$)")
list(SORT entries)
set(expected ${NAME}/README.md ${NAME}/climora.exe)
if(NOT status EQUAL 0 OR NOT entries STREQUAL expected)
  message(FATAL_ERROR "${zip} holds '${entries}', expected '${expected}'")
endif()

set(unpacked ${OUT}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${unpacked}
                RESULT_VARIABLE status)
foreach(pair "climora.exe=${EXE}" "README.md=${README}")
  string(REGEX MATCH "^([^=]+)=(.*)$" ignored "${pair}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${unpacked}/${NAME}/${CMAKE_MATCH_1}
                          ${CMAKE_MATCH_2} RESULT_VARIABLE differs)
  if(NOT status EQUAL 0 OR NOT differs EQUAL 0)
    message(FATAL_ERROR "${CMAKE_MATCH_1} in ${zip} is not ${CMAKE_MATCH_2}")
  endif()
endforeach()
message(STATUS "${zip}: ${entries}")
