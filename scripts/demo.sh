#!/usr/bin/env bash
# The main job without hardware: installs what is missing, builds climora and the sensor
# simulator, and reads both quantities from the simulator in verbose mode.
# Extra arguments go to the simulator, e.g. scripts/demo.sh --temperature 19.80
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh native
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DCLIMORA_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc 2>/dev/null || echo 2)" --target climora climora-sim >/dev/null
exec tools/demo.sh build-demo "$@"
