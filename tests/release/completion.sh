#!/usr/bin/env bash
# The bash completion that the Debian package installs: bash registers it for climora, it offers
# the options that climora accepts, and after -d / --device the COM names that lead to a port:
# links comN in the user's and the system's port directories and /dev/ttyS(N-1) nodes. Runs in
# a private HOME, XDG_CONFIG_HOME and stand-in root (for /etc and /dev), never the real ones.
# Usage: completion.sh PACKAGE_DIR WORK_DIR
set -uo pipefail
packages=$1 work=$2
export LC_ALL=C

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

deb=$(ls "$packages"/climora_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no climora_*.deb in $packages"; exit 1; }
rm -rf "$work"
mkdir -p "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
completion=$work/deb/usr/share/bash-completion/completions/climora
[ -f "$completion" ] || { echo "FAIL: $(basename "$deb") has no bash completion for climora"; exit 1; }

# The stand-in machine: a user with links in both kinds of user directory, system links, serial
# nodes, and names that lead to no COM port.
home=$work/home xdg=$work/xdg root=$work/root
mkdir -p "$home/.config/climora/ports" "$xdg/climora/ports" "$root/etc/climora/ports" "$root/dev"
ln -s /dev/ttyUSB0 "$xdg/climora/ports/com12"
ln -s /nowhere "$xdg/climora/ports/com3" # dangling: still the user's COM3
ln -s /dev/ttyACM0 "$home/.config/climora/ports/com20"
ln -s /dev/ttyUSB1 "$root/etc/climora/ports/com7"
ln -s /dev/ttyUSB2 "$root/etc/climora/ports/com12" # the same name twice
for name in com0 com100 com07 COM5 comX com5.bak; do
    ln -s /dev/null "$xdg/climora/ports/$name"
    ln -s /dev/null "$root/etc/climora/ports/$name"
done
for name in ttyS0 ttyS1 ttyS3 ttyS99 ttyUSB0 ttyACM0 ttyS; do touch "$root/dev/$name"; done
# Relative XDG_CONFIG_HOME and HOME are no directories for climora: links below them, relative
# to the directory the completion runs in, must not count.
mkdir -p "$work/relative/xdg/climora/ports" "$work/relative/home/.config/climora/ports"
ln -s /dev/ttyUSB3 "$work/relative/xdg/climora/ports/com30"
ln -s /dev/ttyUSB4 "$work/relative/home/.config/climora/ports/com31"
cd "$work" || exit 1

# Runs the completion in a clean bash for the words given (the last one being completed) and
# prints the offers on one line. HOME and XDG_CONFIG_HOME as the case sets them.
complete_words() { # environment assignments ..., --, words ...
    local env_args=()
    while [ "$1" != -- ]; do env_args+=("$1"); shift; done
    shift
    env -i PATH="$PATH" "${env_args[@]}" bash --norc --noprofile -c '
        _climora_root=$1
        source "$2" || exit 3
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        _climora climora "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        echo "${COMPREPLY[*]}"' completion "$root" "$completion" "$@"
}

all="COM1 COM2 COM3 COM4 COM7 COM12"
# environment | words (| between them) | offers expected
while IFS='|' read -r environment words expected; do
    read -r -a env_args <<<"$environment"
    IFS=',' read -r -a word_list <<<"$words," # the comma keeps an empty last word
    got=$(complete_words "${env_args[@]}" -- "${word_list[@]}")
    [ "$got" = "$expected" ] ||
        fail "[$environment] ${word_list[*]}<TAB>: \"$got\", expected \"$expected\""
done <<END
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-|-v --verbose -d --device= -t -h -a --help
HOME=$home XDG_CONFIG_HOME=$xdg|climora,--|--verbose --device= --help
HOME=$home XDG_CONFIG_HOME=$xdg|climora,--d|--device=
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-v,--te|
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-d,|$all
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-v,-a,--device,|$all
HOME=$home XDG_CONFIG_HOME=$xdg|climora,--device,=,|$all
HOME=$home XDG_CONFIG_HOME=$xdg|climora,--device=|$all
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-d,COM1|COM1 COM12
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-d,com1|COM1 COM12
HOME=$home XDG_CONFIG_HOME=$xdg|climora,--device,=,cOm|$all
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-d,/dev/tty|
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-v,|
HOME=$home XDG_CONFIG_HOME=$xdg|climora,-d,COM3,-a,|
HOME=$home|climora,-d,|COM1 COM2 COM4 COM7 COM12 COM20
HOME=$home XDG_CONFIG_HOME=|climora,-d,|COM1 COM2 COM4 COM7 COM12 COM20
HOME=$home XDG_CONFIG_HOME=relative/xdg|climora,-d,|COM1 COM2 COM4 COM7 COM12 COM20
|climora,-d,|COM1 COM2 COM4 COM7 COM12
HOME=|climora,-d,|COM1 COM2 COM4 COM7 COM12
HOME=relative/home|climora,-d,|COM1 COM2 COM4 COM7 COM12
END

# bash finds the function for climora.
registered=$(env -i PATH="$PATH" bash --norc --noprofile -c 'source "$1" && complete -p climora' \
    completion "$completion")
[ "$registered" = "complete -F _climora climora" ] || fail "complete -p climora: \"$registered\""

[ $failures -eq 0 ] || exit 1
echo "completion: all cases passed"
