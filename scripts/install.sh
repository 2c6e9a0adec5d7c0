#!/usr/bin/env bash
# Installs the dependencies, builds the plug-in in all three formats, installs
# "Varnel Loamridge.vst3" into ~/.vst3 and "Varnel Loamridge.lv2" into ~/.lv2
# (where Linux hosts look for them) and the standalone app as the command
# varnel-loamridge in ~/.local/bin with a desktop entry, then renders a demo
# through the installed VST3.
set -euo pipefail
cd "$(dirname "$0")/.."

juce_dir=$(bash scripts/setup-deps.sh | tail -n 1)
build_dir=${BUILD_DIR:-build}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build "$build_dir" --target VarnelLoamridge_VST3 VarnelLoamridge_LV2 VarnelLoamridge_Standalone render

artefacts="$build_dir/VarnelLoamridge_artefacts/Release"
for format in vst3 lv2; do
    bundle="Varnel Loamridge.$format"
    dir="$artefacts/${format^^}/$bundle"
    mkdir -p "$HOME/.$format"
    rm -rf "$HOME/.$format/$bundle"
    cp -r "$dir" "$HOME/.$format/"
    echo "Installed $HOME/.$format/$bundle"
done

bin_dir="$HOME/.local/bin"
app="$bin_dir/varnel-loamridge"
mkdir -p "$bin_dir" "$HOME/.local/share/applications"
install -m 755 "$artefacts/Standalone/Varnel Loamridge" "$app"
cat > "$HOME/.local/share/applications/varnel-loamridge.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Varnel Loamridge
Comment=Guitar amplifier and speaker cabinet
Exec="$app"
Terminal=false
Categories=AudioVideo;Audio;
DESKTOP
echo "Installed $app (and a desktop entry)"
case ":$PATH:" in
    *":$bin_dir:"*) ;;
    *) echo "Note: $bin_dir is not on your PATH; add it to start the app as varnel-loamridge." ;;
esac

demo_dir=${DEMO_DIR:-$PWD/demo}
echo "Rendering the demo through the installed plug-in into $demo_dir:"
"$build_dir/tools/render" --demo "$demo_dir" --room-on --force \
    --plugin "$HOME/.vst3/Varnel Loamridge.vst3"
