#!/usr/bin/env bash
# Makes the Debian package and the tar.gz of a build tree with CPack, and installs the build tree
# with `cmake --install`. Checks the Debian control fields, the files of each form with their
# modes and owners, and runs each installed climora: alone (banner and usage text) and against
# the simulated sensor through the installed climora-sim.
# Usage: packages.sh BUILD_DIR WORK_DIR VERSION
# Exit status 77 (skipped) when everything else passed but no namespace could be made for the
# simulator.
set -uo pipefail
build=$1 work=$2 version=$3
export LC_ALL=C.UTF-8 MANWIDTH=80
arch=$(dpkg --print-architecture)

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
if ! cpack --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack failed"
    exit 1
fi
deb=$work/out/climora_${version}_${arch}.deb
tgz=$(ls "$work"/out/climora-"$version"-linux-*.tar.gz 2>/dev/null | head -n 1)
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $(basename "$deb")"; exit 1; }
[ -n "$tgz" ] || { ls "$work/out"; echo "FAIL: no climora-$version-linux-*.tar.gz"; exit 1; }

# Every file that an installation holds, below its prefix, with its mode.
expected_files="755 bin/climora
755 bin/climora-sim
644 share/doc/climora/README.md
644 share/man/man1/climora-sim.1.gz
644 share/man/man1/climora.1.gz"

# --- The Debian package's control fields --------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
while IFS='|' read -r name pattern; do
    value=$(field "$name")
    [[ $value =~ $pattern ]] || fail "deb field $name is \"$value\", expected /$pattern/"
done <<EOF
Package|^climora$
Version|^${version//./\\.}$
Architecture|^${arch}$
Maintainer|^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$
Section|^utils$
Priority|^optional$
Installed-Size|^[0-9]+$
Depends|(^|, )libc6( |,|$)
Depends|(^|, )libstdc\+\+6( |,|$)
EOF
description=$(field Description)
summary=$(echo "$description" | head -n 1)
long=$(echo "$description" | tail -n +2)
[ -n "$summary" ] && [ ${#summary} -le 80 ] || fail "deb short description \"$summary\""
[ "$(echo "$long" | grep -c .)" -ge 2 ] || fail "deb long description missing"
echo "$long" | awk 'length > 80 { bad = 1 } END { exit bad }' || fail "deb description lines over 80"

# --- Owners in the archives: root only -----------------------------------------------------
if dpkg-deb -c "$deb" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }'; then :; else
    fail "deb entries not owned by root/root"
fi
if tar -tvzf "$tgz" | awk '$2 != "root/root" && $2 != "0/0" { print; bad = 1 } END { exit bad }'; then :; else
    fail "tar.gz entries not owned by root"
fi

# --- Each installation ---------------------------------------------------------------------
dpkg-deb -x "$deb" "$work/deb-root" || fail "dpkg -x failed"
mkdir -p "$work/tgz-root"
tar -xzf "$tgz" -C "$work/tgz-root" || fail "tar -x failed"
tgz_top=$work/tgz-root/$(basename "$tgz" .tar.gz)
cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"

skipped=0
check_installation() { # label, prefix
    local label=$1 prefix=$2 files
    files=$(cd "$prefix" 2>/dev/null && find . -type f -printf '%m %P\n' | sort -k2)
    [ "$files" = "$(echo "$expected_files" | sort -k2)" ] ||
        fail "$label: files differ from what is expected:$(diff <(echo "$expected_files" | sort -k2) <(echo "$files"))"

    local page
    for page in climora climora-sim; do
        gzip -t "$prefix/share/man/man1/$page.1.gz" 2>/dev/null || fail "$label: $page.1.gz is no gzip file"
        local warnings
        warnings=$(man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$label: man $page warns: $warnings"
    done

    # Alone: banner line, then the usage text, status 1, nothing on standard error.
    local out status
    out=$("$prefix/bin/climora" 2>"$work/stderr")
    status=$?
    [ $status -eq 1 ] || fail "$label: climora alone exited with $status"
    [[ $(echo "$out" | head -n 1) =~ ^climora\ V[0-9.]+\ \(build\ on\ [A-Z][a-z]{2}\ [\ 1-3][0-9]\ [0-9]{4}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\)\ .+ ]] ||
        fail "$label: banner line \"$(echo "$out" | head -n 1)\""
    echo "$out" | grep -q '^Usage: climora \[options\]$' || fail "$label: no usage line"
    [ ! -s "$work/stderr" ] || fail "$label: climora alone wrote to standard error"

    # Against the simulated sensor, its only serial port. climora waits 1 ms for an answer: on a
    # loaded machine the simulator may miss that, which reads as no response; only such a run,
    # cut short by NaN, is tried again, after a pause that doubles each time (load comes in bursts).
    local attempt pause=0.05 realtime=()
    [ "$(id -u)" -eq 0 ] && realtime=(--realtime)
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        if [ "$attempt" -gt 1 ]; then
            sleep "$pause"
            pause=$(awk -v p="$pause" 'BEGIN { print (p < 1 ? 2 * p : 2) }')
        fi
        out=$("$prefix/bin/climora-sim" "${realtime[@]}" --com 3 -- "$prefix/bin/climora" -d COM3 -a \
            2>"$work/stderr")
        status=$?
        case $status:$out in
            0:$'23.45\n41.20') break ;;
            77:*)
                skipped=1
                echo "$label: no namespace for the simulator: $(cat "$work/stderr")"
                break ;;
            1:NaN | 1:$'23.45\nNaN') echo "$label: a late answer, attempt $attempt" ;;
            *) break ;;
        esac
    done
    if [ $status -ne 77 ] && { [ $status -ne 0 ] || [ "$out" != $'23.45\n41.20' ]; }; then
        fail "$label: climora against the simulator: status $status, output \"$out\", $(cat "$work/stderr")"
    fi
    echo "$label: checked"
}
check_installation "deb" "$work/deb-root/usr"
check_installation "tar.gz" "$tgz_top"
check_installation "cmake --install" "$work/installed"

[ $failures -eq 0 ] || exit 1
[ $skipped -eq 0 ] || exit 77
echo "packages: $(basename "$deb") ($(stat -c %s "$deb") bytes), $(basename "$tgz") ($(stat -c %s "$tgz") bytes) checked"
