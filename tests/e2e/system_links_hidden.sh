#!/usr/bin/env bash
# The simulator's runner hides the machine's system port links: in a mount namespace of this test
# whose /etc is an overlay (nothing is written to the real /etc) holding /etc/climora/ports/com3
# -> /dev/null, climora run in the runner still reads the simulated sensor on COM3, and the
# command does not see the link at all.
# Usage: system_links_hidden.sh CLIMORA_SIM CLIMORA WORKDIR
# Exit status: 0 passed, 1 failed, 77 no mount namespace or overlay may be made here (skipped).
set -uo pipefail
if [ "${1-}" != --inside ]; then
    sim=$(realpath "$1") climora=$(realpath "$2") work=$3
    rm -rf "$work"
    mkdir -p "$work/layer" "$work/config"
    work=$(realpath "$work")
    options=(-m)
    [ "$(id -u)" = 0 ] || options=(-U -r -m)
    unshare "${options[@]}" true 2>/dev/null || { echo "skipped: no mount namespace here"; exit 77; }
    exec unshare "${options[@]}" bash "$0" --inside "$sim" "$climora" "$work"
fi
sim=$2 climora=$3 work=$4

mount --make-rprivate / &&
    mount -t tmpfs layer "$work/layer" &&
    mkdir "$work/layer/upper" "$work/layer/work" &&
    mount -t overlay overlay \
        -o "lowerdir=/etc,upperdir=$work/layer/upper,workdir=$work/layer/work" /etc ||
    { echo "skipped: no overlay on /etc here"; exit 77; }
mkdir -p /etc/climora/ports && ln -sfn /dev/null /etc/climora/ports/com3 || exit 1

export XDG_CONFIG_HOME=$work/config # the user's links: none
failures=0
if ! [ -L /etc/climora/ports/com3 ]; then
    echo "FAIL: the decoy /etc/climora/ports/com3 was not made"
    failures=1
fi
if "$sim" --no-port -- test -e /etc/climora/ports/com3; then
    echo "FAIL: the command in the runner sees /etc/climora/ports/com3"
    failures=1
fi
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    out=$("$sim" --com 3 -- "$climora" -v -d COM3 2>&1)
    status=$?
    [[ $out == *"No response."* ]] || break # a late answer on a busy machine: again
    sleep 0.2
done
if [ $status -ne 0 ] || [[ $out != *$'\n23.45' ]]; then
    echo "FAIL: climora -v -d COM3 in the runner: status $status, output: $out"
    failures=1
fi
[ $failures -eq 0 ] || exit 1
echo "ok: /etc/climora/ports/com3 -> /dev/null is hidden from the runner's command; COM3 read 23.45"
