#!/usr/bin/env bash
# Two builds of climora with the same SOURCE_DATE_EPOCH, from two copies of the sources in
# different places and in two different build directories, must give the same executable, and
# it must show that moment (UTC) as its build date and time. Checked for the release build and
# for a build with debug information, where paths would show first.
# Usage: reproducible.sh SOURCE_DIR WORK_DIR native|windows [CMAKE ARGUMENTS...]
set -euo pipefail
source_dir=$1 work=$2 kind=$3
shift 3
cmake_arguments=("$@")

# 5 March 2026 07:08:09 UTC: a day of one digit shows the space padding of the date.
epoch=1772694489
date=$(date -u -d "@$epoch" '+%b %e %Y')
time=$(date -u -d "@$epoch" '+%H:%M:%S')
exe=climora
[ "$kind" = windows ] && exe=climora.exe

rm -rf "$work"
mkdir -p "$work/elsewhere/copy"
# The sources without build trees and tests (a build of the program alone does not read them).
for item in "$source_dir"/*; do
    case $(basename "$item") in
        build* | out | tests) continue ;;
    esac
    [ -e "$item/CMakeCache.txt" ] || [[ $work/ == "$item"/* ]] || cp -r "$item" "$work/elsewhere/copy/"
done

build() { # source, build directory, build type
    SOURCE_DATE_EPOCH=$epoch cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE="$3" \
        -DCLIMORA_TESTS=OFF "${cmake_arguments[@]}" >"$2.log" 2>&1 &&
        cmake --build "$2" --target climora >>"$2.log" 2>&1 ||
        { cat "$2.log"; echo "FAIL: the build in $2 failed"; exit 1; }
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for type in Release RelWithDebInfo; do
    first=$work/first-$type
    second=$work/elsewhere/second-build-$type
    build "$source_dir" "$first" "$type"
    build "$work/elsewhere/copy" "$second" "$type"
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

if [ "$kind" = native ]; then
    banner=$("$work/first-Release/$exe" | head -n 1 || true)
    case $banner in
        "climora V"*" (build on $date $time) "*) ;;
        *) fail "banner \"$banner\" lacks (build on $date $time)" ;;
    esac
fi
[ $failures -eq 0 ] || exit 1
echo "reproducible: the $kind builds are identical"
