#!/usr/bin/env bash
# Makes the release packages of climora from this source tree, in build-package/ (or the
# directory given):
#   climora_<version>_<arch>.deb                 Debian package of the tool (/usr/bin/climora,
#                                                its manual page, bash completion, docs)
#   climora-sim_<version>_<arch>.deb             Debian package of the sensor simulator
#   climora-monitoring_<version>_all.deb         Debian package of the monitoring plugin
#                                                check_climora and the node_exporter timer
#   climora-<version>-linux-<cpu>.tar.gz         the tool's tree (with check_climora) for
#                                                /usr/local or elsewhere
#   climora-<version>-win64.zip                  the Windows executable, README.txt, LICENSE.txt
# Reproducible: the banner's build date and time and the time of every file in the packages come
# from SOURCE_DATE_EPOCH, by default the time of the last commit, so that two runs on the same
# commit give the same packages, whatever the directory, the time zone and the umask.
# Usage: scripts/package.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)

scripts/setup.sh package

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ] &&
        SOURCE_DATE_EPOCH=$(git log -1 --format=%ct); then
        echo "package: build time from the last commit: $(date -u -d "@$SOURCE_DATE_EPOCH")"
    else
        SOURCE_DATE_EPOCH=$(date +%s)
        echo "package: no git history; build time is now"
    fi
fi
export SOURCE_DATE_EPOCH

# Only what an earlier run made here goes: the output directory may hold other things.
mkdir -p "$out"
rm -rf "$out/linux" "$out/windows" "$out"/climora*.deb "$out"/climora-*.tar.gz "$out"/climora-*.zip
package() { # build directory, cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCLIMORA_TESTS=OFF "$@" >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target packages >>"$dir.log" 2>&1 ||
        { tail -n 40 "$dir.log"; echo "package: failed, see $dir.log" >&2; exit 1; }
    cp "$dir"/packages/climora* "$out"/
}
# The Linux packages carry climora built statically against musl (scripts/setup.sh package
# installs musl-tools); without it the build stops rather than ship another C library.
package "$out/linux" -DCLIMORA_MUSL=ON
package "$out/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

count=$(ls "$out"/climora*.deb "$out"/climora-*.tar.gz "$out"/climora-*.zip 2>/dev/null | wc -l)
if [ "$count" -ne 5 ]; then
    ls -l "$out" >&2
    echo "package: expected 5 packages, made $count" >&2
    exit 1
fi
(cd "$out" && sha256sum climora*.deb climora-*.tar.gz climora-*.zip)
