#!/usr/bin/env bash
# The reading benchmark: builds climora, the sensor simulator and the benchmark in build-bench
# (Release) and times climora against the simulated sensor. Not part of the test suite.
#   bash bench/run.sh [--rounds N] [--warmup N] [--samples FILE.csv]
# Needs root (or user namespaces) for the simulator's private /dev; exits with the benchmark's
# status: 0 every target met, 3 a target missed, 1 the measurement failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-bench

# A fresh build directory leaves the tests out (they need GoogleTest); an existing one keeps
# its own choice.
configure=(-DCMAKE_BUILD_TYPE=Release)
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCLIMORA_TESTS=OFF)
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j 2 --target climora climora-sim climora-bench climora-heapcount \
  climora-bench-bare climora-bench-exec >/dev/null

echo "command: bash bench/run.sh $*"
echo "machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
kind=$(command -v file >/dev/null && file -b "$build/climora" | cut -d, -f1-2,4 || echo "?")
echo "climora: $kind, $(stat -c %s "$build/climora") bytes"

# Allocating functions that climora's own objects call by name (the counting build below sees
# the calls at run time; this sees the ones a run may not reach).
allocating='^(malloc|calloc|realloc|reallocarray|free|aligned_alloc|posix_memalign|memalign|valloc|strdup|strndup|asprintf|vasprintf|getline|getdelim|open_memstream|fopen|_Zn[wa].*)$'
named=$(find "$build/CMakeFiles/climora.dir/src" -name '*.o' -exec nm -u {} + | awk '{print $2}' | grep -E "$allocating" | sort -u | tr "\n" " " || true)
echo "allocating functions named by climora's objects: ${named:-none}"
echo

# As root, the simulator and (below it) the benchmark with the programs it starts run at a
# real-time priority: the sensor must answer within the 1 ms pause, and the figures should be
# climora's, not those of whatever else the machine is busy with.
realtime=()
[ "$(id -u)" -eq 0 ] && realtime=(--realtime)
status=0
# No port links of the user's: COM3 is the simulator's node (the runner hides the system's).
XDG_CONFIG_HOME=$(realpath -m "$build/bench-config") \
  "$build/tools/climora-sim" "${realtime[@]}" --com 3 -- "$build/bench/climora-bench" \
  "${realtime[@]}" --climora "$build/climora" --bare "$build/bench/climora-bench-bare" \
  --heap-count "$build/bench/climora-heapcount" --launcher "$build/bench/climora-bench-exec" \
  --com 3 "$@" || status=$?
[ "$status" -eq 77 ] && echo "bench: no private mount namespace permitted here" >&2
exit "$status"
