#!/usr/bin/env bash
# The whole test suite: installs what is missing (Debian packages), then builds and tests
#   build/       the native Linux build (unit, layer and end-to-end tests),
#   build-asan/  the same with AddressSanitizer and UndefinedBehaviorSanitizer,
#   build-win/   the Windows executable and its tests under Wine,
#   build-fuzz/  the libFuzzer targets (clang), each run for a few seconds,
#   build/ again for the rig: the layer, climora, and climora.exe under Wine (two programs of
#                build-win/) on real serial drivers in a QEMU guest (its tests run only in this
#                part).
# Usage: scripts/test.sh [native|asan|fuzz|windows|rig ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(native asan fuzz windows rig)

scripts/setup.sh all

run_native() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

for part in "${parts[@]}"; do
  echo "=== $part ==="
  case $part in
    native) run_native build ;;
    # clang: GCC 12 reports false "maybe uninitialized" warnings inside std::regex under ASan.
    asan) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
            run_native build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLIMORA_SANITIZE=ON \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    fuzz) cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCLIMORA_FUZZ=ON >/dev/null
          cmake --build build-fuzz -j "$jobs" --target climora_fuzzers
          ctest --test-dir build-fuzz -L fuzz --output-on-failure ;;
    windows) scripts/test-windows.sh ;;
    # The rig runs climora.exe under Wine too: the two programs it needs from build-win/.
    rig) cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
         cmake --build build -j "$jobs" --target climora climora-sim rig_drivers_test \
           rig_stall_watch
         cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
           -DCMAKE_BUILD_TYPE=Release >/dev/null
         cmake --build build-win -j "$jobs" --target climora rig_wine_probe
         ctest --test-dir build -C rig -L rig --output-on-failure ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
echo "=== all passed: ${parts[*]} ==="
