#!/usr/bin/env bash
# The product for 64-bit ARM, cross-built and checked on this machine:
#   1. the arm64 root (scripts/arm64-sysroot.sh, cached) and a cross build
#      (build-arm64/) of only what the checks and the package need;
#   2. no fused multiply-add anywhere in the engine's binaries;
#   3. the engine's tests, the golden cases among them, under qemu;
#   4. the arm64 LV2 in a small lilv host under qemu renders what the x86-64
#      LV2 does, bit for bit, in stereo and mono, automation and hostile
#      samples included; so does the arm64 CLAP in the project's CLAP host,
#      with automation inside blocks, and render through the arm64 VST3;
#   5. the arm64 Debian package: built by CPack, lintian (no error or
#      warning), and every binary in it an aarch64 ELF in its folder (a check
#      shown to reject a package holding an x86-64 binary).
# BUILD_DIR is the Release build of this machine (default build/), with its
# LV2 bundle, the CLAP, lv2_host, clap_host and render built; ARM64_BUILD_DIR
# the cross build.
# Needs root the first time (debootstrap). Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(realpath "${BUILD_DIR:-build}")
arm_dir=${ARM64_BUILD_DIR:-build-arm64}
juce_dir=$(bash scripts/setup-deps.sh | tail -n 1)
fail() { echo "arm64: $*" >&2; exit 1; }
step_start=$SECONDS
step_done() { echo "--- $1: $(( SECONDS - step_start )) s"; step_start=$SECONDS; }

for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup-deps.sh"
done
for built in "$build_dir/tests/lv2_host" "$build_dir/lv2/varnel-loamridge.lv2/manifest.ttl" "$build_dir/tools/render" \
    "$build_dir/tests/clap_host" "$build_dir/clap/varnel-loamridge.clap"; do
    [ -e "$built" ] || fail "$built is missing: build the Release tree first"
done

root=$(bash scripts/arm64-sysroot.sh | tail -n 1)
step_done "arm64 root"

VARNEL_ARM64_ROOT="$root" cmake --preset arm64 -B "$arm_dir" -DVARNEL_JUCE_DIR="$juce_dir" >/dev/null
arm_dir=$(realpath "$arm_dir")
cmake --build "$arm_dir" --target dsp_tests dsp_tests_portable_lanes lv2_host varnel_lv2_bundle clap_host varnel_clap \
    VarnelLoamridge_VST3 VarnelLoamridge_Standalone render package_files
step_done "cross build"

echo "=== No fused multiply-add in the engine's binaries"
vst3="$arm_dir/VarnelLoamridge_artefacts/Release/VST3/Varnel Loamridge.vst3/Contents/aarch64-linux/Varnel Loamridge.so"
for binary in "$arm_dir/lv2/varnel-loamridge.lv2/varnel_loamridge.so" "$arm_dir/clap/varnel-loamridge.clap" "$vst3" \
    "$arm_dir/tests/dsp_tests" \
    "$arm_dir/tests/dsp_tests_portable_lanes"; do
    fused=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$binary" \
        | grep -cE '[[:space:]](fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)[[:space:]]' || true)
    [ "$fused" = 0 ] || fail "$(basename "$binary") holds $fused fused multiply-add instructions"
    echo "$(basename "$binary"): none"
done

echo "=== The engine's tests under qemu"
ctest --test-dir "$arm_dir" -L dsp --output-on-failure -j2
step_done "engine's tests under qemu"

echo "=== The arm64 LV2, CLAP and VST3 against the x86-64 ones"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_arm() { qemu-aarch64-static -L "$root" "$@"; }
# Planar float noise with NaN, infinities, huge values and denormals strewn in.
perl -e 'srand (7); my ($n, @s) = (shift);
    for my $i (0 .. $n - 1) {
        my $x = (rand () * 2 - 1) * 0.8;
        $x = (9**9**9, -9**9**9, -sin (9**9**9), 1e30, -1e30, 1e-40, 3e-39)[($i / 997) % 7] if $i % 997 == 0;
        push @s, $x;
    }
    print pack ("f<*", @s)' 96000 > "$work/in.raw"
settings=(drive=72 body=60 roomOn=1 roomAmount=40 voice=30@12000 level=-6@20000 roomOn=0@30000 response=90@36000)
compare_lv2() { # NAME CHANNELS RATE BLOCK [lv2_host arguments]
    local name=$1 channels=$2 rate=$3 block=$4
    shift 4
    "$build_dir/tests/lv2_host" "$build_dir/lv2/varnel-loamridge.lv2" "$work/in.raw" "$work/$name-x86.raw" \
        "$channels" "$rate" "$block" 7680 "${settings[@]}" "$@" >/dev/null
    run_arm "$arm_dir/tests/lv2_host" "$arm_dir/lv2/varnel-loamridge.lv2" "$work/in.raw" "$work/$name-arm64.raw" \
        "$channels" "$rate" "$block" 7680 "${settings[@]}" "$@" >/dev/null
    cmp "$work/$name-x86.raw" "$work/$name-arm64.raw" || fail "$name: the arm64 LV2 sounds otherwise than the x86-64 one"
    # Two hosts that both failed to play would agree too.
    perl -e 'local $/; my @s = unpack ("f<*", <STDIN>); my $peak = 0;
        for (@s) { exit 1 if $_ != $_ || abs ($_) == 9**9**9; $peak = abs ($_) if abs ($_) > $peak }
        exit ($peak > 0.01 ? 0 : 1)' < "$work/$name-x86.raw" || fail "$name: the output is silent or not finite"
    echo "LV2 $name: $(( $(stat -c %s "$work/$name-x86.raw") / 4 )) samples, bit for bit"
}
compare_lv2 stereo 2 48000 512 --plugin urn:varnel:loamridge
compare_lv2 mono 1 44100 1 --plugin urn:varnel:loamridge-mono
# The CLAP takes the same settings by name, those at a frame as events
# inside their blocks.
clap_settings=("Drive=72" "Body=60" "Room On=1" "Room=40" "Voice=30@12000" "Level=-6@20000" "Room On=0@30000"
               "Response=90@36000")
compare_clap() { # NAME CHANNELS RATE BLOCK [clap_host arguments]
    local name=$1 channels=$2 rate=$3 block=$4
    shift 4
    "$build_dir/tests/clap_host" "$build_dir/clap/varnel-loamridge.clap" "$work/in.raw" "$work/clap-$name-x86.raw" \
        "$channels" "$rate" "$block" 7680 "${clap_settings[@]}" "$@" >/dev/null
    run_arm "$arm_dir/tests/clap_host" "$arm_dir/clap/varnel-loamridge.clap" "$work/in.raw" \
        "$work/clap-$name-arm64.raw" "$channels" "$rate" "$block" 7680 "${clap_settings[@]}" "$@" >/dev/null
    cmp "$work/clap-$name-x86.raw" "$work/clap-$name-arm64.raw" \
        || fail "$name: the arm64 CLAP sounds otherwise than the x86-64 one"
    echo "CLAP $name: $(( $(stat -c %s "$work/clap-$name-x86.raw") / 4 )) samples, bit for bit"
}
compare_clap stereo 2 48000 512 --plugin audio.varnel.loamridge
compare_clap mono 1 44100 100 --plugin audio.varnel.loamridge.mono
# render through each VST3: a second of 16-bit noise at 48 kHz, stereo and mono.
wav() { # CHANNELS OUT
    perl -e 'my ($c, $n) = (shift, 48000); srand (11);
        print pack ("A4VA4A4VvvVVvvA4V", "RIFF", 36 + 2 * $c * $n, "WAVE", "fmt ", 16, 1, $c, 48000,
                    96000 * $c, 2 * $c, 16, "data", 2 * $c * $n);
        print pack ("s<*", map { int (rand (60000)) - 30000 } 1 .. $c * $n)' "$1" > "$2"
}
for channels in 2 1; do
    wav "$channels" "$work/in-$channels.wav"
    "$build_dir/tools/render" "$work/in-$channels.wav" "$work/vst3-$channels-x86.wav" --drive 60 --room-on -q
    run_arm "$arm_dir/tools/render" "$work/in-$channels.wav" "$work/vst3-$channels-arm64.wav" --drive 60 --room-on -q \
        || fail "render through the arm64 VST3 failed under qemu"
    cmp "$work/vst3-$channels-x86.wav" "$work/vst3-$channels-arm64.wav" \
        || fail "the arm64 VST3 sounds otherwise than the x86-64 one ($channels channels)"
    echo "VST3 through render, $channels channel(s): byte for byte"
done
step_done "arm64 against x86-64"

echo "=== The arm64 package"
rm -f "$arm_dir"/varnel-loamridge_*.deb
(cd "$arm_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$arm_dir"/varnel-loamridge_*_arm64.deb)
echo "$deb ($(du -h "$deb" | cut -f1))"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
status=0
said=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
grep -v "running with root privileges" <<< "$said" || true
[ "$status" = 0 ] || fail "lintian reports errors or warnings"
echo "lintian: no error or warning"
bash scripts/check-package-arch.sh --self-test "$deb" arm64
step_done "arm64 package"
echo "$deb"
