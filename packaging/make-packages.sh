#!/usr/bin/env bash
# Assembles the release packages of a build tree from its installation (`cmake --install`), as
# the build's `packages` target does:
#   Linux build:   climora_<version>_<arch>.deb        the tool, its page, bash completion, docs
#                  climora-sim_<version>_<arch>.deb    the sensor simulator and its page
#                  climora-monitoring_<version>_all.deb  the monitoring plugin check_climora, the
#                                                      node_exporter textfile timer
#                  climora-<version>-linux-<cpu>.tar.gz  the tool's tree with the plugin, for
#                                                      /usr/local
#   Windows build: climora-<version>-win64.zip         climora.exe, README.txt, LICENSE.txt
# Reproducible: the same sources and build time give the same bytes, whatever the build's path,
# time zone and umask. Every file is dated at the build time (the banner's SOURCE_DATE_EPOCH,
# else SOURCE_DATE_EPOCH, else the last commit); directories are 0755, files 0644 or 0755,
# owned by root; entries are sorted; the zip's times are written in UTC.
# Usage: make-packages.sh BUILD_DIR/packaging/packaging.env OUT_DIR
set -euo pipefail
env_file=$1 out=$2
# shellcheck source=/dev/null
source "$env_file" # kind, version, source_dir, build_dir, source_date_epoch, and for Linux
#                    cpu, maintainer, homepage, strip, link_map (cmake/packaging.cmake)
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)

epoch=${source_date_epoch:-${SOURCE_DATE_EPOCH:-}}
if [ -z "$epoch" ]; then
    epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) || epoch=$(date +%s)
fi
export SOURCE_DATE_EPOCH=$epoch

mkdir -p "$out" "$build_dir/packaging"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$build_dir/packaging/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "make-packages: $*" >&2
    exit 1
}

install_component() { # component, prefix
    cmake --install "$build_dir" --component "$1" --prefix "$2" >"$work/install-$1.log" 2>&1 ||
        { cat "$work/install-$1.log" >&2; fail "cmake --install of $1 failed"; }
}

# Modes and times as a package wants them, whatever the umask and the clock of the build.
normalize() { # directory
    find "$1" -type d -exec chmod 0755 {} +
    find "$1" -type f -perm /0100 -exec chmod 0755 {} +
    find "$1" -type f ! -perm /0100 -exec chmod 0644 {} +
    find "$1" -exec touch -h -d "@$epoch" {} +
}

elf_files() { # directory: the ELF files below it, sorted
    local file
    while IFS= read -r -d '' file; do
        if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
            echo "$file"
        fi
    done < <(find "$1" -type f -print0 | sort -z)
}

# As Debian's dh_strip strips a program: its symbols, and the .comment and .note sections that
# only name the tools that built it.
strip_programs() { # directory
    local file
    while IFS= read -r file; do
        "$strip" --remove-section=.comment --remove-section=.note "$file"
    done < <(elf_files "$1")
}

# The gzipped archive of one directory of $work/archive.
make_tar_gz() { # directory name, archive
    tar -C "$work/archive" --sort=name --format=gnu --owner=root:0 --group=root:0 \
        --mtime="@$epoch" -cf - "$1" | gzip -9n >"$2"
}

# DOS times in a zip are local times: written in UTC, they do not depend on the builder's zone.
make_zip() { # directory name, archive
    rm -f "$2"
    (cd "$work/archive" && find "$1" | sort | TZ=UTC0 zip -X -9 -q -@ "$2")
}

if [ "$kind" = windows ]; then
    top=climora-$version-win64
    install_component climora "$work/archive/$top"
    normalize "$work/archive"
    make_zip "$top" "$out/$top.zip"
    echo "$out/$top.zip"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Debian packages.
arch=$(dpkg --print-architecture)

changelog_version=$(sed -n '1s/^climora (\([^)]*\)).*/\1/p' "$here/debian/changelog")
[ "$changelog_version" = "$version" ] ||
    fail "packaging/debian/changelog begins with version \"$changelog_version\", not $version"

# The source package (and version) of the static C library linked into the shipped climora, as
# the linker's map names it: Built-Using. Nothing for a dynamically linked program.
built_using() {
    [ -f "$link_map" ] || fail "no link map $link_map of the shipped climora"
    local archive owner
    archive=$(sed -n 's|^\(/[^ (]*/libc\.a\)(.*|\1|p' "$link_map" | head -n 1)
    [ -n "$archive" ] || return 0
    archive=$(realpath "$archive")
    owner=$(dpkg -S "$archive" 2>/dev/null | head -n 1 | sed 's/: .*//')
    [ -n "$owner" ] || fail "no Debian package holds $archive, the C library linked into climora"
    dpkg-query -W -f='${source:Package} (= ${source:Version})|'"$owner|$archive" "$owner"
}

# The package dependencies of the dynamically linked programs below a directory.
shared_depends() { # directory
    local file dynamic=() found
    while IFS= read -r file; do
        if readelf -d "$file" 2>/dev/null | grep -q '(NEEDED)'; then dynamic+=("$file"); fi
    done < <(elf_files "$1")
    [ ${#dynamic[@]} -gt 0 ] || return 0
    mkdir -p "$work/shlibdeps/debian"
    : >"$work/shlibdeps/debian/control" # dpkg-shlibdeps wants one, even empty
    found=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "${dynamic[@]}" 2>"$work/shlibdeps.log") ||
        { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
    echo "$found" | sed -n 's/^shlibs:Depends=//p'
}

# A static-pie program looks to lintian like a shared library without dependencies.
lintian_overrides() { # package, directory
    local file name
    while IFS= read -r file; do
        name=${file#"$2"/}
        if readelf -h "$file" | grep -q 'Type: *DYN' && ! readelf -d "$file" | grep -q '(NEEDED)' &&
            ! readelf -l "$file" | grep -q 'INTERP'; then
            echo "# $name is a static-pie program: linked statically on purpose, it needs no library."
            echo "$1: shared-library-lacks-prerequisites [$name]"
        fi
    done < <(elf_files "$2")
}

# KiB used once installed, as dpkg-gencontrol counts them: each file rounded up, 1 for others.
installed_size() { # directory
    find "$1" -mindepth 1 -path "$1/DEBIAN" -prune -o -type f -printf '%s\n' -o -printf '1024\n' |
        awk '{ kb += int(($1 + 1023) / 1024) } END { print kb }'
}

# Prints a template with each @NAME@ replaced by the variable fill_NAME of the environment; a
# field whose value is empty is left out.
fill() { # template
    awk '{
            line = $0
            while (match(line, /@[A-Z_]+@/)) {
                name = substr(line, RSTART + 1, RLENGTH - 2)
                line = substr(line, 1, RSTART - 1) ENVIRON["fill_" name] substr(line, RSTART + RLENGTH)
            }
            if (line !~ /^[A-Za-z-]+: *$/) print line
        }' "$1"
}

# A package's configuration files below /etc: "source file (in the source tree)|path" lines.
etc_files() { # package
    case $1 in
    # The command definition, where Debian's nagios4 reads the plugins' definitions.
    climora-monitoring) echo "monitoring/climora.cfg|etc/nagios-plugins/config/climora.cfg" ;;
    esac
}

deb_package() { # package, architecture (the machine's, or all for scripts only), more components
    local package=$1 package_arch=$2 root=$work/deb/$1
    local doc=$root/usr/share/doc/$1 component source target
    install_component "$package" "$root/usr"
    for component in "${@:3}"; do install_component "$component" "$root/usr"; done
    while IFS='|' read -r source target; do
        [ -n "$source" ] || continue
        mkdir -p "$(dirname "$root/$target")"
        cp "$source_dir/$source" "$root/$target"
    done < <(etc_files "$package")
    strip_programs "$root"

    mkdir -p "$doc"
    rm -f "$doc/LICENSE" # the copyright file holds the licence
    if [ -f "$doc/README.md" ]; then gzip -9n "$doc/README.md"; fi
    gzip -9n <"$here/debian/changelog" >"$doc/changelog.gz"

    # The copyright file; for a statically linked climora it says where the licence of the C
    # library inside is.
    local using='' owner='' copyright
    if [ -f "$root/usr/bin/climora" ]; then
        local found
        found=$(built_using)
        if [ -n "$found" ]; then
            using=${found%%|*}
            owner=${found#*|}
            owner=${owner%%|*}
        fi
    fi
    copyright=$(fill_MAINTAINER=$maintainer fill_HOMEPAGE=$homepage fill "$here/debian/copyright")
    {
        echo "$copyright" | sed -n '1,/^Source:/p'
        if [ -n "$using" ]; then
            echo "Comment: /usr/bin/climora is statically linked with the C library built from"
            echo " ${using%% *}, which the Built-Using field names; its copyright and licence are"
            echo " in /usr/share/doc/${owner%%:*}/copyright."
        fi
        echo "$copyright" | sed '1,/^Source:/d'
    } >"$doc/copyright"

    # The overrides of the package's files (packaging/debian/PACKAGE.lintian-overrides), then
    # those of its static programs.
    local overrides
    overrides=$(
        if [ -f "$here/debian/$package.lintian-overrides" ]; then
            cat "$here/debian/$package.lintian-overrides"
        fi
        lintian_overrides "$package" "$root"
    )
    if [ -n "$overrides" ]; then
        mkdir -p "$root/usr/share/lintian/overrides"
        echo "$overrides" >"$root/usr/share/lintian/overrides/$package"
    fi

    mkdir -p "$root/DEBIAN"
    (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
    # Every file below /etc is a conffile: dpkg keeps the administrator's changes.
    if [ -d "$root/etc" ]; then
        (cd "$root" && find etc -type f | sort | sed 's|^|/|') >"$root/DEBIAN/conffiles"
    fi
    local depends
    depends=$(shared_depends "$root")
    fill_VERSION=$version fill_ARCH=$package_arch fill_MAINTAINER=$maintainer fill_HOMEPAGE=$homepage \
        fill_DEPENDS=$depends fill_BUILT_USING=$using fill_INSTALLED_SIZE=$(installed_size "$root") \
        fill "$here/debian/$package.control" >"$root/DEBIAN/control"
    normalize "$root"
    dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" \
        "$out/${package}_${version}_$package_arch.deb" >/dev/null
    echo "$out/${package}_${version}_$package_arch.deb"
}

deb_package climora "$arch"
deb_package climora-sim "$arch"
deb_package climora-monitoring all climora-textfile

# ---------------------------------------------------------------------------------------------
# The tar.gz: the tool's installation tree under one top directory, for any Linux, with the
# monitoring plugin (which runs the climora two directories above its own).
top=climora-$version-linux-$cpu
install_component climora "$work/archive/$top"
install_component climora-monitoring "$work/archive/$top"
strip_programs "$work/archive/$top"
normalize "$work/archive"
make_tar_gz "$top" "$out/$top.tar.gz"
echo "$out/$top.tar.gz"
