#!/usr/bin/env bash
# Makes (once) and prints the Debian 12 arm64 root the cross build compiles
# against and qemu runs its programs in: the libraries and headers the build
# needs, unpacked without running anything inside (debootstrap's first stage
# only, then every downloaded package unpacked the same way), kept in the
# cache folder. Nothing of the machine's own package set-up is changed.
#
# Beside the root, a package database of its libraries as the host sees them
# (paths under the root), for dpkg-shlibdeps to name the package's
# dependencies: the root's own database is empty after a first stage.
set -euo pipefail
cd "$(dirname "$0")/.."

cache_dir="${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-loamridge}"
root="$cache_dir/arm64-root"
# Bump when the package list changes, so cached roots are made again.
generation=2
fail() { echo "arm64-sysroot: $*" >&2; exit 1; }

if [ -f "$root/.ready-$generation" ]; then
    echo "$root"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap)"

# What the cross build compiles and links against (the Release build's list,
# less the host-side tools), plus what the programs need under qemu.
PACKAGES=(
    libc6-dev libstdc++-12-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxcursor-dev
    libxinerama-dev libxrandr-dev libxrender-dev libxtst-dev zlib1g-dev libpng-dev libjpeg-dev
    libasound2-dev libjack-jackd2-dev liblilv-dev lv2-dev
    fonts-dejavu-core
)

source scripts/debian-mirror.sh
mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian mirror found in the machine's apt sources"

mkdir -p "$cache_dir"
rm -rf "$root"
log="$cache_dir/arm64-debootstrap.log"
include=$(IFS=,; echo "${PACKAGES[*]}")
debootstrap --arch=arm64 --variant=minbase --foreign --include="$include" bookworm "$root" "$mirror" \
    >"$log" 2>&1 || fail "debootstrap failed (see $log)"

# The first stage unpacks only the essential packages; the rest is unpacked
# here. The root's /lib and /bin are links into /usr, which tar keeps.
debs=("$root"/var/cache/apt/archives/*.deb)
[ ${#debs[@]} -gt 20 ] || fail "debootstrap downloaded only ${#debs[@]} packages"
for p in "${PACKAGES[@]}"; do
    ls "$root"/var/cache/apt/archives/"${p}"_*.deb >/dev/null 2>&1 || fail "$p was not downloaded"
done
for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$root" --keep-directory-symlink \
        || fail "cannot unpack $(basename "$deb")"
done

# Links to absolute paths (libfoo.so -> /lib/aarch64-linux-gnu/libfoo.so.1)
# would point into the host: the linker would miss the shared library and
# take the static one. Made relative to the root instead.
while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case "$target" in
        /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link" ;;
    esac
done < <(find "$root" -xdev -type l -print0)

# The host's view of the root's packages, for dpkg-shlibdeps: their shlibs
# and symbols files, and the files they hold under the root's path.
admin="$root/.host-dpkg"
rm -rf "$admin"
mkdir -p "$admin/info" "$admin/updates"
printf '%s\narm64\n' "$(dpkg --print-architecture)" > "$admin/arch"
: > "$admin/status"
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
for deb in "${debs[@]}"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    rm -rf "${control:?}"/*
    dpkg-deb -e "$deb" "$control"
    for f in shlibs symbols; do
        [ -f "$control/$f" ] && cp "$control/$f" "$admin/info/$pkg.$f"
    done
    # Under both names merged /usr gives a library (/lib and /usr/lib).
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' \
        | awk -v root="$root" '{ print root $0 }
              /^\/(lib|bin|sbin)\// { print root "/usr" $0 }
              /^\/usr\/(lib|bin|sbin)\// { print root substr ($0, 5) }' > "$admin/info/$pkg.list"
    { dpkg-deb -f "$deb" Package Version Architecture Source Depends | grep -v '^Multi-Arch'
      echo "Status: install ok installed"; echo; } >> "$admin/status"
done

touch "$root/.ready-$generation"
echo "$root"
