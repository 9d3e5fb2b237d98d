#!/usr/bin/env bash
# The reading benchmark: builds climora (static, against musl), the programs it is compared
# with, the sensor simulator and the benchmark in build-bench (Release) and times them against
# the simulated sensor. Not part of the test suite.
#   bash bench/run.sh [--rounds N] [--warmup N] [--samples FILE.csv]
# Installs what it needs from Debian's packages when run as root (scripts/setup.sh bench),
# otherwise names what is missing. Needs root (or user namespaces) for the simulator's private
# /dev; exits with the benchmark's status: 0 every target met, 3 a target missed, 1 the
# measurement failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-bench

scripts/setup.sh bench

# A fresh build directory leaves the tests out (they need GoogleTest); an existing one keeps
# its own choice. climora is measured as it is shipped: against musl.
configure=(-DCMAKE_BUILD_TYPE=Release -DCLIMORA_MUSL=ON)
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCLIMORA_TESTS=OFF)
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j 2 --target climora climora-sim climora-bench climora-heapcount \
  climora-bench-bare climora-bench-exec climora-bench-oneshot climora-bench-oneshot-glibc \
  climora-bench-glibc >/dev/null

echo "command: bash bench/run.sh $*"
echo "machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
describe() { # program: its kind, its size and its size without symbols (as packaged)
  local kind stripped
  kind=$(file -b "$1" | cut -d, -f1-2,4)
  stripped=$(mktemp)
  strip --remove-section=.comment --remove-section=.note -o "$stripped" "$1"
  echo "$kind, $(stat -c %s "$1") bytes, $(stat -c %s "$stripped") stripped"
  rm -f "$stripped"
}
echo "climora: $(describe "$build/climora")"
echo "climora against glibc: $(describe "$build/bench/climora-bench-glibc")"
echo "one-shot program: $(describe "$build/bench/climora-bench-oneshot");" \
  "against glibc: $(stat -c %s "$build/bench/climora-bench-oneshot-glibc") bytes"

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
# The monitoring scripts (configured with the build) run climora; the writer writes here.
textfiles=$build/bench-textfile
mkdir -p "$textfiles"
status=0
# No port links of the user's: COM3 is the simulator's node (the runner hides the system's).
XDG_CONFIG_HOME=$(realpath -m "$build/bench-config") \
"$build/tools/climora-sim" "${realtime[@]}" --com 3 -- "$build/bench/climora-bench" \
  "${realtime[@]}" --climora "$build/climora" --climora-glibc "$build/bench/climora-bench-glibc" \
  --oneshot "$build/bench/climora-bench-oneshot" \
  --oneshot-glibc "$build/bench/climora-bench-oneshot-glibc" \
  --bare "$build/bench/climora-bench-bare" --heap-count "$build/bench/climora-heapcount" \
  --launcher "$build/bench/climora-bench-exec" --check "$build/monitoring/check_climora" \
  --writer "$build/monitoring/climora-textfile" --textfile-dir "$textfiles" --com 3 "$@" ||
  status=$?
[ "$status" -eq 77 ] && echo "bench: no private mount namespace permitted here" >&2
exit "$status"
