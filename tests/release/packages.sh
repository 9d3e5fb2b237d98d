#!/usr/bin/env bash
# Checks the Linux packages that packaging/make-packages.sh made from a build tree (the Debian
# packages climora, climora-sim and climora-monitoring, and the tar.gz), and the installation of the build tree by
# `cmake --install`: the Debian control fields, the files of each form with their modes and
# owners, and each installed climora: alone (banner and usage text) and against the simulated
# sensor through an installed climora-sim, and each installed check_climora with the climora
# installed beside it.
# Usage: packages.sh BUILD_DIR PACKAGE_DIR WORK_DIR VERSION musl|glibc
#   (the C library that the build links into climora)
# Exit status 77 (skipped) when everything else passed but no namespace could be made for the
# simulator.
set -uo pipefail
build=$1 packages=$2 work=$3 version=$4 libc=$5
export LC_ALL=C.UTF-8 MANWIDTH=80
arch=$(dpkg --print-architecture)

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
deb=$packages/climora_${version}_${arch}.deb
sim_deb=$packages/climora-sim_${version}_${arch}.deb
monitoring_deb=$packages/climora-monitoring_${version}_all.deb
tgz=$(ls "$packages"/climora-"$version"-linux-*.tar.gz 2>/dev/null | head -n 1)
for package in "$deb" "$sim_deb" "$monitoring_deb"; do
    [ -f "$package" ] || { ls "$packages"; echo "FAIL: no $(basename "$package")"; exit 1; }
done
[ -n "$tgz" ] || { ls "$packages"; echo "FAIL: no climora-$version-linux-*.tar.gz"; exit 1; }

# Every file that each form holds, below its root, with its mode. The tool's package may hold a
# lintian override besides (the lintian test checks what it says).
deb_files="755 usr/bin/climora
644 usr/share/bash-completion/completions/climora
644 usr/share/doc/climora/README.md.gz
644 usr/share/doc/climora/changelog.gz
644 usr/share/doc/climora/copyright
644 usr/share/man/man1/climora.1.gz"
sim_deb_files="755 usr/bin/climora-sim
644 usr/share/doc/climora-sim/changelog.gz
644 usr/share/doc/climora-sim/copyright
644 usr/share/man/man1/climora-sim.1.gz"
monitoring_deb_files="755 usr/lib/nagios/plugins/check_climora
755 usr/libexec/climora-monitoring/climora-textfile
644 usr/lib/systemd/system/climora-textfile@.service
644 usr/lib/systemd/system/climora-textfile@.timer
644 usr/share/doc/climora-monitoring/changelog.gz
644 usr/share/doc/climora-monitoring/copyright
644 usr/share/lintian/overrides/climora-monitoring
644 usr/share/man/man1/check_climora.1.gz
644 etc/nagios-plugins/config/climora.cfg"
tgz_files="755 bin/climora
755 lib/nagios/plugins/check_climora
644 share/man/man1/check_climora.1.gz
644 share/bash-completion/completions/climora
644 share/doc/climora/LICENSE
644 share/doc/climora/README.md
644 share/man/man1/climora.1.gz"
installed_files="$tgz_files
755 bin/climora-sim
644 share/man/man1/climora-sim.1.gz"

# --- The Debian packages' control fields ---------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
check_fields() { # package file; lines "Field|regex" on standard input
    local package=$1 name pattern value
    while IFS='|' read -r name pattern; do
        value=$(field "$package" "$name")
        [[ $value =~ $pattern ]] ||
            fail "$(basename "$package"): field $name is \"$value\", expected /$pattern/"
    done
    local description summary long
    description=$(field "$package" Description)
    summary=$(echo "$description" | head -n 1)
    long=$(echo "$description" | tail -n +2)
    [ -n "$summary" ] && [ ${#summary} -le 80 ] ||
        fail "$(basename "$package"): short description \"$summary\""
    [ "$(echo "$long" | grep -c .)" -ge 2 ] || fail "$(basename "$package"): long description missing"
    echo "$long" | awk 'length > 80 { bad = 1 } END { exit bad }' ||
        fail "$(basename "$package"): description lines over 80"
}
common_fields="Version|^${version//./\\.}$
Architecture|^${arch}$
Maintainer|^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[a-z]+>$
Section|^utils$
Priority|^optional$
Installed-Size|^[1-9][0-9]*$
Homepage|^https://[a-z0-9.-]+\.[a-z]+/"
check_fields "$deb" <<END
Package|^climora$
$common_fields
END
check_fields "$sim_deb" <<END
Package|^climora-sim$
Source|^climora$
$common_fields
Depends|(^|, )libc6( |,|$)
Depends|(^|, )libstdc\+\+6( |,|$)
END
# The plugin is a shell script: for every architecture, with the climora of its version.
check_fields "$monitoring_deb" <<END
Package|^climora-monitoring$
Source|^climora$
$(echo "$common_fields" | grep -v -e '^Architecture|' -e '^Section|')
Architecture|^all$
Section|^net$
Depends|^climora \(>= ${version//./\.}\)$
END
[ -z "$(field "$monitoring_deb" Built-Using)" ] || fail "climora-monitoring has Built-Using"
field "$deb" Maintainer | grep -q -F '.invalid' && fail "the maintainer's address is no address"

# A static climora depends on nothing and names the C library inside in Built-Using: a source
# package that builds a libc.a, at the version installed here. A dynamic one has Depends.
dpkg-deb -x "$deb" "$work/tool-only"
if readelf -d "$work/tool-only/usr/bin/climora" 2>/dev/null | grep -q '(NEEDED)'; then
    [ -n "$(field "$deb" Depends)" ] || fail "climora is linked dynamically but has no Depends"
else
    [ -z "$(field "$deb" Depends)" ] || fail "static climora depends on $(field "$deb" Depends)"
    libc_sources=$(dpkg -S '*/libc.a' 2>/dev/null | sed 's/: .*//' | tr ',' '\n' | tr -d ' ' |
        xargs -r dpkg-query -W -f='${source:Package} (= ${source:Version})\n' | sort -u)
    using=$(field "$deb" Built-Using)
    grep -q -x -F "$using" <<<"$libc_sources" ||
        fail "Built-Using \"$using\" names none of the C libraries installed: $libc_sources"
    [[ $using == "$libc "* ]] || fail "Built-Using \"$using\": the build links $libc into climora"
fi
[ -z "$(field "$sim_deb" Built-Using)" ] || fail "climora-sim has Built-Using"

# --- Hardening of the programs in the Debian packages -------------------------------------
# What dpkg-buildflags' relro and bindnow leave in any ELF program, static or not: a read-only
# segment after relocation and, where there is a dynamic section, immediate binding; and every
# program is position-independent (the static climora a static PIE), so that it is loaded at a
# random address. (lintian checks the dynamically linked ones itself, and their fortified calls.)
dpkg-deb -x "$sim_deb" "$work/sim-only" || fail "dpkg-deb -x $(basename "$sim_deb") failed"
for program in "$work/tool-only/usr/bin/climora" "$work/sim-only/usr/bin/climora-sim"; do
    readelf -l -W "$program" | grep -q 'GNU_RELRO' || fail "$(basename "$program"): no RELRO segment"
    readelf -h "$program" | grep -q 'Type: *DYN' || fail "$(basename "$program"): not position-independent"
    if readelf -d "$program" | grep -q 'Dynamic section'; then
        readelf -d "$program" | grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
            fail "$(basename "$program"): not bound at start (no BIND_NOW)"
    fi
done

# --- Owners in the archives: root only -----------------------------------------------------
for package in "$deb" "$sim_deb" "$monitoring_deb"; do
    if dpkg-deb -c "$package" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }'; then :; else
        fail "$(basename "$package"): entries not owned by root/root"
    fi
done
if tar -tvzf "$tgz" | awk '$2 != "root/root" && $2 != "0/0" { print; bad = 1 } END { exit bad }'; then :; else
    fail "tar.gz entries not owned by root"
fi

# --- The files of each form ----------------------------------------------------------------
check_files() { # label, root, expected "mode path" lines
    local label=$1 root=$2 expected files
    expected=$(echo "$3" | sort -k2)
    files=$(cd "$root" 2>/dev/null && find . -type f -printf '%m %P\n' |
        grep -v ' usr/share/lintian/overrides/climora$' | sort -k2)
    [ "$files" = "$expected" ] ||
        fail "$label: files differ from what is expected:$(diff <(echo "$expected") <(echo "$files"))"
}
check_files "$(basename "$deb")" "$work/tool-only" "$deb_files"
check_files "$(basename "$sim_deb")" "$work/sim-only" "$sim_deb_files"
dpkg-deb -x "$monitoring_deb" "$work/monitoring-only" || fail "dpkg-deb -x $(basename "$monitoring_deb") failed"
check_files "$(basename "$monitoring_deb")" "$work/monitoring-only" "$monitoring_deb_files"
# Its command definition for Debian's nagios4 is a conffile, and the only one of the packages.
conffiles=$(dpkg-deb --ctrl-tarfile "$monitoring_deb" | tar -xOf - ./conffiles 2>/dev/null)
[ "$conffiles" = /etc/nagios-plugins/config/climora.cfg ] ||
    fail "climora-monitoring's conffiles: \"$conffiles\""
# The Debian packages installed together.
dpkg-deb -x "$deb" "$work/deb-root" && dpkg-deb -x "$sim_deb" "$work/deb-root" &&
    dpkg-deb -x "$monitoring_deb" "$work/deb-root" || fail "dpkg-deb -x failed"
mkdir -p "$work/tgz-root"
tar -xzf "$tgz" -C "$work/tgz-root" || fail "tar -x failed"
tgz_top=$work/tgz-root/$(basename "$tgz" .tar.gz)
check_files "$(basename "$tgz")" "$tgz_top" "$tgz_files"
cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"
check_files "cmake --install" "$work/installed" "$installed_files"
cmp -s "$tgz_top/share/doc/climora/LICENSE" "$(dirname "$0")/../../LICENSE" ||
    fail "the tar.gz's LICENSE is not the project's"

# --- Each installation ---------------------------------------------------------------------
skipped=0
check_installation() { # label, prefix, climora-sim to run it with
    local label=$1 prefix=$2 sim=$3 page
    for page in "$prefix"/share/man/man1/*.1.gz; do
        gzip -t "$page" 2>/dev/null || fail "$label: $(basename "$page") is no gzip file"
        local warnings
        warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$label: man $(basename "$page") warns: $warnings"
    done

    # Alone: banner line, then the usage text, status 1, nothing on standard error.
    local out status
    out=$("$prefix/bin/climora" 2>"$work/stderr")
    status=$?
    [ $status -eq 1 ] || fail "$label: climora alone exited with $status"
    [[ $(echo "$out" | head -n 1) =~ ^climora\ V[0-9.]+\ \(build\ on\ [A-Z][a-z]{2}\ [\ 1-3][0-9]\ [0-9]{4}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\)\ .+ ]] ||
        fail "$label: banner line \"$(echo "$out" | head -n 1)\""
    grep -q '^Usage: climora \[options\]$' <<<"$out" || fail "$label: no usage line"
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
        # No port links of the user who runs the tests (the runner hides the system's).
        out=$(XDG_CONFIG_HOME=$work/no-port-links "$sim" "${realtime[@]}" --com 3 -- \
            "$prefix/bin/climora" -d COM3 -a 2>"$work/stderr")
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

    # The plugin, with no CLIMORA in its environment: it runs PREFIX/bin/climora.
    local expected="CLIMORA OK - temperature 23.45, humidity 41.20 | temperature=23.45;30 humidity=41.20"
    pause=0.05
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        [ $status -ne 77 ] || break
        [ "$attempt" -eq 1 ] || sleep "$pause"
        pause=$(awk -v p="$pause" 'BEGIN { print (p < 1 ? 2 * p : 2) }')
        out=$(env -u CLIMORA XDG_CONFIG_HOME=$work/no-port-links "$sim" "${realtime[@]}" --com 3 -- \
            "$prefix/lib/nagios/plugins/check_climora" -d COM3 -w 30 2>"$work/stderr")
        status=$?
        case $out in
            *"ERROR: No response."* | *"ERROR: Incomplete response."*)
                echo "$label: check_climora: a late answer, attempt $attempt" ;;
            *) break ;;
        esac
    done
    if [ $status -ne 77 ] && { [ $status -ne 0 ] || [ "$out" != "$expected" ]; }; then
        fail "$label: check_climora against the simulator: status $status, output \"$out\", $(cat "$work/stderr")"
    fi
    echo "$label: checked"
}
check_installation "deb" "$work/deb-root/usr" "$work/deb-root/usr/bin/climora-sim"
check_installation "tar.gz" "$tgz_top" "$work/deb-root/usr/bin/climora-sim"
check_installation "cmake --install" "$work/installed" "$work/installed/bin/climora-sim"

[ $failures -eq 0 ] || exit 1
[ $skipped -eq 0 ] || exit 77
for package in "$deb" "$sim_deb" "$monitoring_deb" "$tgz"; do
    echo "packages: $(basename "$package") ($(stat -c %s "$package") bytes) checked"
done
