#!/usr/bin/env bash
# Instructions per sample and channel inside processBlock, counted by callgrind
# (repeatable on a busy machine, unlike wall time), for every scenario the
# instructions program knows. A cross build's aarch64 program is counted under
# qemu instead: every instruction it executes is traced (one per translation
# block), and those from measuredBlock's entry to the return into main count.
# usage: benchmarks/count-instructions.sh [BUILD_DIR] [BLOCK_SIZE]
set -euo pipefail
build=${1:-build}
block_size=${2:-512}
exe="$build/benchmarks/instructions"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if readelf -h "$exe" | grep -q "Machine:[[:space:]]*AArch64"; then
    root=$(sed -n 's/^VARNEL_ARM64_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
    samples=20480 # per channel: tracing runs about a million instructions a second
    count () {
        mkfifo "$out/trace.$1"
        awk '$NF ~ /measuredBlock/ { inside = 1 } $NF == "main" { inside = 0 } inside { n++ } END { print n }' \
            "$out/trace.$1" > "$out/total.$1" &
        qemu-aarch64-static -L "$root" -singlestep -d exec,nochain -D "$out/trace.$1" \
            "$exe" "$1" "$blocks" "$block_size" >"$out/n.$1" 2>/dev/null
        wait
        cut -d' ' -f1 "$out/n.$1"
        cat "$out/total.$1"
    }
else
    samples=102400 # per channel: 200 blocks of 512
    count () {
        valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" --collect-atstart=no \
            --toggle-collect='measuredBlock*' "$exe" "$1" "$blocks" "$block_size" >"$out/n.$1" 2>/dev/null
        cut -d' ' -f1 "$out/n.$1"
        callgrind_annotate "$out/cg.$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
    }
fi
blocks=$(( samples / block_size ))

# The scenarios come from the program's own list.
run=()
[ -z "${root:-}" ] || run=(qemu-aarch64-static -L "$root")
scenarios=$( ("${run[@]}" "$exe" 2>&1 || true) | sed -n "s/.*scenarios://p")
printf '%-20s %14s   (%d-sample blocks)\n' scenario 'instr/sample/ch' "$block_size"
for scenario in $scenarios; do
    { read -r n; read -r total; } < <(count "$scenario")
    awk -v m="$scenario" -v t="$total" -v n="$n" 'BEGIN { printf "%-20s %14.1f\n", m, t / n }'
done
