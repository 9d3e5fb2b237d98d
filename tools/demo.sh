#!/usr/bin/env bash
# Reads the temperature and the humidity from the simulated sensor, in verbose mode, with the
# built binaries: the banner line, then the two readings.
#
#   tools/demo.sh [BUILD_DIR] [SIMULATOR OPTIONS...]
#   tools/demo.sh build --temperature 19.80 --humidity 55.00
#
# The simulator shows its pty to climora as COM3 (/dev/ttyS2) in a private mount namespace, so
# no serial port of the machine is ever opened. Needs root or user namespaces. A port link com3
# of the user's would take the place of that node (and lead nowhere there): the demo runs with
# an XDG_CONFIG_HOME of its own, which holds none.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
sim=$build/tools/climora-sim
climora=$build/climora
for binary in "$sim" "$climora"; do
  if [ ! -x "$binary" ]; then
    echo "demo: $binary not found; build first: cmake -S . -B $build && cmake --build $build" >&2
    exit 1
  fi
done
XDG_CONFIG_HOME=$(realpath -m "$build/demo-config") exec "$sim" "$@" --com 3 -- "$climora" -v -a -d COM3
