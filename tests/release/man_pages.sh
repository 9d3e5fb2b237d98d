#!/usr/bin/env bash
# The manual pages render without a warning, carry the version, are found by their names, and
# describe every option that the programs' own usage texts list.
# Usage: man_pages.sh DOC_DIR CLIMORA CLIMORA_SIM VERSION CHECK_CLIMORA
set -uo pipefail
doc=$1 climora=$2 sim=$3 version=$4 check=$5
export LC_ALL=C.UTF-8 MANWIDTH=80

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Each option form of a usage text, as "-x" or "--name".
options_of() {
    grep -o -E '(^|[ ,[])--?[a-z][a-z-]*' | sed -E 's/^[ ,[]//' | sed -E 's/-$//' | sort -u
}

# page, the program's usage text, the NAME line whatis must show
check_page() {
    local page=$1 usage=$2 whatis=$3 name
    name=$(basename "$page")
    [ -s "$page" ] || { fail "$name: missing"; return; }

    local warnings text
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "$name: groff failed"
    [ -z "$warnings" ] || fail "$name: groff warns: $warnings"
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man failed"
    [ -z "$warnings" ] || fail "$name: man warns: $warnings"
    # Plain text on long lines without hyphenation, to search in.
    text=$(groff -man -Tascii -P-cbou -rHY=0 -rLL=250n "$page" 2>/dev/null)
    # The gzipped page that is installed is the same page.
    if ! zcat "$page.gz" 2>/dev/null | cmp -s - "$page"; then
        fail "$name: $name.gz is not the gzipped page"
    fi

    grep -q '@[A-Z_]*@' "$page" && fail "$name: a placeholder is left: $(grep -o '@[A-Z_]*@' "$page")"
    # The footer names the version.
    echo "$text" | grep -v '^ *$' | tail -n 1 | grep -q -F "climora $version" ||
        fail "$name: footer lacks climora $version"
    # whatis finds the page by its NAME section.
    local found
    found=$(lexgrog "$page" 2>&1)
    grep -q -F "$whatis" <<<"$found" || fail "$name: NAME section reads as \"$found\""

    # Every option form of the usage text is described, as a word of its own.
    local option count=0
    while read -r option; do
        count=$((count + 1))
        # A here-string, not echo into grep -q: grep leaves at its first match, and under
        # pipefail the echo's broken pipe would then fail the check now and then.
        grep -q -E -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" ||
            fail "$name: option $option of the usage text is not described"
    done < <(echo "$usage" | options_of)
    [ $count -ge 5 ] || fail "$name: only $count options found in the usage text"
    echo "$name: rendered, $count options described"
}

# climora prints its usage text when it is given no device; its status is then 1. Like every run
# of climora in the tests it runs in the simulator's namespace, where no real port can be reached.
climora_usage=$("$sim" --com 3 -- "$climora" | sed -n '/^Options:/,$p')
[ -n "$climora_usage" ] || fail "climora printed no usage text (no private namespace here?)"
check_page "$doc/climora.1" "$climora_usage" "climora - read temperature and humidity"
sim_usage=$("$sim" --help)
check_page "$doc/climora-sim.1" "$sim_usage" "climora-sim - simulated climora sensor"
# The plugin refuses to run climora without a COM name; its help needs no port.
check_usage=$("$check" --help)
check_page "$doc/check_climora.1" "$check_usage" "check_climora - monitoring plugin for the temperature"

[ $failures -eq 0 ] || exit 1
echo "man pages: all checks passed"
