#!/usr/bin/env bash
# Installs what building and testing climora needs, from Debian's packages, when it is missing.
# Usage: scripts/setup.sh [native|all]   (native: enough to build and try climora on Linux)
set -euo pipefail
want=${1:-all}

native_pkgs=(cmake make g++ googletest libgtest-dev python3)
# The real-drivers rig boots Debian's own kernel in QEMU with an initramfs made of busybox and
# the kernel's modules (installing the kernel in a container runs update-initramfs: slow, harmless).
rig_pkgs=(qemu-system-x86 linux-image-amd64 busybox-static kmod)
all_pkgs=("${native_pkgs[@]}" clang libclang-rt-14-dev g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
          wine wine64 valgrind strace zip groff-base man-db dpkg-dev file "${rig_pkgs[@]}")
if [ "$want" = native ]; then pkgs=("${native_pkgs[@]}"); else pkgs=("${all_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; install them as root (apt-get install ...)" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
