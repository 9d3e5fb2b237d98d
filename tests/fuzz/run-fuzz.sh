#!/bin/sh
# Runs one fuzz target for a bounded time, starting from its seed corpus.
# Usage: run-fuzz.sh FUZZER SEED_DIR WORK_DIR SECONDS [libFuzzer options...]
# New inputs go to WORK_DIR/corpus (never into the seed directory); a crash, a hang (an input
# taking over 2 s), a leak or a sanitizer report leaves its input in WORK_DIR/artifacts and makes
# the run fail. The targets' standard error is discarded (-close_fd_mask=2); libFuzzer and the
# sanitizers report on a copy of it.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 \
  -close_fd_mask=2 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
