#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

juce_dir=$(bash scripts/setup-deps.sh | tail -n 1)
build_dir=${BUILD_DIR:-build}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build "$build_dir"

# Editor tests need a display; give them a virtual one unless one is set.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build_dir" --output-on-failure -j2
fi
ctest --test-dir "$build_dir" --output-on-failure -j2
