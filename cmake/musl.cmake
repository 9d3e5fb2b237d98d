# The Linux program against musl, linked statically (Debian: musl-tools). Starting a static
# musl program costs here about what starting one without any C library does, half of what a
# static glibc one costs, and the binary is under a tenth of the size (bench/README.md).
#
# g++ compiles the C++ sources through musl's gcc specs file, without the C++ library's headers,
# exceptions or RTTI; gcc links them (LINKER_LANGUAGE C), so that libstdc++, which is built for
# glibc, never enters the link: a use of the C++ run-time fails the build instead. The program
# is linked as a static PIE where musl ships its self-relocating start file (rcrt1.o), which
# Debian's specs file does not use: a second specs file, made here, takes it for -static-pie.
# musl's include path holds no kernel headers; src/posix/kernel_term.h needs three of them, so
# the program sees a private directory with only the kernel's linux/, asm/ and asm-generic/.
# The hardening flags (cmake/packaging.cmake) apply as to any program: stack protector, RELRO,
# immediate binding; _FORTIFY_SOURCE changes nothing, as musl has no checked variants of its
# functions (and Debian packages no fortify headers for it).
#
# CLIMORA_MUSL: AUTO (the default) builds against musl where its specs file is found, with GCC,
# natively and without sanitizers or fuzzing; ON insists on it, OFF keeps the system's C library.
# The tests that link GoogleTest keep the system's C library whatever it says.
#
# climora_musl_program(<target>) makes a target such a program; CLIMORA_MUSL_ENABLED tells
# whether this build uses musl.

set(CLIMORA_MUSL AUTO CACHE STRING "Build climora statically against musl: AUTO, ON or OFF")
set_property(CACHE CLIMORA_MUSL PROPERTY STRINGS AUTO ON OFF)

set(CLIMORA_MUSL_ENABLED OFF)
if(WIN32 OR CLIMORA_MUSL STREQUAL "OFF")
  return()
endif()

set(climora_musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
find_file(CLIMORA_MUSL_SPECS musl-gcc.specs
          PATHS /usr/lib/${climora_musl_triple} /usr/local/musl/lib /usr/lib/musl/lib
          NO_DEFAULT_PATH DOC "musl's gcc specs file (Debian: musl-dev, with musl-tools)")
set(climora_musl_obstacle "")
if(NOT CLIMORA_MUSL_SPECS)
  set(climora_musl_obstacle "musl's gcc specs file is not installed (Debian: musl-tools)")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
  set(climora_musl_obstacle "musl's specs file needs GCC (gcc and g++)")
elseif(CLIMORA_SANITIZE OR CLIMORA_FUZZ)
  set(climora_musl_obstacle "the sanitizers need the system's C library")
endif()
if(climora_musl_obstacle)
  if(CLIMORA_MUSL STREQUAL "ON")
    message(FATAL_ERROR "CLIMORA_MUSL is ON, but ${climora_musl_obstacle}")
  endif()
  message(STATUS "climora: the system's C library (${climora_musl_obstacle})")
  return()
endif()
set(CLIMORA_MUSL_ENABLED ON)

# The kernel's header trees that kernel_term.h includes, found where the system compiler finds
# them (linux/ and asm-generic/ in /usr/include, asm/ in its multiarch directory on Debian).
set(climora_kernel_include ${CMAKE_BINARY_DIR}/musl/kernel-include)
file(MAKE_DIRECTORY ${climora_kernel_include})
foreach(tree linux asm asm-generic)
  find_path(CLIMORA_KERNEL_HEADERS_${tree} ${tree}/ioctl.h
            DOC "Directory that holds the kernel's ${tree}/ headers (Debian: linux-libc-dev)")
  if(NOT CLIMORA_KERNEL_HEADERS_${tree})
    message(FATAL_ERROR "The kernel's ${tree}/ headers are missing (Debian: linux-libc-dev)")
  endif()
  file(REMOVE ${climora_kernel_include}/${tree})
  file(CREATE_LINK ${CLIMORA_KERNEL_HEADERS_${tree}}/${tree} ${climora_kernel_include}/${tree}
       SYMBOLIC)
endforeach()

get_filename_component(climora_musl_lib ${CLIMORA_MUSL_SPECS} DIRECTORY)
if(EXISTS ${climora_musl_lib}/rcrt1.o)
  # For -static-pie only: musl's self-relocating start file and a static link without a dynamic
  # loader; everything else as the specs file before it says.
  set(climora_static_pie_specs ${CMAKE_BINARY_DIR}/musl/static-pie.specs)
  file(CONFIGURE OUTPUT ${climora_static_pie_specs} @ONLY CONTENT
"%rename startfile musl_startfile
%rename link musl_link

*startfile:
%{static-pie:@climora_musl_lib@/rcrt1.o @climora_musl_lib@/crti.o crtbeginS.o%s;:%(musl_startfile)}

*link:
%{static-pie:-nostdlib -static -pie --no-dynamic-linker -z text;:%(musl_link)}
")
  set(climora_musl_link -specs=${CLIMORA_MUSL_SPECS} -specs=${climora_static_pie_specs}
                        -static-pie)
  message(STATUS "climora: static PIE against musl (${CLIMORA_MUSL_SPECS})")
else()
  set(climora_musl_link -specs=${CLIMORA_MUSL_SPECS} -static)
  message(STATUS "climora: static against musl, not position-independent: "
                 "${climora_musl_lib} has no rcrt1.o")
endif()

# CMake would add g++'s own libraries (libstdc++, libm) to a C link of C++ objects; the musl
# programs are the only such links.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")

function(climora_musl_program target)
  # The kernel's headers as system headers: the few ioctl macros that musl's <sys/ioctl.h>
  # defines too are spelt differently there (kernel_term.h).
  # Sections of their own, so that the link keeps only what the program can reach: the trace
  # and date helpers that the normal run never calls go, and with them the C library's
  # time-zone code, a tenth of the binary, which every run would map.
  target_compile_options(${target} PRIVATE -specs=${CLIMORA_MUSL_SPECS}
                         -isystem${climora_kernel_include} -ffunction-sections -fdata-sections
                         "$<$<COMPILE_LANGUAGE:CXX>:-nostdinc++;-fno-exceptions;-fno-rtti>")
  target_link_options(${target} PRIVATE ${climora_musl_link} -Wl,--gc-sections)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
