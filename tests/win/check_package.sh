#!/usr/bin/env bash
# Makes the Windows release zip of a build tree in a directory of its own and checks it: named
# NAME.zip, holding the folder NAME with the very climora.exe that was built, README.txt and
# LICENSE.txt (the licence), both text files with CR LF line ends only, and nothing else.
# Usage: check_package.sh SOURCE_DIR BUILD_DIR WORK_DIR NAME EXE
set -uo pipefail
source_dir=$1 build=$2 work=$3 name=$4 exe=$5

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
if ! bash "$source_dir/packaging/make-packages.sh" "$build/packaging/packaging.env" "$work/out" \
    >"$work/make.log" 2>&1; then
    cat "$work/make.log"
    echo "FAIL: make-packages.sh failed"
    exit 1
fi
zip=$work/out/$name.zip
[ -f "$zip" ] || { ls "$work/out"; echo "FAIL: no $name.zip"; exit 1; }

entries=$(zipinfo -1 "$zip" | sort)
expected=$(printf '%s\n' "$name/" "$name/LICENSE.txt" "$name/README.txt" "$name/climora.exe")
[ "$entries" = "$expected" ] || fail "$name.zip holds:"$'\n'"$entries"$'\n'"expected:"$'\n'"$expected"

mkdir -p "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip") || fail "unzip failed"
cmp -s "$work/unpacked/$name/climora.exe" "$exe" || fail "climora.exe in $name.zip is not $exe"

# Text files for Notepad: every line ends with CR LF, and there is no LF without its CR.
for text in README.txt LICENSE.txt; do
    file=$work/unpacked/$name/$text
    [ -s "$file" ] || { fail "$text is missing or empty"; continue; }
    lf=$(tr -cd '\n' <"$file" | wc -c)
    crlf=$(grep -c $'\r$' "$file")
    [ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ] || fail "$text: $crlf of $lf lines end with CR LF"
    [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$text: the last line has no CR LF"
    grep -q '@[A-Z_]*@' "$file" && fail "$text: a placeholder is left: $(grep -o '@[A-Z_]*@' "$file")"
done
tr -d '\r' <"$work/unpacked/$name/LICENSE.txt" | cmp -s - "$source_dir/LICENSE" ||
    fail "LICENSE.txt is not LICENSE"
readme=$(tr -d '\r' <"$work/unpacked/$name/README.txt")
# What a Windows user looks for in it.
for topic in "Device Manager" "PowerShell" "errorlevel" "Exit status" "Known limits" "LICENSE.txt" \
    "climora -d COM3"; do
    grep -q -F "$topic" <<<"$readme" || fail "README.txt does not mention \"$topic\""
done
long=$(awk 'length > 79' <<<"$readme")
[ -z "$long" ] || fail "README.txt has lines over 79 characters: $long"

[ $failures -eq 0 ] || exit 1
echo "$name.zip: $(echo "$entries" | tr '\n' ' ')checked"
