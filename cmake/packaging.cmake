# Release: reproducible executables, hardening, install rules and the release packages (the
# Debian packages climora and climora-sim, a tar.gz for any Linux, the Windows zip), which
# packaging/make-packages.sh assembles from an installation of the build tree (the `packages`
# target). Included from the top CMakeLists.txt once the climora target exists.
# scripts/package.sh makes all release packages in one go.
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


# Who makes the packages and where users find the project: the Debian control fields, the
# copyright file and the Windows version resource.
set(CLIMORA_PACKAGE_MAINTAINER "climora developers <maintainers@climora.org>" CACHE STRING
    "Maintainer of the Debian packages, as \"Name <address>\"")
set(CLIMORA_HOMEPAGE "https://climora.org/")
set(CLIMORA_COPYRIGHT "Copyright (C) 2026 climora developers")

# climora_packages_target(<kind> <description> <dependency>... [VARIABLES <line>...])
# The `packages` target: packaging/make-packages.sh makes the packages of this build tree in
# BUILD/packages, reading what it needs from BUILD/packaging/packaging.env (shell variables;
# VARIABLES adds lines name='value').
function(climora_packages_target kind description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "VARIABLES")
  find_program(CLIMORA_BASH bash REQUIRED)
  list(JOIN arg_VARIABLES "\n" extra)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/packaging.env CONTENT
"kind='${kind}'
version='${CLIMORA_VERSION_DOTTED}'
source_dir='${CMAKE_SOURCE_DIR}'
build_dir='${CMAKE_BINARY_DIR}'
source_date_epoch='${CLIMORA_SOURCE_DATE_EPOCH}'
${extra}
")
  add_custom_target(packages
                    COMMAND ${CLIMORA_BASH} ${CMAKE_SOURCE_DIR}/packaging/make-packages.sh
                            ${CMAKE_BINARY_DIR}/packaging/packaging.env
                            ${CMAKE_BINARY_DIR}/packages
                    COMMENT "Making ${description} in ${CMAKE_BINARY_DIR}/packages" VERBATIM)
  add_dependencies(packages ${arg_UNPARSED_ARGUMENTS})
endfunction()

if(WIN32)
  # A PE header carries the link time unless ld is told to leave it out.
  target_link_options(climora PRIVATE -Wl,--no-insert-timestamp)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-windows.cmake)
  return()
endif()

# ---------------------------------------------------------------------------------------------
# Hardening: the flags that Debian's dpkg-buildflags adds for its hardening features (all of
# them, bindnow too), for every program of a native build: the packaged ones are then built as
# they are tested. Taken as the difference between all features on and all off, so that the
# optimisation and the path maps stay this project's own. Not under the sanitizers or the fuzzer;
# _FORTIFY_SOURCE wants optimisation, so a Debug build goes without it.
find_program(CLIMORA_DPKG_BUILDFLAGS dpkg-buildflags)
set(climora_hardening_default OFF)
if(CLIMORA_DPKG_BUILDFLAGS AND NOT CLIMORA_SANITIZE AND NOT CLIMORA_FUZZ)
  set(climora_hardening_default ON)
endif()
option(CLIMORA_HARDENING "Build with dpkg-buildflags' hardening flags" ${climora_hardening_default})

# climora_hardening_flags(<CPPFLAGS|CXXFLAGS|LDFLAGS> <var>)
function(climora_hardening_flags kind var)
  foreach(features +all -all)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
                            ${CLIMORA_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags${features} UNIX_COMMAND "${flags}")
  endforeach()
  list(REMOVE_ITEM flags+all ${flags-all})
  set(${var} ${flags+all} PARENT_SCOPE)
endfunction()

if(CLIMORA_HARDENING)
  if(NOT CLIMORA_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "CLIMORA_HARDENING needs dpkg-buildflags (Debian: dpkg-dev)")
  endif()
  climora_hardening_flags(CPPFLAGS climora_cppflags)
  climora_hardening_flags(CXXFLAGS climora_cxxflags)
  climora_hardening_flags(LDFLAGS climora_ldflags)
  set(climora_hardening_compile ${climora_cxxflags})
  foreach(flag IN LISTS climora_cppflags)
    list(APPEND climora_hardening_compile "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
  endforeach()
  message(STATUS "climora hardening: ${climora_cppflags} ${climora_cxxflags} ${climora_ldflags}")
  add_compile_options(${climora_hardening_compile})
  add_link_options(${climora_ldflags})
  target_compile_options(climora PRIVATE ${climora_hardening_compile})
  target_link_options(climora PRIVATE ${climora_ldflags})
endif()

# ---------------------------------------------------------------------------------------------
# Manual pages, with the version filled in and gzipped as man-db and Debian expect them. gzip -n
# keeps the file's name and time out of the archive.
find_program(CLIMORA_GZIP gzip REQUIRED)
foreach(page climora climora-sim check_climora)
  set(component ${page})
  if(page STREQUAL check_climora)
    set(component climora-monitoring)
  endif()
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page}.1)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/doc/${page}.1)
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${configured}.gz
                     COMMAND ${CLIMORA_GZIP} -9 -n -k -f ${configured}
                     DEPENDS ${configured} ${source}
                     COMMENT "Compressing the manual page ${page}.1")
  list(APPEND climora_man_pages ${configured}.gz)
  install(FILES ${configured}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(climora_man_pages ALL DEPENDS ${climora_man_pages})

# The tool's component: the program (below), its page, the bash completion, the README and the
# licence. The simulator's component, climora-sim, holds the simulator and its page.
install(FILES packaging/climora.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME climora
        COMPONENT climora)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT climora)

# The monitoring programs check_climora and climora-textfile, and their install rules:
# monitoring/CMakeLists.txt.

# ---------------------------------------------------------------------------------------------
# The executable that the installation and the Linux packages carry as bin/climora. Its link map
# tells which C library is linked into it, for the Debian Built-Using field; another build of
# the program (another C library) is shipped by naming its target here. Set up once every target
# of the tree exists.
set(CLIMORA_SHIPPED_EXECUTABLE climora)
set(CLIMORA_SHIPPED_LINK_MAP ${CMAKE_BINARY_DIR}/shipped-climora.map)

function(climora_ship)
  set(target ${CLIMORA_SHIPPED_EXECUTABLE})
  target_link_options(${target} PRIVATE -Wl,-Map=${CLIMORA_SHIPPED_LINK_MAP})
  if(CLIMORA_HARDENING AND NOT target STREQUAL climora)
    # Hardened also when it was made before the directory took the flags.
    target_compile_options(${target} PRIVATE ${climora_hardening_compile})
    target_link_options(${target} PRIVATE ${climora_ldflags})
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME climora
          COMPONENT climora)

  # `cmake --build BUILD --target packages` makes BUILD/packages/climora_<version>_<arch>.deb,
  # climora-sim_<version>_<arch>.deb and climora-<version>-linux-<cpu>.tar.gz.
  climora_packages_target(linux "the Linux packages" ${target} climora-sim climora_man_pages
                          check_climora climora-textfile
                          VARIABLES "cpu='${CMAKE_SYSTEM_PROCESSOR}'"
                          "maintainer='${CLIMORA_PACKAGE_MAINTAINER}'"
                          "homepage='${CLIMORA_HOMEPAGE}'" "strip='${CMAKE_STRIP}'"
                          "link_map='${CLIMORA_SHIPPED_LINK_MAP}'")
endfunction()
cmake_language(DEFER CALL climora_ship)
