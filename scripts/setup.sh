#!/usr/bin/env bash
# Installs what building and testing climora needs, from Debian's packages, when it is missing.
# Usage: scripts/setup.sh [native|package|bench|all]
#   native   enough to build, test and try climora on Linux (musl-tools: the static musl build
#            that the packages carry; without it climora is built against glibc)
#   package  what scripts/package.sh needs to make the release packages (no test tools)
#   bench    what bench/run.sh needs
#   all      everything the whole test suite needs (the default)
set -euo pipefail
want=${1:-all}

native_pkgs=(cmake make g++ musl-tools googletest libgtest-dev python3)
package_pkgs=(cmake make g++ musl-tools dpkg-dev zip g++-mingw-w64-x86-64
              binutils-mingw-w64-x86-64)
bench_pkgs=(cmake make g++ musl-tools binutils file)
# The real-drivers rig boots Debian's own kernel in QEMU with an initramfs made of busybox and
# the kernel's modules (installing the kernel in a container runs update-initramfs: slow, harmless).
rig_pkgs=(qemu-system-x86 linux-image-amd64 busybox-static kmod)
# The monitoring plugin's tests read its performance data with the monitoring-plugins Perl
# library, run it under a locale with a decimal comma (made from the locales' sources) and
# through a real engine, nagios4 (its core alone); the node_exporter file is read back with the
# Prometheus client library, then served by node_exporter and scraped by a Prometheus server (the
# package also has promtool); the Zabbix agent tries the documented UserParameter line.
monitoring_pkgs=(libmonitoring-plugin-perl locales nagios4-core python3-prometheus-client
                 prometheus prometheus-node-exporter zabbix-agent)
all_pkgs=("${native_pkgs[@]}" "${package_pkgs[@]}" clang libclang-rt-14-dev wine wine64 valgrind
          strace unzip groff-base man-db file lintian "${rig_pkgs[@]}" "${monitoring_pkgs[@]}")
case $want in
  native) pkgs=("${native_pkgs[@]}") ;;
  package) pkgs=("${package_pkgs[@]}") ;;
  bench) pkgs=("${bench_pkgs[@]}") ;;
  all) pkgs=("${all_pkgs[@]}") ;;
  *) echo "setup: unknown set $want (native, package, bench or all)" >&2; exit 2 ;;
esac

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
