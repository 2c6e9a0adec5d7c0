#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
#   1. the Release build and its whole suite (DSP, processor, editor, robustness,
#      and the built module through VST3 hosting);
#   2. the Debian package: built, checked with lintian, installed into a clean
#      Debian 12 root and purged again (scripts/package.sh);
#   3. the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#      with the framework's assertions on (clang, build-asan/), plus a minute of
#      fuzzing the state loader;
#   4. the thread stress test under ThreadSanitizer (clang, build-tsan/);
#   5. the product for 64-bit ARM (scripts/arm64.sh): cross-built into
#      build-arm64/, its engine's tests and its LV2 and VST3 under qemu against
#      the x86-64 ones bit for bit, its Debian package built and checked.
# VARNEL_QUICK=1 stops after step 1; VARNEL_FUZZ_SECONDS and VARNEL_STRESS_SECONDS
# lengthen the fuzzing and the stress run.
set -euo pipefail
cd "$(dirname "$0")/.."

juce_dir=$(bash scripts/setup-deps.sh | tail -n 1)
build_dir=${BUILD_DIR:-build}

# Editor tests need a display; each run gets its own virtual one unless one is set.
with_display () {
    if [ -z "${DISPLAY:-}" ]; then
        xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
    else
        "$@"
    fi
}

# Each stage says what it cost, so the run's time can be kept in check.
stage_start=$SECONDS
stage_done () { echo "=== $1 took $(( SECONDS - stage_start )) s"; stage_start=$SECONDS; }

echo "=== Release build and tests"
cmake --preset release -B "$build_dir" -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build "$build_dir"
with_display ctest --test-dir "$build_dir" --output-on-failure -j2
stage_done "Release build and tests"

if [ "${VARNEL_QUICK:-0}" = 1 ]; then
    exit 0
fi

echo "=== Debian package"
BUILD_DIR="$build_dir" bash scripts/package.sh
stage_done "Debian package: built, checked, installed into a clean root and purged"

echo "=== AddressSanitizer and UndefinedBehaviorSanitizer"
# The framework's assertions are logged in this build, and any one a test hits fails it.
cmake --preset asan -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build build-asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
with_display ctest --test-dir build-asan --output-on-failure -j2
stage_done "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"

echo "=== Fuzzing the state loader"
corpus=$(mktemp -d)
cp tests/fuzz/corpus/* "$corpus/"
fuzz_log="$corpus.log"
trap 'rm -rf "$corpus" "$fuzz_log"' EXIT
# A single input that runs a minute is a hang; anything shorter may just be a busy machine.
if build-asan/tests/state_fuzzer -max_total_time="${VARNEL_FUZZ_SECONDS:-60}" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 "$corpus" tests/fuzz/regressions >"$fuzz_log" 2>&1; then
    grep -E "^#|stat::|Done" "$fuzz_log" | tail -n 12
else
    # The whole report (finding, stack, the input that caused it), without the
    # coverage progress lines around it.
    grep -v -E "^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED|RELOAD)" "$fuzz_log"
    echo "=== fuzzing found a problem (above)"
    exit 1
fi
stage_done "Fuzzing"

echo "=== ThreadSanitizer stress"
cmake --preset tsan -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build build-tsan --target editor_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    with_display build-tsan/tests/editor_tests --gtest_filter='Stress.*'
stage_done "ThreadSanitizer build and stress"

echo "=== 64-bit ARM"
BUILD_DIR="$build_dir" bash scripts/arm64.sh
stage_done "64-bit ARM: cross build, tests under qemu, the same sound as x86-64, package"
