#!/usr/bin/env bash
# Debian's lintian, at its most demanding (pedantic, info and experimental tags), has nothing to
# say about the Debian packages: every tag is fixed or overridden, and each override in a
# package carries its reason on the one comment line above it.
# Usage: lintian.sh PACKAGE_DIR
# Exit status 77 (skipped) where lintian is not installed.
set -uo pipefail
packages=$1
export LC_ALL=C.UTF-8

command -v lintian >/dev/null || { echo "lintian is not installed (Debian: lintian)"; exit 77; }

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

debs=("$packages"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no .deb in $packages"; exit 1; }

# An unused override is reported too (as an info tag).
options=(--pedantic --display-info --display-experimental --no-cfg)
# Root gets a warning of its own on standard error; it is not about the packages.
report=$(lintian "${options[@]}" "${debs[@]}" 2>&1 |
    grep -v -x 'running with root privileges is not recommended!')
if [ -n "$report" ]; then
    fail "lintian reports:"
    lintian "${options[@]}" --info "${debs[@]}" 2>&1 | grep -v -x 'running with root privileges is not recommended!'
fi

# Each override is the line right after a single comment line, its reason.
for deb in "${debs[@]}"; do
    while IFS= read -r member; do
        overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$member")
        problems=$(echo "$overrides" | awk '
            /^#/ { comments++; reason = $0; next }
            /^[ \t]*$/ { comments = 0; next }
            {
                if (comments != 1 || reason ~ /^#[ \t]*$/) print "line " NR ": " $0
                comments = 0
            }')
        [ -z "$problems" ] ||
            fail "$(basename "$deb"): ${member#./}: an override without a one-line reason: $problems"
        echo "$(basename "$deb"): ${member#./}:"
        echo "$overrides" | sed 's/^/    /'
    done < <(dpkg-deb -c "$deb" | awk '{ print $NF }' | grep '^\./usr/share/lintian/overrides/.')
done

echo "lintian ${options[*]} on $(for deb in "${debs[@]}"; do basename "$deb"; done | tr '\n' ' ')"
lintian "${options[@]}" --show-overrides "${debs[@]}" 2>&1 |
    grep -v -x 'running with root privileges is not recommended!'
[ $failures -eq 0 ] || exit 1
echo "lintian: nothing reported beyond the overrides above"
