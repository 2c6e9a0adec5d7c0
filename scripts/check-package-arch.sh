#!/usr/bin/env bash
# Checks that a package of ours is wholly for its architecture: its control
# field says ARCH, every program and plug-in binary is an ELF for ARCH's
# processor, each in the folder hosts look in (the VST3's named for that
# processor), and no binary of another processor came along.
#   scripts/check-package-arch.sh DEB ARCH
#   scripts/check-package-arch.sh --self-test DEB ARCH   (also rejects planted faults)
set -euo pipefail

fail() { echo "package-arch: $*" >&2; exit 1; }

self_test=0
if [ "${1:-}" = --self-test ]; then
    self_test=1
    shift
fi
[ $# -eq 2 ] || fail "usage: $0 [--self-test] DEB ARCH"
deb=$(realpath "$1")
arch=$2

cpu=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null) || fail "unknown architecture $arch"
case "$cpu" in
    aarch64) machine=AArch64 ;;
    x86_64) machine="Advanced Micro Devices X86-64" ;;
    *) fail "no ELF machine known for $arch" ;;
esac
vst3="usr/lib/vst3/Varnel Loamridge.vst3/Contents/$cpu-linux"
lv2=usr/lib/lv2/varnel-loamridge.lv2
clap=usr/lib/clap/Varnel/varnel-loamridge.clap
expected=(usr/bin/varnel-loamridge usr/bin/varnel-loamridge-render
          "$lv2/varnel_loamridge.so" "$lv2/varnel_loamridge_ui.so" "$vst3/Varnel Loamridge.so" "$clap")

# Prints why DEB is not wholly for ARCH, nothing when it is.
problems() {
    local deb=$1 tree file path
    tree=$(mktemp -d)
    dpkg-deb -x "$deb" "$tree"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] \
        || echo "its Architecture field is $(dpkg-deb -f "$deb" Architecture), not $arch"
    for path in "${expected[@]}"; do
        [ -f "$tree/$path" ] || echo "it lacks /$path"
    done
    while IFS= read -r -d '' file; do
        path=${file#"$tree"/}
        [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        case "$path" in
            usr/bin/* | "$lv2"/*.so | "$vst3"/*.so | "$clap") ;;
            *) echo "/$path is a binary outside the folders for programs and plug-ins" ;;
        esac
        readelf -h "$file" | grep -q "Class:[[:space:]]*ELF64" || echo "/$path is not a 64-bit ELF"
        readelf -h "$file" | grep -q "Machine:[[:space:]]*$machine\$" \
            || echo "/$path is for $(readelf -h "$file" | sed -n 's/^ *Machine: *//p'), not $machine"
    done < <(find "$tree" -type f -print0)
    rm -rf "$tree"
}

found=$(problems "$deb")
[ -z "$found" ] || fail "$(basename "$deb"): $found"
echo "$(basename "$deb"): every program and plug-in is an ELF for $machine, in its folder"

[ "$self_test" = 1 ] || exit 0

# The check itself: copies of the package with one fault planted each must
# be rejected, each for its own reason.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
planted() { # NAME REASON EDIT...: rebuild the package after EDIT in its tree
    local name=$1 reason=$2
    shift 2
    rm -rf "$work/tree"
    dpkg-deb -R "$deb" "$work/tree"
    (cd "$work/tree" && "$@")
    dpkg-deb --root-owner-group -Znone -b "$work/tree" "$work/$name.deb" >/dev/null
    local said
    said=$(problems "$work/$name.deb")
    grep -qF "$reason" <<< "$said" || fail "self-test: $name was not rejected for '$reason' (said: ${said:-nothing})"
    echo "rejected: $name ($(head -n 1 <<< "$said"))"
}
# A binary of another processor: the build machine's own.
other=/usr/bin/true
if [ "$cpu" = x86_64 ]; then
    other=$(find /usr/aarch64-linux-gnu/lib -name 'libc.so.6' -print -quit 2>/dev/null || true)
    [ -n "$other" ] || fail "self-test: no binary of another processor on this machine"
fi
planted "foreign-program" "/usr/bin/varnel-loamridge-render is for" cp "$other" usr/bin/varnel-loamridge-render
planted "foreign-plug-in" "/$lv2/varnel_loamridge.so is for" cp "$other" "$lv2/varnel_loamridge.so"
planted "foreign-clap" "/$clap is for" cp "$other" "$clap"
planted "misplaced-binary" "/usr/share/doc/varnel-loamridge/tool is a binary outside" \
    cp usr/bin/varnel-loamridge usr/share/doc/varnel-loamridge/tool
planted "vst3-folder-of-another-processor" "it lacks /$vst3/Varnel Loamridge.so" \
    mv "$vst3" "usr/lib/vst3/Varnel Loamridge.vst3/Contents/other-linux"
planted "wrong-architecture-field" "its Architecture field is all" sed -i 's/^Architecture: .*/Architecture: all/' DEBIAN/control
echo "the check rejects a package with a binary of another processor, out of place, or mislabelled"
