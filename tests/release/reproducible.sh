#!/usr/bin/env bash
# Two builds of climora with the same SOURCE_DATE_EPOCH, from two copies of the sources in
# different places and in two different build directories, must give the same executable, and
# it must show that moment (UTC) as its build date and time. Checked for the release build and
# for a build with debug information, where paths would show first. The release builds also make
# the release packages (native: the three .deb files and the tar.gz; windows: the zip), the second one
# in another time zone (Asia/Tokyo) and under umask 077, from sources copied under that umask:
# every package must come out the same, its directories 0755 and its files dated at that moment.
# Usage: reproducible.sh SOURCE_DIR WORK_DIR native|windows VERSION [CMAKE ARGUMENTS...]
set -euo pipefail
export LC_ALL=C
source_dir=$1 work=$2 kind=$3 version=$4
shift 4
cmake_arguments=("$@")

# 5 March 2026 07:08:09 UTC: a day of one digit shows the space padding of the date.
epoch=1772694489
date=$(date -u -d "@$epoch" '+%b %e %Y')
time=$(date -u -d "@$epoch" '+%H:%M:%S')
exe=climora
[ "$kind" = windows ] && exe=climora.exe

rm -rf "$work"
mkdir -p "$work/elsewhere/copy"
# The sources without build trees and tests (a build of the program alone does not read them),
# copied as a checkout under umask 077 leaves them: readable by their owner only.
for item in "$source_dir"/*; do
    case $(basename "$item") in
        build* | out | tests) continue ;;
    esac
    [ -e "$item/CMakeCache.txt" ] || [[ $work/ == "$item"/* ]] ||
        (umask 077 && cp -r --no-preserve=mode "$item" "$work/elsewhere/copy/")
done

build() { # source, build directory, build type, target
    SOURCE_DATE_EPOCH=$epoch cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE="$3" \
        -DCLIMORA_TESTS=OFF "${cmake_arguments[@]}" >"$2.log" 2>&1 &&
        cmake --build "$2" --target "$4" >>"$2.log" 2>&1 ||
        { cat "$2.log"; echo "FAIL: the build in $2 failed"; exit 1; }
}
# The second build: another time zone, another umask.
build_elsewhere() {
    (umask 077 && TZ=Asia/Tokyo build "$@")
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for type in Release RelWithDebInfo; do
    first=$work/first-$type
    second=$work/elsewhere/second-build-$type
    target=climora
    [ "$type" = Release ] && target=packages
    build "$source_dir" "$first" "$type" "$target"
    build_elsewhere "$work/elsewhere/copy" "$second" "$type" "$target"
    if ! cmp -s "$first/$exe" "$second/$exe"; then
        fail "$type: the two builds differ in $(cmp -l "$first/$exe" "$second/$exe" | wc -l) bytes"
    fi
    for place in "$source_dir" "$work"; do
        if grep -q -a -F "$place" "$first/$exe" "$second/$exe"; then
            fail "$type: $exe holds the path $place"
        fi
    done
    for text in "$date" "$time"; do
        grep -q -a -F "$text" "$first/$exe" || fail "$type: $exe lacks the build stamp $date $time"
    done
    echo "$kind $type: $(stat -c %s "$first/$exe") bytes, sha256 $(sha256sum <"$first/$exe" | cut -c1-16)"
done

# Every package, byte for byte; inside, directories 0755 and every entry dated at the epoch.
packages=$(cd "$work/first-Release/packages" && ls)
expected_packages="climora-${version}-win64.zip"
[ "$kind" = native ] && expected_packages=$(printf '%s\n' "climora-${version}-linux-$(uname -m).tar.gz" \
    "climora-sim_${version}_$(dpkg --print-architecture).deb" \
    "climora-monitoring_${version}_$(dpkg --print-architecture).deb" \
    "climora_${version}_$(dpkg --print-architecture).deb" | sort)
[ "$packages" = "$expected_packages" ] || fail "packages made: $packages; expected: $expected_packages"
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M')
for package in $packages; do
    first=$work/first-Release/packages/$package
    second=$work/elsewhere/second-build-Release/packages/$package
    sum=$(sha256sum <"$first" | cut -d' ' -f1)
    if [ ! -f "$second" ]; then
        fail "$package: not made by the second build"
    elif [ "$sum" != "$(sha256sum <"$second" | cut -d' ' -f1)" ]; then
        fail "$package: the two builds differ"
    fi
    case $package in
        *.deb) listing=$(TZ=UTC0 dpkg-deb -c "$first" | awk '{ print $1, $4, $5, $6 }') ;;
        *.tar.gz) listing=$(tar -tvzf "$first" --utc | awk '{ print $1, $4, $5, $6 }') ;;
        # The zip's times as stored (local time of the maker, which must have been UTC).
        *.zip) listing=$(zipinfo -T -l "$first" | awk '/^[-d]/ { t = $8; print $1, substr(t, 1, 4) "-" substr(t, 5, 2) "-" substr(t, 7, 2), substr(t, 10, 2) ":" substr(t, 12, 2), $NF }') ;;
    esac
    bad_dirs=$(echo "$listing" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"')
    [ -z "$bad_dirs" ] || fail "$package: directories not 0755: $bad_dirs"
    bad_files=$(echo "$listing" | awk '$1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x"')
    [ -z "$bad_files" ] || fail "$package: files neither 0644 nor 0755: $bad_files"
    bad_times=$(echo "$listing" | awk -v s="$stamp" '$2 " " $3 != s')
    [ -z "$bad_times" ] || fail "$package: entries not dated $stamp UTC: $bad_times"
    echo "$package: $(stat -c %s "$first") bytes, sha256 $sum, $(echo "$listing" | wc -l) entries"
done

if [ "$kind" = native ]; then
    # In the simulator's namespace, as every run of climora in the tests, where no real port
    # can be reached; the package build made the simulator too.
    banner=$("$work/first-Release/tools/climora-sim" --com 3 -- "$work/first-Release/$exe" |
        head -n 1 || true)
    case $banner in
        "climora V"*" (build on $date $time) "*) ;;
        *) fail "banner \"$banner\" lacks (build on $date $time)" ;;
    esac
fi
[ $failures -eq 0 ] || exit 1
echo "reproducible: the $kind builds are identical"
