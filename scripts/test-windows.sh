#!/usr/bin/env bash
# The Windows part of the tests: cross-builds climora.exe and its tests with MinGW-w64 in
# build-win/, runs them under Wine (ctest) against the sensor simulator of a native build, and
# makes the release archive build-win/packages/climora-1.01.00-win64.zip.
#
# Usage: scripts/test-windows.sh [-DCLIMORA_NATIVE_BUILD_DIR=DIR]
#   The simulator is taken from DIR/tools/climora-sim when given (a native build of this tree),
#   otherwise build-winsim/ is configured and climora-sim built there.
# Needs (Debian): g++-mingw-w64-x86-64, binutils-mingw-w64-x86-64, wine, wine64, cmake, g++,
# googletest, python3; and root (or user namespaces) for the private mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=${CLIMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}

native=
for arg in "$@"; do
  case $arg in
    -DCLIMORA_NATIVE_BUILD_DIR=*) native=${arg#*=} ;;
    *) echo "test-windows: unknown argument $arg" >&2; exit 2 ;;
  esac
done

start=$(date +%s)
if [ -z "$native" ]; then
  native=$top/build-winsim
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DCLIMORA_TESTS=OFF >/dev/null
  cmake --build "$native" -j "$jobs" --target climora-sim
fi
native=$(realpath -m "$native")
[ -x "$native/tools/climora-sim" ] || {
  echo "test-windows: $native/tools/climora-sim is missing; build it there first" >&2
  exit 1
}

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCLIMORA_NATIVE_BUILD_DIR="$native" >/dev/null
cmake --build build-win -j "$jobs"
built=$(date +%s)

# A fresh Wine prefix for every run of this script; the first test that needs it makes it.
rm -rf build-win/wine/prefix build-win/wine/server-logs
ctest --test-dir build-win --output-on-failure -j "$jobs"
tested=$(date +%s)

cmake --build build-win --target packages >/dev/null
echo "test-windows: build $((built - start)) s, tests $((tested - built)) s;" \
  "archive $(ls build-win/packages/climora-*-win64.zip)"
