#!/usr/bin/env bash
# Installs the dependencies, builds the plug-in in every format, installs
# "Varnel Loamridge.vst3" into ~/.vst3, varnel-loamridge.lv2 into ~/.lv2 and
# varnel-loamridge.clap into ~/.clap (where Linux hosts look for them) and the standalone app as the command
# varnel-loamridge in ~/.local/bin with a desktop entry, then renders a demo
# through the installed VST3. The Debian package is scripts/package.sh's job.
set -euo pipefail
cd "$(dirname "$0")/.."

juce_dir=$(bash scripts/setup-deps.sh | tail -n 1)
build_dir=${BUILD_DIR:-build}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_JUCE_DIR="$juce_dir"
cmake --build "$build_dir" --target VarnelLoamridge_VST3 varnel_lv2_bundle varnel_clap VarnelLoamridge_Standalone render \
    package_files

artefacts="$build_dir/VarnelLoamridge_artefacts/Release"
install_bundle() { # FROM TO
    mkdir -p "$(dirname "$2")"
    rm -rf "$2"
    cp -r "$1" "$2"
    echo "Installed $2"
}
install_bundle "$artefacts/VST3/Varnel Loamridge.vst3" "$HOME/.vst3/Varnel Loamridge.vst3"
install_bundle "$build_dir/lv2/varnel-loamridge.lv2" "$HOME/.lv2/varnel-loamridge.lv2"
install_bundle "$build_dir/clap/varnel-loamridge.clap" "$HOME/.clap/varnel-loamridge.clap"
# The LV2 of earlier versions had the same URI under another bundle name:
# left in place, hosts would find two plug-ins of one URI.
old_lv2="$HOME/.lv2/Varnel Loamridge.lv2"
uri=$(awk '/^<.*>$/ { subject = $0 } /a lv2:Plugin/ { print subject; exit }' "$HOME/.lv2/varnel-loamridge.lv2/manifest.ttl")
if [ -f "$old_lv2/manifest.ttl" ] && grep -qF "$uri" "$old_lv2/manifest.ttl"; then
    rm -rf "$old_lv2"
    echo "Removed the earlier version's $old_lv2"
fi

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
