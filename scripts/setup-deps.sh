#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian 12 machine and fetches the
# JUCE tree and CLAP's headers (trixie's source packages, signature-checked by
# apt) into a cache folder outside the repository. Prints the JUCE tree's
# folder on its last line. Safe to run again: finished steps are skipped.
set -euo pipefail

# The framework's version, once: CMakeLists.txt reads it from this line.
JUCE_VERSION=8.0.6
JUCE_DEB_VERSION=$JUCE_VERSION+ds-2
CACHE_DIR="${VARNEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-loamridge}"
JUCE_DIR="$CACHE_DIR/juce-$JUCE_VERSION"
# CLAP's headers (MIT), not packaged for Debian 12: trixie's Qtractor source
# carries them in src/clap/include. CMakeLists.txt reads the version here and
# finds them in $CACHE_DIR/clap-$CLAP_VERSION/include.
CLAP_VERSION=1.2.6
CLAP_SOURCE=qtractor=1.5.4-1
CLAP_DIR="$CACHE_DIR/clap-$CLAP_VERSION"

die() { echo "setup-deps: $*" >&2; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "run as root or install sudo"
    SUDO="sudo"
fi

PACKAGES=(
    build-essential cmake ninja-build pkg-config git clang libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxcursor-dev
    libxinerama-dev libxrandr-dev libxrender-dev libxtst-dev zlib1g-dev libpng-dev libjpeg-dev
    libasound2-dev libjack-jackd2-dev
    lilv-utils liblilv-dev lv2-dev sordi jackd2 jalv ardour
    pipewire pipewire-jack wireplumber dbus-daemon
    xvfb xauth fonts-dejavu-core openbox
    dpkg-dev xz-utils patch clang-format-14
    help2man lintian appstream debootstrap valgrind
    crossbuild-essential-arm64 qemu-user-static
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup-deps: installing ${missing[*]}"
    $SUDO apt-get update -qq || die "cannot reach the package archive (apt-get update failed)"
    # jackd2 asks at install whether to enable realtime priority: the tests
    # run it without, and an unattended install must not stop to ask.
    echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        || die "apt-get install failed for: ${missing[*]}"
fi

# Our few changes to the framework, each explained at the top of its file.
apply_patches() {
    local p stamp
    for p in "$(dirname "$0")"/patches/*.patch; do
        stamp="$JUCE_DIR/.patched-$(basename "$p" .patch)"
        [ -f "$stamp" ] && continue
        if ! patch -d "$JUCE_DIR" -p1 -R -f -s --dry-run < "$p" >/dev/null 2>&1; then
            patch -d "$JUCE_DIR" -p1 -f -s < "$p" >&2 || die "cannot apply $p to $JUCE_DIR"
        fi
        touch "$stamp"
    done
}

juce_done() { [ -f "$JUCE_DIR/.fetched-$JUCE_DEB_VERSION" ]; }
clap_done() { [ -f "$CLAP_DIR/.fetched-$CLAP_SOURCE" ]; }

if juce_done && clap_done; then
    apply_patches
    echo "$JUCE_DIR"
    exit 0
fi

source "$(dirname "$0")/debian-mirror.sh"
mirror=$(debian_mirror)
[ -n "$mirror" ] || die "no Debian mirror found in the machine's apt sources"

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "missing $keyring (package debian-archive-keyring)"

work=$(mktemp -d)
chmod 755 "$work"  # apt drops to its own user for downloads
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/src"
echo "deb-src [signed-by=$keyring] $mirror trixie main" > "$work/sources.list"
: > "$work/empty"

APT_OPTS=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/empty.d"
          -o "Dir::State::Lists=$work/lists" -o "Debug::NoLocking=1")
mkdir -p "$work/empty.d"

apt-get "${APT_OPTS[@]}" update -qq || die "cannot reach the package archive for trixie sources"

# Fetches source package NAME=VERSION and unpacks it into $work/src/NAME.
fetch_source() {
    local name=${1%%=*} dsc
    mkdir -p "$work/src/$name.dl"
    (cd "$work/src/$name.dl" && apt-get "${APT_OPTS[@]}" source --download-only "$1") \
        || die "apt could not fetch source package $1"
    dsc=$(ls "$work/src/$name.dl/${name}"_*.dsc 2>/dev/null | head -n 1)
    [ -n "$dsc" ] || die "no .dsc downloaded for $1"
    # apt has already checked the files against the signed index; dpkg-source
    # still verifies their checksums (its own signature check lacks the keyring).
    (cd "$work/src/$name.dl" && dpkg-source -x "$(basename "$dsc")" "../$name" >"$work/unpack.log" 2>&1) \
        || { cat "$work/unpack.log" >&2; die "dpkg-source could not unpack $dsc"; }
}

mkdir -p "$CACHE_DIR"

if ! juce_done; then
    fetch_source "juce=$JUCE_DEB_VERSION"
    tree="$work/src/juce"
    grep -q "VERSION $JUCE_VERSION" "$tree/CMakeLists.txt" \
        || die "fetched JUCE tree is not version $JUCE_VERSION"
    grep -rq 'kVstVersionString.*"VST 3.7.12"' "$tree/modules/juce_audio_processors/format_types/VST3_SDK/pluginterfaces/" \
        || die "fetched JUCE tree does not carry VST3 SDK 3.7.12"
    rm -rf "$JUCE_DIR"
    mv "$tree" "$JUCE_DIR"
    touch "$JUCE_DIR/.fetched-$JUCE_DEB_VERSION"
fi

if ! clap_done; then
    fetch_source "$CLAP_SOURCE"
    headers="$work/src/${CLAP_SOURCE%%=*}/src/clap/include"
    version_of() { sed -n "s/^#define CLAP_VERSION_$1 \([0-9]*\).*/\1/p" "$headers/clap/version.h"; }
    [ "$(version_of MAJOR).$(version_of MINOR).$(version_of REVISION)" = "$CLAP_VERSION" ] \
        || die "$CLAP_SOURCE does not carry CLAP $CLAP_VERSION's headers"
    rm -rf "$CLAP_DIR"
    mkdir -p "$CLAP_DIR"
    mv "$headers" "$CLAP_DIR/include"
    cp "$work/src/${CLAP_SOURCE%%=*}/debian/copyright" "$CLAP_DIR/copyright.debian" 2>/dev/null || true
    touch "$CLAP_DIR/.fetched-$CLAP_SOURCE"
fi

apply_patches
echo "$JUCE_DIR"
