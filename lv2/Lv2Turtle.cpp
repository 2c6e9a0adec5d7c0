// Writes the LV2 bundle's Turtle at build time from the parameter table, so
// the ports' symbols, names, ranges, defaults and units are never typed twice.
//   lv2_turtle BUNDLE_DIR URI MONO_URI UI_URI VERSION BINARY UI_BINARY
#include "lv2/Lv2Ports.h"
#include "core/Parameters.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
const char* prefixes = "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                       "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
                       "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                       "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
                       "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
                       "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                       "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                       "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                       "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                       "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
                       "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                       "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n\n";

const char* productName = VARNEL_PRODUCT_NAME;
const char* vendor = VARNEL_VENDOR;
const char* contact = VARNEL_CONTACT;
const char* licence = "https://spdx.org/licenses/AGPL-3.0-or-later";
const char* presetName = "Wirebrander Keel";

// A number as Turtle reads it back to the same float.
std::string number (float value)
{
    char text[32];
    std::snprintf (text, sizeof text, "%.9g", (double) value);
    std::string s = text;
    if (s.find_first_of (".eE") == std::string::npos)
        s += ".0";
    return s;
}

// A port's value as Turtle writes it: whole numbers for ports that only
// take whole numbers, so hosts read integers where the port says integer.
std::string portNumber (const ParameterInfo& info, float value)
{
    if (info.isSwitch || info.interval == 1.0f)
        return std::to_string ((long) value);
    return number (value);
}

struct Plugin
{
    std::string uri;
    int channels;
    std::string ui;
};

// Audio ports sit in a mono or stereo group with their channel named, so a
// host knows left from right (and mono from one of two) without guessing.
void writeAudioPort (std::ostream& out, const Plugin& plugin, std::uint32_t index, bool input, int channel)
{
    const bool mono = plugin.channels == 1;
    const char* side = mono ? "" : channel == 0 ? " L" : " R";
    const char* symbolSide = mono ? "" : channel == 0 ? "_l" : "_r";
    out << "    lv2:port [\n"
        << "        a lv2:AudioPort , " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        lv2:symbol \"" << (input ? "in" : "out") << symbolSide << "\" ;\n"
        << "        lv2:name \"" << (input ? "Guitar In" : "Amp Out") << side << "\" ;\n"
        << "        pg:group <" << plugin.uri << (input ? "#in" : "#out") << "> ;\n"
        << "        lv2:designation "
        << (mono           ? "pg:center"
            : channel == 0 ? "pg:left"
                           : "pg:right")
        << "\n"
        << "    ]";
}

void writeGroups (std::ostream& out, const Plugin& plugin)
{
    const char* kind = plugin.channels == 1 ? "pg:MonoGroup" : "pg:StereoGroup";
    out << "<" << plugin.uri << "#in>\n    a " << kind << " , pg:InputGroup ;\n"
        << "    lv2:symbol \"guitar_in\" ;\n    rdfs:label \"Guitar In\" .\n\n"
        << "<" << plugin.uri << "#out>\n    a " << kind << " , pg:OutputGroup ;\n"
        << "    lv2:symbol \"amp_out\" ;\n    rdfs:label \"Amp Out\" .\n\n";
}

void writePlugin (std::ostream& out, const Plugin& plugin, const std::string& version)
{
    // LV2 takes an odd minor or micro version for a development build, and
    // every build of ours is a release: the LV2's are twice ours, which keeps
    // them even and in the same order from release to release.
    int major = 0, minor = 0, micro = 0;
    std::sscanf (version.c_str(), "%d.%d.%d", &major, &minor, &micro);
    minor *= 2;
    micro *= 2;
    const Lv2PortLayout layout { plugin.channels };
    const char* width = plugin.channels == 1 ? "mono" : "stereo";

    out << "<" << plugin.uri << ">\n"
        << "    a lv2:Plugin , lv2:SimulatorPlugin , doap:Project ;\n"
        << "    doap:name \"" << productName << (plugin.channels == 1 ? " (mono)" : "") << "\" ;\n"
        << "    rdfs:comment \"A guitar amplifier and 4 x 10 speaker cabinet with a short room, in " << width
        << ": drive, body, voice, response and level, and a room of early reflections.\" ;\n"
        << "    doap:license <" << licence << "> ;\n"
        << "    doap:maintainer [\n        foaf:name \"" << vendor << "\" ;\n        foaf:mbox <mailto:" << contact
        << ">\n    ] ;\n"
        << "    lv2:minorVersion " << minor << " ;\n"
        << "    lv2:microVersion " << micro << " ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable , urid:map ;\n"
        // State carries only values of sessions saved before the ports existed.
        << "    lv2:extensionData state:interface ;\n"
        << "    ui:ui <" << plugin.ui << "> ;\n"
        << "    pg:mainInput <" << plugin.uri << "#in> ;\n"
        << "    pg:mainOutput <" << plugin.uri << "#out> ;\n";
    for (std::uint32_t i = 0; i < numControlPorts; ++i)
    {
        const auto& info = *parameterTable[i];
        out << "    lv2:port [\n"
            << "        a lv2:InputPort , lv2:ControlPort ;\n"
            << "        lv2:index " << i << " ;\n"
            << "        lv2:symbol \"" << info.id << "\" ;\n"
            << "        lv2:name \"" << info.name << "\" ;\n"
            << "        rdfs:comment \"" << info.tooltip << "\" ;\n"
            << "        lv2:default " << portNumber (info, info.defaultValue) << " ;\n"
            << "        lv2:minimum " << portNumber (info, info.start) << " ;\n"
            << "        lv2:maximum " << portNumber (info, info.end);
        if (info.isSwitch)
            out << " ;\n        lv2:portProperty lv2:toggled";
        else if (info.interval == 1.0f)
            out << " ;\n        lv2:portProperty lv2:integer";
        if (const char* unit = lv2Unit (info))
            out << " ;\n        units:unit " << unit;
        out << "\n    ] ;\n";
    }
    for (int ch = 0; ch < plugin.channels; ++ch)
    {
        writeAudioPort (out, plugin, layout.input (ch), true, ch);
        out << " ;\n";
    }
    for (int ch = 0; ch < plugin.channels; ++ch)
    {
        writeAudioPort (out, plugin, layout.output (ch), false, ch);
        out << (ch + 1 < plugin.channels ? " ;\n" : " .\n\n");
    }
    writeGroups (out, plugin);
}

// The factory program: the defaults, as port values. Written as floats
// whatever the port: hosts hand preset values on as atoms of their literal's
// type, and some take only floats.
void writePreset (std::ostream& out, const Plugin& plugin)
{
    out << "<" << plugin.uri << "#wirebrander-keel>\n"
        << "    a pset:Preset ;\n"
        << "    lv2:appliesTo <" << plugin.uri << "> ;\n"
        << "    rdfs:label \"" << presetName << "\"";
    for (const auto* info : parameterTable)
        out << " ;\n    lv2:port [ lv2:symbol \"" << info->id << "\" ; pset:value " << number (info->defaultValue)
            << " ]";
    out << " .\n\n";
}

bool writeFile (const std::string& path, const std::string& text)
{
    std::ofstream file (path, std::ios::binary);
    file << text;
    file.close();
    if (! file)
        std::cerr << "lv2_turtle: cannot write " << path << "\n";
    return static_cast<bool> (file);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 8)
    {
        std::cerr << "usage: lv2_turtle BUNDLE_DIR URI MONO_URI UI_URI VERSION BINARY UI_BINARY\n";
        return 2;
    }
    const std::string dir = argv[1], ui = argv[4], version = argv[5], binary = argv[6], uiBinary = argv[7];
    const Plugin plugins[] = { { argv[2], 2, ui }, { argv[3], 1, ui } };

    std::ostringstream manifest, description, presets;
    manifest << prefixes;
    description << prefixes;
    presets << prefixes;
    // One panel for both: it needs the host's window to live in and its idle
    // calls to run, and talks through the control ports both share.
    manifest << "<" << ui << ">\n    a ui:X11UI ;\n    ui:binary <" << uiBinary
             << "> ;\n    rdfs:seeAlso <plugins.ttl> .\n\n";
    // ui:resize is deprecated, so it is not asked for; a host that offers it
    // anyway is still told the panel's size.
    description << "<" << ui << ">\n    a ui:X11UI ;\n"
                << "    lv2:requiredFeature ui:parent , ui:idleInterface ;\n"
                << "    lv2:optionalFeature ui:touch , ui:noUserResize , urid:map , opts:options ;\n"
                << "    opts:supportedOption ui:scaleFactor ;\n"
                << "    lv2:extensionData ui:idleInterface .\n\n";
    for (const auto& plugin : plugins)
    {
        manifest << "<" << plugin.uri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary
                 << "> ;\n    rdfs:seeAlso <plugins.ttl> .\n\n"
                 << "<" << plugin.uri << "#wirebrander-keel>\n    a pset:Preset ;\n    lv2:appliesTo <" << plugin.uri
                 << "> ;\n    rdfs:seeAlso <presets.ttl> .\n\n";
        writePlugin (description, plugin, version);
        writePreset (presets, plugin);
    }
    return writeFile (dir + "/manifest.ttl", manifest.str()) && writeFile (dir + "/plugins.ttl", description.str())
                   && writeFile (dir + "/presets.ttl", presets.str())
               ? 0
               : 1;
}
