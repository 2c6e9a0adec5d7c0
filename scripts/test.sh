#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
#   1. the Release build and its whole suite (DSP, processor, editor, robustness,
#      and the built module through VST3 hosting);
#   2. the Debian package: built, checked with lintian, installed into a clean
#      Debian 12 root and purged again (scripts/package.sh; as root only);
#   3. the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#      with the framework's assertions on (clang, build-asan/), then each
#      parser of outside input fuzzed for a bounded time (and a fault planted
#      in one of them found);
#   4. the thread stress test under ThreadSanitizer (clang, build-tsan/);
#   5. the product for 64-bit ARM (scripts/arm64.sh): cross-built into
#      build-arm64/, its engine's tests and its LV2 and VST3 under qemu against
#      the x86-64 ones bit for bit, its Debian package built and checked
#      (as root the first time, which makes the arm64 root).
# Without root the two stages that need it say so and are skipped; CI runs
# every stage as root.
# VARNEL_QUICK=1 stops after step 1; VARNEL_FUZZ_SECONDS (each fuzzer's time)
# and VARNEL_STRESS_SECONDS lengthen the fuzzing and the stress run.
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

echo "=== Source layout"
# The sources are kept as .clang-format lays them out; to fix a failure, run
# git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
echo "$(git ls-files '*.cpp' '*.h' | wc -l) files as .clang-format lays them out"
stage_done "Source layout"

echo "=== Release build and tests"
cmake --preset release -B "$build_dir" -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build "$build_dir"
with_display ctest --test-dir "$build_dir" --output-on-failure -j2
stage_done "Release build and tests"

if [ "${VARNEL_QUICK:-0}" = 1 ]; then
    exit 0
fi

echo "=== Debian package"
if [ "$(id -u)" -eq 0 ]; then
    BUILD_DIR="$build_dir" bash scripts/package.sh
    stage_done "Debian package: built, checked, installed into a clean root and purged"
else
    # debootstrap and chroot need root; CI runs as root and checks the package.
    echo "=== Debian package skipped: installing it into a clean root needs root (run as root for every stage)"
fi

echo "=== AddressSanitizer and UndefinedBehaviorSanitizer"
# The framework's assertions are logged in this build, and any one a test hits fails it.
cmake --preset asan -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build build-asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
with_display ctest --test-dir build-asan --output-on-failure -j2
stage_done "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"

echo "=== Fuzzing every parser of outside input"
# Each target starts from a copy of its kept seeds (what it adds stays out of
# the tree) and its past findings, with the tokens of its format
# (tests/fuzz/dict); what it finds is kept in build-asan/fuzz-findings.
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
findings=build-asan/fuzz-findings
mkdir -p "$findings"
for target in state wav lv2_state settings state_file; do
    dict=tests/fuzz/dict/xml.dict
    [ "$target" = wav ] && dict=tests/fuzz/dict/wav.dict
    mkdir "$fuzz_work/$target"
    cp tests/fuzz/corpus/$target/* "$fuzz_work/$target/"
    log="$fuzz_work/$target.log"
    # A single input that runs a minute is a hang; anything shorter may just be a busy machine.
    # (Each in a subshell that waits, so that the shell's note of a crash goes to the log.)
    if (build-asan/tests/${target}_fuzzer -max_total_time="${VARNEL_FUZZ_SECONDS:-40}" -timeout=60 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/$target-" -dict="$dict" \
        "$fuzz_work/$target" tests/fuzz/regressions/$target; exit $?) >"$log" 2>&1; then
        done_line=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | tail -n 1)
        echo "$target: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs," \
            "coverage $(sed -E -n 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")," \
            "features $(sed -E -n 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")," \
            "corpus $(sed -E -n 's/.* corp: ([0-9]+\/[0-9]+[a-zA-Z]*).*/\1/p' <<<"$done_line")"
    else
        # The whole report (finding, stack, the input that caused it), without the
        # coverage progress lines and the framework's logged assertions around it.
        grep -v -E "^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED|RELOAD)|^[[:space:]]NEW_FUNC|^JUCE Assertion failure" "$log"
        echo "=== fuzzing $target found a problem (above; the input is in $findings)"
        exit 1
    fi
done

# The fuzzing must be able to fail: the LV2 state fuzzer, on a reader built
# with a length field left unchecked, finds it from the kept seeds within a
# counted number of runs (the seeds alone pass).
planted=build-asan/tests/planted_fault_fuzzer
cp -r tests/fuzz/corpus/lv2_state "$fuzz_work/planted"
if ! "$planted" -runs=0 "$fuzz_work/planted" >"$fuzz_work/planted.log" 2>&1; then
    cat "$fuzz_work/planted.log"
    echo "=== the planted fault shows in the seeds alone: the check below would prove nothing"
    exit 1
fi
if ("$planted" -seed=1 -runs=20000 -print_final_stats=1 -artifact_prefix="$fuzz_work/planted-" \
    "$fuzz_work/planted"; exit $?) >"$fuzz_work/planted.log" 2>&1 \
    || ! grep -q "heap-buffer-overflow" "$fuzz_work/planted.log"; then
    grep -v -E "^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)" "$fuzz_work/planted.log" | tail -n 20
    echo "=== fuzzing did not find the fault planted in planted_fault_fuzzer"
    exit 1
fi
echo "planted fault: found after $(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_work/planted.log") runs"
stage_done "Fuzzing"

echo "=== ThreadSanitizer stress"
cmake --preset tsan -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build build-tsan --target editor_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    with_display build-tsan/tests/editor_tests --gtest_filter='Stress.*'
stage_done "ThreadSanitizer build and stress"

echo "=== 64-bit ARM"
if [ "$(id -u)" -eq 0 ] || bash scripts/arm64-sysroot.sh >/dev/null 2>&1; then
    BUILD_DIR="$build_dir" bash scripts/arm64.sh
    stage_done "64-bit ARM: cross build, tests under qemu, the same sound as x86-64, package"
else
    echo "=== 64-bit ARM skipped: its arm64 root is made once with debootstrap, which needs root"
fi
