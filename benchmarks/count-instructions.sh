#!/usr/bin/env bash
# Instructions per sample and channel inside processBlock, counted by callgrind
# (repeatable on a busy machine, unlike wall time).
# usage: benchmarks/count-instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
exe="$build/benchmarks/instructions"
blocks=200
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count () {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" --collect-atstart=no \
        --toggle-collect='*Processor::processBlock*' "$exe" "$1" "$blocks" >/dev/null 2>&1
    callgrind_annotate "$out/cg.$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
}

printf '%-20s %14s\n' mode 'instr/sample/ch'
for mode in mono stereo stereo-room stereo-moving-knob stereo-silence; do
    channels=2; [ "$mode" = mono ] && channels=1
    total=$(count "$mode")
    awk -v m="$mode" -v t="$total" -v n="$((blocks * 512 * channels))" 'BEGIN { printf "%-20s %14.1f\n", m, t / n }'
done
