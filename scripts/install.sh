#!/usr/bin/env bash
# Installs the dependencies, builds "Varnel Loamridge.vst3", installs it into
# ~/.vst3 (where Linux hosts look for VST3 plug-ins) and renders a demo through
# the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

juce_dir=$(bash scripts/setup-deps.sh | tail -n 1)
build_dir=${BUILD_DIR:-build}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build "$build_dir" --target VarnelLoamridge_VST3 render

bundle="$build_dir/VarnelLoamridge_artefacts/Release/VST3/Varnel Loamridge.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Varnel Loamridge.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Varnel Loamridge.vst3"

demo_dir=${DEMO_DIR:-$PWD/demo}
echo "Rendering the demo through the installed plug-in into $demo_dir:"
"$build_dir/tools/render" --demo "$demo_dir" --room-on \
    --plugin "$HOME/.vst3/Varnel Loamridge.vst3"
