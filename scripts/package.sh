#!/usr/bin/env bash
# Builds the Debian package from the Release build tree (BUILD_DIR, default
# build/) and checks it as Debian and a user would:
#   1. the files it must hold, every binary for its architecture
#      (scripts/check-package-arch.sh), lintian (no error or warning), AppStream;
#   2. installed with apt into a clean, minimal Debian 12 root (made once with
#      debootstrap and kept in the cache folder): lv2ls lists both plug-ins,
#      the installed renderer renders through the installed VST3 (found by
#      itself) and LV2 exactly as the build tree's does, and the app, headless,
#      plays on a running JACK server with the library its dependency brought
#      (installed without recommends), waits for one, names the library when
#      it is missing, and quits cleanly on SIGTERM;
#   3. purged again, it leaves no file behind.
# Needs root (debootstrap, chroot). Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(realpath "${BUILD_DIR:-build}")
cache_dir="${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-loamridge}"
root="$cache_dir/bookworm-root"
fail() { echo "package: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root: it builds a Debian root with debootstrap and runs in it with chroot"

echo "=== Building the package"
source scripts/package-arch.sh
arch=$(package_arch "$build_dir")
cpu=$(package_cpu "$arch")
[ -n "$cpu" ] || fail "no package architecture in $build_dir/CPackConfig.cmake"
rm -f "$build_dir"/varnel-loamridge_*_"$arch".deb
cmake --build "$build_dir" --target package_files VarnelLoamridge_VST3 varnel_lv2_bundle varnel_clap \
    VarnelLoamridge_Standalone render
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/varnel-loamridge_*_"$arch".deb)
echo "$deb ($(du -h "$deb" | cut -f1))"

echo "=== What it holds"
contents=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for path in \
    "./usr/lib/vst3/Varnel Loamridge.vst3/Contents/$cpu-linux/Varnel Loamridge.so" \
    ./usr/lib/lv2/varnel-loamridge.lv2/manifest.ttl ./usr/lib/lv2/varnel-loamridge.lv2/varnel_loamridge.so \
    ./usr/lib/lv2/varnel-loamridge.lv2/varnel_loamridge_ui.so ./usr/lib/clap/Varnel/varnel-loamridge.clap \
    ./usr/bin/varnel-loamridge ./usr/bin/varnel-loamridge-render \
    ./usr/share/applications/com.varnel.loamridge.desktop ./usr/share/metainfo/com.varnel.loamridge.metainfo.xml \
    ./usr/share/icons/hicolor/48x48/apps/com.varnel.loamridge.png \
    ./usr/share/icons/hicolor/256x256/apps/com.varnel.loamridge.png \
    ./usr/share/man/man1/varnel-loamridge.1.gz ./usr/share/man/man1/varnel-loamridge-render.1.gz \
    ./usr/share/doc/varnel-loamridge/copyright ./usr/share/doc/varnel-loamridge/changelog.gz; do
    grep -qxF "$path" <<< "$contents" || fail "the package lacks $path"
done
for field in Depends Recommends Section; do
    echo "$field: $(dpkg-deb -f "$deb" "$field")"
done
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || fail "the package's section is not sound"
bash scripts/check-package-arch.sh "$deb" "$arch"

echo "=== lintian"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.varnel.loamridge.metainfo.xml" \
    || fail "AppStream rejects the metainfo"
echo "Newest glibc symbol the binaries need: $(find "$unpacked" -type f \( -name '*.so' -o -path '*/bin/*' \) \
    -exec objdump -T {} + | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -n 1)"

echo "=== A clean Debian 12 root"
started=$SECONDS
if [ ! -f "$root/.ready" ]; then
    source scripts/debian-mirror.sh
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || fail "no Debian mirror found in the machine's apt sources"
    rm -rf "$root"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache_dir/debootstrap.log" 2>&1 \
        || fail "debootstrap failed (see $cache_dir/debootstrap.log)"
fi
mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" || true; done
    rm -rf "$unpacked"
}
trap cleanup EXIT
for m in proc dev; do
    mountpoint -q "$root/$m" || { mount --rbind "/$m" "$root/$m" && mounted+=("$root/$m"); }
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
root_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8)
in_root() { chroot "$root" "${root_env[@]}" "$@"; }
# Fresh package lists each time: the archive drops the versions old lists name.
in_root apt-get update -qq
if [ ! -f "$root/.ready" ]; then
    DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends lilv-utils >/dev/null
    touch "$root/.ready"
fi
echo "root ready in $(( SECONDS - started )) s"

# Every file of the root but the package manager's own records and scratch.
snapshot() {
    in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /var/cache \
        -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /root \) -prune -o -print | sort
}
before=$(snapshot)
rm -rf "$root/tmp/check" && mkdir -p "$root/tmp/check" "$root/tmp/home"
cp "$deb" "$root/tmp/check/"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
    "/tmp/check/$(basename "$deb")" >/dev/null || fail "apt-get install of the package failed in the clean root"

echo "=== Installed"
plugins=$(in_root lv2ls)
# The plug-ins the build's bundle declares.
built=$(awk '/^<.*>$/ { subject = substr ($0, 2, length ($0) - 2) } /a lv2:Plugin/ { print subject }' \
    "$build_dir/lv2/varnel-loamridge.lv2/manifest.ttl")
[ "$(wc -l <<< "$built")" = 2 ] || fail "the built bundle does not declare a stereo and a mono plug-in"
while read -r uri; do
    grep -qxF "$uri" <<< "$plugins" || fail "lv2ls in the clean root does not list $uri"
done <<< "$built"
echo "lv2ls lists both plug-ins"

# Half a second of stereo noise, 16-bit at 48 kHz.
{
    printf 'RIFF\x24\x77\x01\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00\x00\xee\x02\x00\x04\x00\x10\x00'
    printf 'data\x00\x77\x01\x00'
    head -c 96000 /dev/urandom
} > "$root/tmp/check/in.wav"
"$build_dir/tools/render" "$root/tmp/check/in.wav" "$root/tmp/check/built-vst3.wav" --drive 60 --room-on -q
"$build_dir/tools/render" "$root/tmp/check/in.wav" "$root/tmp/check/built-lv2.wav" --drive 60 --room-on -q \
    --plugin "$build_dir/lv2/varnel-loamridge.lv2"
in_root varnel-loamridge-render /tmp/check/in.wav /tmp/check/vst3.wav --drive 60 --room-on -q \
    || fail "the installed renderer failed through the installed VST3"
in_root varnel-loamridge-render /tmp/check/in.wav /tmp/check/lv2.wav --drive 60 --room-on -q \
    --plugin /usr/lib/lv2/varnel-loamridge.lv2 || fail "the installed renderer failed through the installed LV2"
cmp "$root/tmp/check/vst3.wav" "$root/tmp/check/built-vst3.wav" \
    || fail "the installed VST3 renders otherwise than the build tree's"
cmp "$root/tmp/check/lv2.wav" "$root/tmp/check/built-lv2.wav" \
    || fail "the installed LV2 renders otherwise than the build tree's"
echo "the installed VST3 and LV2 render what the build tree's do, byte for byte"

in_root varnel-loamridge --version | grep -q "^varnel-loamridge " || fail "varnel-loamridge --version"
status=0
in_root varnel-loamridge >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "without a display and without --headless the app exited with $status, not 2"
# Headless, installed without recommends: it finds a JACK server (the build
# machine's, reached through the root's /dev/shm) with the library its
# dependency brought, plays until SIGTERM and quits with status 0.
headless_run() { # expected line, expected status, extra environment
    local expect=$1 want=$2 log="$root/tmp/check/app.log" status=0 app
    shift 2
    chroot "$root" "${root_env[@]}" "$@" varnel-loamridge --headless >"$log" 2>&1 & # chroot and env exec the app
    app=$!
    until grep -q "$expect" "$log"; do
        kill -0 "$app" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "$expect" "$log" || { cat "$log"; fail "the headless app never said '$expect'"; }
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" || status=$?
    [ "$status" -eq "$want" ] || { cat "$log"; fail "the headless app exited with $status, not $want"; }
}
server="varnel-package-$$"
jackd -n "$server" --no-realtime -d dummy -r 48000 -p 1024 >/dev/null 2>&1 &
jack=$!
trap 'kill "$jack" 2>/dev/null || true; cleanup' EXIT
headless_run "^varnel-loamridge: playing on JACK as 'Varnel Loamridge'" 0 JACK_DEFAULT_SERVER="$server"
kill "$jack"; wait "$jack" || true
headless_run "^varnel-loamridge: no JACK server is running, neither jackd nor PipeWire's JACK" 0
# Without any JACK client library it names the library instead of waiting.
jacklib=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'libjack*' 2>/dev/null \
    | awk '$1 == "ii" { print $2; exit }' || true)
[ -n "$jacklib" ] || fail "the package brought no JACK client library into the root"
in_root dpkg --remove --force-depends "$jacklib" >/dev/null 2>&1
headless_run "JACK's client library (libjack.so.0) is not installed" 1
echo "headless it plays on a running JACK server, waits for one, and names a missing JACK library"
echo "the app refuses to run unseen without --headless and quits on SIGTERM with status 0"

echo "=== Purged"
DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -qq varnel-loamridge >/dev/null
DEBIAN_FRONTEND=noninteractive in_root apt-get autoremove --purge -y -qq >/dev/null
left=$(comm -13 <(echo "$before") <(snapshot))
[ -z "$left" ] || fail "files left after purge: $left"
echo "nothing left behind"
echo "$deb"
