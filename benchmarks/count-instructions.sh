#!/usr/bin/env bash
# Instructions per sample and channel inside processBlock, counted by callgrind
# (repeatable on a busy machine, unlike wall time), for every scenario the
# instructions program knows.
# usage: benchmarks/count-instructions.sh [BUILD_DIR] [BLOCK_SIZE]
set -euo pipefail
build=${1:-build}
block_size=${2:-512}
exe="$build/benchmarks/instructions"
samples=102400 # per channel: 200 blocks of 512
blocks=$(( samples / block_size ))
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count () {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" --collect-atstart=no \
        --toggle-collect='measuredBlock*' "$exe" "$1" "$blocks" "$block_size" >"$out/n.$1" 2>/dev/null
    echo "$(cut -d' ' -f1 "$out/n.$1")"
    callgrind_annotate "$out/cg.$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
}

# The scenarios come from the program's own list.
scenarios=$( ("$exe" 2>&1 || true) | sed -n "s/.*scenarios://p")
printf '%-20s %14s   (%d-sample blocks)\n' scenario 'instr/sample/ch' "$block_size"
for scenario in $scenarios; do
    { read -r n; read -r total; } < <(count "$scenario")
    awk -v m="$scenario" -v t="$total" -v n="$n" 'BEGIN { printf "%-20s %14.1f\n", m, t / n }'
done
