#!/usr/bin/env bash
# The longer fuzz run: builds the libFuzzer targets in build-fuzz/ (clang, ASan, UBSan) and runs
# each for SECONDS (default 300) from its seed corpus and from what earlier long runs found, kept
# in build-fuzz/long/<target>/corpus. A crash, a hang (an input taking over 2 s), a leak or a
# sanitizer report stops the run with status 1 and leaves the input in
# build-fuzz/long/<target>/artifacts; replay it with: build-fuzz/tests/fuzz/climora_fuzz_<target> FILE
# Usage: scripts/fuzz-long.sh [SECONDS] [TARGET...]   (targets: answer port cmdline)
# With FUZZ_RUNS=N in the environment a target stops after N executions instead, or at SECONDS,
# whichever comes first.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(answer port cmdline)
declare -A max_len=([answer]=300 [port]=300 [cmdline]=600)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCLIMORA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j 2 --target climora_fuzzers

summary=()
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]:-}" ] || { echo "unknown target: $target" >&2; exit 2; }
  work=build-fuzz/long/$target
  echo "=== $target: $seconds s ==="
  log=$work.log
  mkdir -p "$work"
  if ! tests/fuzz/run-fuzz.sh "build-fuzz/tests/fuzz/climora_fuzz_$target" \
      "tests/fuzz/corpus/$target" "$work" "$seconds" "-max_len=${max_len[$target]}" \
      ${FUZZ_RUNS:+"-runs=$FUZZ_RUNS"} \
      >"$log" 2>&1
  then
    tail -n 60 "$log"
    echo "fuzz-long: $target FAILED; artifacts in $work/artifacts (log: $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o "cov: [0-9]*" "$log" | tail -n 1 || true)
  took=$(sed -n 's/.*Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  summary+=("$target: $runs executions in ${took:-$seconds} s, $cov, corpus $(ls "$work/corpus" | wc -l) inputs")
done
echo "=== fuzz-long passed ==="
printf '%s\n' "${summary[@]}"
