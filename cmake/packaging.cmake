# Release: reproducible executables, install rules for the manual pages, and the Linux packages
# (a Debian package and a tar.gz, made by CPack). Included from the top CMakeLists.txt once the
# climora target exists. scripts/package.sh makes all release packages in one go.
#
# The file also serves CMake's script mode (cmake -P), where only climora_build_stamp is defined,
# so that the date and time conversion can be tested on its own.

# climora_build_stamp(<epoch> <date-var> <time-var> <error-var>)
# Converts seconds since 1970-01-01 00:00:00 UTC into the banner's build date "Mmm dd yyyy" (the
# day padded with a space, as __DATE__ has it) and build time "hh:mm:ss", both in UTC, as GCC
# does with SOURCE_DATE_EPOCH. Sets <error-var> to a message, or to empty on success. The
# accepted range is GCC's: a non-negative integer up to the last second of the year 9999.
function(climora_build_stamp epoch date_var time_var error_var)
  set(${date_var} "" PARENT_SCOPE)
  set(${time_var} "" PARENT_SCOPE)
  if(NOT epoch MATCHES "^[0-9]+$" OR epoch GREATER 253402300799)
    set(${error_var}
        "SOURCE_DATE_EPOCH \"${epoch}\" is no whole number of seconds from 0 to 253402300799"
        PARENT_SCOPE)
    return()
  endif()
  # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH; the caller's value is put back.
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(had_epoch FALSE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(had_epoch TRUE)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP stamp "%m %d %Y %H:%M:%S" UTC)
  if(had_epoch)
    set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  if(NOT stamp MATCHES "^([0-9][0-9]) ([0-9][0-9]) ([0-9][0-9][0-9][0-9]) ([0-9:]+)$")
    set(${error_var} "cannot convert SOURCE_DATE_EPOCH \"${epoch}\" (got \"${stamp}\")"
        PARENT_SCOPE)
    return()
  endif()
  set(month "${CMAKE_MATCH_1}")
  set(day "${CMAKE_MATCH_2}")
  set(year "${CMAKE_MATCH_3}")
  set(time "${CMAKE_MATCH_4}")
  # English month names, whatever the locale; the day like __DATE__'s, " 5" not "05".
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  string(REGEX REPLACE "^0" "" month "${month}")
  math(EXPR month "${month} - 1")
  list(GET month_names ${month} month_name)
  string(REGEX REPLACE "^0" " " day "${day}")
  set(${date_var} "${month_name} ${day} ${year}" PARENT_SCOPE)
  set(${time_var} "${time}" PARENT_SCOPE)
  set(${error_var} "" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

include(GNUInstallDirs)

# ---------------------------------------------------------------------------------------------
# Reproducible executables: two builds of the same sources with the same SOURCE_DATE_EPOCH give
# the same bytes, whichever directories they are built in.

# The build date and time of the banner. SOURCE_DATE_EPOCH in the environment of a configure run
# is kept in the cache: make does not see the configure environment, and a later automatic
# re-run of CMake must not quietly fall back to the clock. Empty: the compiler's own __DATE__
# and __TIME__ (which GCC also takes from SOURCE_DATE_EPOCH when it is set while building).
set(CLIMORA_SOURCE_DATE_EPOCH "" CACHE STRING
    "Seconds since 1970 (UTC) shown as the build date and time in the banner; empty: the clock")
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(CLIMORA_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}" CACHE STRING
      "Seconds since 1970 (UTC) shown as the build date and time in the banner; empty: the clock"
      FORCE)
endif()
if(NOT CLIMORA_SOURCE_DATE_EPOCH STREQUAL "")
  climora_build_stamp("${CLIMORA_SOURCE_DATE_EPOCH}" climora_build_date climora_build_time
                      climora_stamp_error)
  if(climora_stamp_error)
    message(FATAL_ERROR "${climora_stamp_error}")
  endif()
  target_compile_definitions(climora PRIVATE CLIMORA_BUILD_DATE="${climora_build_date}"
                                             CLIMORA_BUILD_TIME="${climora_build_time}")
  message(STATUS "climora build date: ${climora_build_date} ${climora_build_time}")
endif()

# No build or source directory in any output: __FILE__ and the debug information see source
# files relative to the source tree and the compiler's working directory relative to the build
# tree. Where both maps fit (a build tree inside the source tree), GCC takes the last one.
# The targets made after this point take the options from the directory; climora exists.
set(climora_prefix_maps -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                        -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
add_compile_options(${climora_prefix_maps})
target_compile_options(climora PRIVATE ${climora_prefix_maps})

if(WIN32)
  # A PE header carries the link time unless ld is told to leave it out.
  target_link_options(climora PRIVATE -Wl,--no-insert-timestamp)
  return()
endif()

# ---------------------------------------------------------------------------------------------
# Manual pages, with the version filled in and gzipped as man-db and Debian expect them. gzip -n
# keeps the file's name and time out of the archive.
find_program(CLIMORA_GZIP gzip REQUIRED)
set(climora_man_pages)
foreach(page climora.1 climora-sim.1)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page})
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/doc/${page})
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${configured}.gz
                     COMMAND ${CLIMORA_GZIP} -9 -n -k -f ${configured}
                     DEPENDS ${configured} ${source}
                     COMMENT "Compressing the manual page ${page}")
  list(APPEND climora_man_pages ${configured}.gz)
endforeach()
add_custom_target(climora_man_pages ALL DEPENDS ${climora_man_pages})
install(FILES ${climora_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------------------------------------
# Linux packages: `cpack` in the build directory makes climora_1.01.00_amd64.deb and
# climora-1.01.00-linux-x86_64.tar.gz (bin/, share/man/man1/, share/doc/climora/).
set(CLIMORA_PACKAGE_MAINTAINER "climora developers <dev@climora.invalid>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME climora)
set(CPACK_PACKAGE_VERSION ${CLIMORA_VERSION_DOTTED})
set(CPACK_PACKAGE_VENDOR "climora developers")
set(CPACK_PACKAGE_CONTACT "${CLIMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "read temperature and humidity from a sensor on a serial port")
# The long description, in lines of Debian's width.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "climora reads the temperature, the humidity or both from a sensor on a serial"
       "(COM) port and prints each reading with two decimals, one per line, for scripts"
       "and other programs. It prints NaN when it cannot get a reading and tells"
       "success by its exit status. On Linux COMn is opened as /dev/ttyS(n-1)."
       ""
       "The package also holds climora-sim, a simulated sensor on a pseudo-terminal"
       "for trying climora and scripts without hardware.")
set(CPACK_PACKAGE_FILE_NAME
    climora-${CLIMORA_VERSION_DOTTED}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# climora itself is a static executable; climora-sim uses the C and C++ run-time libraries.
find_program(CLIMORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CLIMORA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()

include(CPack)
