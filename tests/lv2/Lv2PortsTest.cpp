// The LV2 plug-ins with control ports (stereo and mono) as Debian's LV2
// tools and a lilv host meet them: listed with every port's range, default
// and unit, valid Turtle, rendering exactly what the VST3 renders, and
// sessions and presets restoring the sound they hold; and, with the VST3,
// as Ardour plays them on its tracks.
#include "lv2/Lv2Ports.h"
#include "core/Parameters.h"
#include "harness/Signals.h"
#include "tests/helpers/Scratch.h"
#include "tests/helpers/WavFiles.h"
#include "tests/render/RenderRuns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace
{
using Channels = std::vector<std::vector<float>>;
using scratch::Folder;
using scratch::Run;

const juce::File bundle { VARNEL_LV2_BUNDLE };

struct Variant
{
    const char* uri;
    int channels;
};

const Variant variants[] = { { VARNEL_LV2_URI, 2 }, { VARNEL_LV2_MONO_URI, 1 } };

// The tools see the built bundle and the system's LV2 specifications (which
// say what the classes and units are), not whatever ~/.lv2 holds.
Run runWithBundle (const juce::StringArray& command)
{
    juce::StringArray withPath { "env", "LV2_PATH=" + bundle.getParentDirectory().getFullPathName() + ":/usr/lib/lv2" };
    withPath.addArray (command);
    return scratch::run (withPath);
}

// lv2info's description of each port, by symbol: its field lines as "Name: value".
std::map<juce::String, juce::StringPairArray> portsListed (const juce::String& info)
{
    std::map<juce::String, juce::StringPairArray> ports;
    juce::StringPairArray current;
    const auto flush = [&] {
        if (current.containsKey ("Symbol"))
            ports[current["Symbol"]] = current;
        current.clear();
    };
    for (const auto& line : juce::StringArray::fromLines (info))
    {
        const auto trimmed = line.trim();
        if (trimmed.startsWith ("Port "))
            flush();
        else if (trimmed.contains (":") && ! trimmed.startsWith ("http"))
            current.set (trimmed.upToFirstOccurrenceOf (":", false, false).trim(),
                         trimmed.fromFirstOccurrenceOf (":", false, false).trim());
        else if (trimmed.startsWith ("http") && current.containsKey ("Type"))
            current.set ("Type", current["Type"] + " " + trimmed);
    }
    flush();
    return ports;
}

TEST (Lv2Ports, ListedWithEveryControlPortItsRangeDefaultAndUnit)
{
    const auto listed = runWithBundle ({ "lv2ls" });
    ASSERT_EQ (listed.exitCode, 0) << listed.output;
    for (const auto& variant : variants)
        EXPECT_TRUE (juce::StringArray::fromLines (listed.output).contains (variant.uri)) << listed.output;

    for (const auto& variant : variants)
    {
        SCOPED_TRACE (variant.uri);
        const auto info = runWithBundle ({ "lv2info", variant.uri });
        ASSERT_EQ (info.exitCode, 0) << info.output;
        EXPECT_FALSE (info.output.contains ("error")) << info.output;
        EXPECT_TRUE (info.output.contains ("Class:             Simulator Plugin")) << info.output;
        EXPECT_TRUE (info.output.contains ("Wirebrander Keel")) << info.output;
        const auto ports = portsListed (info.output);
        EXPECT_EQ (ports.size(), (size_t) Lv2PortLayout { variant.channels }.numPorts());
        for (const auto* param : parameterTable)
        {
            SCOPED_TRACE (param->id);
            ASSERT_EQ (ports.count (param->id), 1u);
            auto port = ports.at (param->id);
            EXPECT_TRUE (port["Type"].contains ("ControlPort") && port["Type"].contains ("InputPort")) << port["Type"];
            EXPECT_EQ (port["Name"], param->name);
            EXPECT_EQ (port["Minimum"].getFloatValue(), param->start);
            EXPECT_EQ (port["Maximum"].getFloatValue(), param->end);
            EXPECT_EQ (port["Default"].getFloatValue(), param->defaultValue);
            EXPECT_EQ (port["Properties"].contains ("toggled"), param->isSwitch);
        }
        const auto audio = variant.channels == 2 ? juce::StringArray { "in_l", "in_r", "out_l", "out_r" }
                                                 : juce::StringArray { "in", "out" };
        for (const auto& symbol : audio)
            EXPECT_TRUE (ports.count (symbol) == 1 && ports.at (symbol)["Type"].contains ("AudioPort")) << symbol;
    }

    // Units, read back by Debian's own Turtle reader: each port carrying one
    // is a blank node with both a symbol and a unit.
    const auto triples = scratch::run ({ "sordi", (bundle.getChildFile ("plugins.ttl")).getFullPathName() });
    ASSERT_EQ (triples.exitCode, 0) << triples.output;
    std::map<juce::String, juce::String> symbolOf, unitOf;
    for (const auto& line : juce::StringArray::fromLines (triples.output))
    {
        auto parts = juce::StringArray::fromTokens (line, " ", "\"");
        if (parts.size() < 3)
            continue;
        if (parts[1] == "<http://lv2plug.in/ns/lv2core#symbol>")
            symbolOf[parts[0]] = parts[2].unquoted();
        if (parts[1] == "<http://lv2plug.in/ns/extensions/units#unit>")
            unitOf[parts[0]] = parts[2];
    }
    std::map<juce::String, juce::String> unitsBySymbol;
    for (const auto& [node, symbol] : symbolOf)
        EXPECT_TRUE (unitsBySymbol.emplace (symbol, unitOf[node]).first->second == unitOf[node]) << symbol;
    EXPECT_EQ (unitsBySymbol["level"], "<http://lv2plug.in/ns/extensions/units#db>");
    EXPECT_EQ (unitsBySymbol["roomAmount"], "<http://lv2plug.in/ns/extensions/units#pc>");
    EXPECT_EQ (unitsBySymbol["drive"], "");
}

// Checked against Debian's LV2 schemas; a planted fault shows the check reads our files.
TEST (Lv2Ports, TurtleValidatesAgainstTheLv2Schemas)
{
    juce::StringArray command { "sord_validate" };
    for (const auto& schema :
         juce::File ("/usr/lib/lv2/schemas.lv2").findChildFiles (juce::File::findFiles, false, "*.ttl"))
        command.add (schema.getFullPathName());
    for (const auto* vocabulary :
         { "core.lv2/lv2core.ttl", "units.lv2/units.ttl", "presets.lv2/presets.ttl", "port-groups.lv2/port-groups.ttl",
           "state.lv2/state.ttl", "ui.lv2/ui.ttl", "options.lv2/options.ttl", "urid.lv2/urid.ttl" })
        command.add (juce::File ("/usr/lib/lv2").getChildFile (vocabulary).getFullPathName());

    auto ours = command;
    for (const auto* name : { "manifest.ttl", "plugins.ttl", "presets.ttl" })
        ours.add (bundle.getChildFile (name).getFullPathName());
    const auto valid = scratch::run (ours);
    EXPECT_EQ (valid.exitCode, 0) << valid.output;
    EXPECT_TRUE (valid.output.contains ("Found 0 errors")) << valid.output;

    Folder f;
    const auto broken = f / "plugins.ttl";
    broken.replaceWithText (
        bundle.getChildFile ("plugins.ttl").loadFileAsString().replace ("lv2:index 0 ;", "lv2:index \"zero\" ;"));
    auto planted = command;
    planted.add (broken.getFullPathName());
    const auto invalid = scratch::run (planted);
    EXPECT_FALSE (invalid.output.contains ("Found 0 errors")) << invalid.output;
}

struct Triple
{
    juce::String subject, predicate, object;
};

// A Turtle file's statements as Debian's own reader (sordi) gives them.
std::vector<Triple> triplesOf (const juce::File& file)
{
    const auto read = scratch::run ({ "sordi", file.getFullPathName() });
    EXPECT_EQ (read.exitCode, 0) << read.output;
    std::vector<Triple> triples;
    for (const auto& line : juce::StringArray::fromLines (read.output))
    {
        const auto subject = line.upToFirstOccurrenceOf (" ", false, false);
        const auto rest = line.fromFirstOccurrenceOf (" ", false, false);
        if (rest.endsWith (" ."))
            triples.push_back ({ subject, rest.upToFirstOccurrenceOf (" ", false, false),
                                 rest.fromFirstOccurrenceOf (" ", false, false).dropLastCharacters (2) });
    }
    return triples;
}

// What hosts and LV2's lint read beyond the ports: who makes it under which
// licence, a release's (even) versions in step with ours, no deprecated
// feature, and whole-number ports' values written as integers.
TEST (Lv2Ports, TurtleNamesItsMakerLicenceAndReleaseVersions)
{
    const juce::String lv2 = "<http://lv2plug.in/ns/lv2core#", integer = "^^<http://www.w3.org/2001/XMLSchema#integer>";
    auto triples = triplesOf (bundle.getChildFile ("plugins.ttl"));
    const auto manifest = triplesOf (bundle.getChildFile ("manifest.ttl"));
    triples.insert (triples.end(), manifest.begin(), manifest.end());
    // The objects of `subject`'s statements with `predicate`, space-separated.
    const auto objects = [&] (const juce::String& subject, const juce::String& predicate) {
        juce::StringArray found;
        for (const auto& t : triples)
            if (t.subject == subject && t.predicate == predicate)
                found.add (t.object);
        return found.joinIntoString (" ");
    };

    int major = 0, minor = 0, micro = 0;
    ASSERT_EQ (std::sscanf (VARNEL_VERSION, "%d.%d.%d", &major, &minor, &micro), 3);
    for (const auto& variant : variants)
    {
        const auto uri = "<" + juce::String (variant.uri) + ">";
        SCOPED_TRACE (uri);
        EXPECT_EQ (objects (uri, "<http://usefulinc.com/ns/doap#license>"),
                   "<https://spdx.org/licenses/AGPL-3.0-or-later>");
        const auto maintainer = objects (uri, "<http://usefulinc.com/ns/doap#maintainer>");
        ASSERT_TRUE (maintainer.startsWith ("_:") && ! maintainer.contains (" ")) << maintainer;
        EXPECT_EQ (objects (maintainer, "<http://xmlns.com/foaf/0.1/name>"), "\"" VARNEL_VENDOR "\"");
        EXPECT_EQ (objects (uri, lv2 + "minorVersion>"), "\"" + juce::String (2 * minor) + "\"" + integer);
        EXPECT_EQ (objects (uri, lv2 + "microVersion>"), "\"" + juce::String (2 * micro) + "\"" + integer);
    }

    for (const auto& t : triples)
        EXPECT_NE (t.object, "<http://lv2plug.in/ns/extensions/ui#resize>") << t.subject << " " << t.predicate;

    // Every port with a whole-number range, by its blank node.
    int wholeNumberPorts = 0;
    for (const auto& t : triples)
    {
        if (t.predicate != lv2 + "symbol>")
            continue;
        const auto* info = parameterWithId (t.object.unquoted().toStdString());
        if (info == nullptr || ! (info->isSwitch || info->interval == 1.0f))
            continue;
        ++wholeNumberPorts;
        for (const char* field : { "default>", "minimum>", "maximum>" })
        {
            const auto value = objects (t.subject, lv2 + field);
            EXPECT_TRUE (value.endsWith (integer) && ! value.contains (" "))
                << info->id << " " << field << " " << value;
        }
    }
    EXPECT_EQ (wholeNumberPorts, 2 * 6);
}

struct RenderCase
{
    double rate;
    juce::StringArray lv2apply; // -c SYMBOL VALUE
    juce::StringArray render;
};

// lv2apply (Debian's lilv) renders a WAV through each plug-in: the same
// samples render gets through the VST3, mono and stereo. Values off the step
// grid are played on it, as the VST3 plays them; Room On follows LV2's toggle
// rule (on above 0), where the VST3's switch turns on from halfway.
TEST (Lv2Ports, Lv2applyRendersWhatTheVst3Renders)
{
    const RenderCase cases[] = {
        { 48000.0, {}, {} },
        { 48000.0,
          { "-c", "drive", "62", "-c", "level", "-4.5", "-c", "roomAmount", "40", "-c", "roomOn", "1" },
          { "--drive", "62", "--level", "-4.5", "--room-amount", "40", "--room-on" } },
        { 44100.0,
          { "-c", "body", "79.6", "-c", "voice", "20", "-c", "response", "90", "-c", "level", "-7.96" },
          { "--body", "80", "--voice", "20", "--response", "90", "--level", "-8" } },
        { 96000.0,
          { "-c", "drive", "100", "-c", "level", "6", "-c", "roomOn", "0.7" },
          { "--drive", "100", "--level", "6", "--room-on" } },
        { 48000.0, { "-c", "roomOn", "0.01", "-c", "roomAmount", "70" }, { "--room-on", "--room-amount", "70" } },
    };
    for (const auto& variant : variants)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (variant.uri) + " " + c.render.joinIntoString (" ") + " at "
                          + juce::String (c.rate));
            Folder f;
            const int frames = 20000;
            Channels dry { testsignals::pluckedPhrase (c.rate, frames) };
            if (variant.channels == 2)
                dry.push_back (testsignals::noise (0.2, frames));
            ASSERT_TRUE (wavfiles::write (f / "di.wav", dry, c.rate, 32));

            juce::StringArray apply { "lv2apply", "-i", (f / "di.wav").getFullPathName(), "-o",
                                      (f / "lv2.wav").getFullPathName() };
            apply.addArray (c.lv2apply);
            apply.add (variant.uri);
            const auto applied = runWithBundle (apply);
            ASSERT_EQ (applied.exitCode, 0) << applied.output;

            juce::StringArray render { VARNEL_RENDER, (f / "di.wav").getFullPathName(),
                                       (f / "vst3.wav").getFullPathName(), "--plugin", VARNEL_VST3_BUNDLE };
            render.addArray (c.render);
            const auto rendered = scratch::run (render);
            ASSERT_EQ (rendered.exitCode, 0) << rendered.output;

            const auto lv2 = wavfiles::read (f / "lv2.wav").channels;
            auto vst3 = wavfiles::read (f / "vst3.wav").channels;
            ASSERT_EQ (lv2.size(), dry.size());
            ASSERT_EQ (vst3.size(), dry.size());
            for (auto& channel : vst3)
                channel.resize ((size_t) frames); // lv2apply writes no tail
            EXPECT_TRUE (lv2 == vst3);
            EXPECT_FALSE (lv2 == dry);
        }
}

// The lilv host (tests/hosts/Lv2Host.cpp) playing `variant` over `dry`,
// with its extra arguments (values, preset, states).
Channels playedByLilvHost (const Folder& f, const Variant& variant, const Channels& dry, const juce::StringArray& extra)
{
    const auto in = f / "di.raw", out = f / "out.raw";
    out.deleteFile();
    wavfiles::writePlanar (in, dry);
    juce::StringArray command { VARNEL_LV2_HOST,
                                bundle.getFullPathName(),
                                in.getFullPathName(),
                                out.getFullPathName(),
                                juce::String (variant.channels),
                                "48000",
                                "256",
                                "4800",
                                "--plugin",
                                variant.uri };
    command.addArray (extra);
    const auto result = scratch::run (command);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    return wavfiles::readPlanar (out, variant.channels);
}

// A host's session holds the port values: saved and restored into a fresh
// instance they play the same sound, and the factory preset brings back the
// factory sound from any other.
TEST (Lv2Ports, SessionsAndThePresetRestoreTheirSound)
{
    const juce::StringArray rig { "drive=77",   "body=12",  "voice=91",     "response=3",
                                  "level=-4.7", "roomOn=1", "roomAmount=62" };
    for (const auto& variant : variants)
    {
        SCOPED_TRACE (variant.uri);
        Folder f;
        Channels dry { testsignals::pluckedPhrase (48000.0, 24000) };
        if (variant.channels == 2)
            dry.push_back (testsignals::noise (0.2, 24000));
        const auto session = (f / "session.ttl").getFullPathName();

        const auto factory = playedByLilvHost (f, variant, dry, {});
        auto withRig = rig;
        withRig.addArray ({ "--save-state", session });
        const auto played = playedByLilvHost (f, variant, dry, withRig);
        ASSERT_FALSE (played.empty());
        EXPECT_FALSE (played == factory);

        // Nothing but the ports: the plug-in keeps no state of its own.
        const auto saved = juce::File (session).loadFileAsString();
        EXPECT_TRUE (saved.contains ("lv2:symbol \"drive\" ;\n\t\tpset:value 77.0")) << saved;
        EXPECT_FALSE (saved.contains ("state:state")) << saved;

        EXPECT_TRUE (playedByLilvHost (f, variant, dry, { "--restore-state", session }) == played);
        EXPECT_TRUE (playedByLilvHost (
                         f, variant, dry,
                         { "--restore-state", session, "--preset", juce::String (variant.uri) + "#wirebrander-keel" })
                     == factory);
    }
}

// Whatever values a host leaves on the ports (off the grid, the toggle
// anywhere in its range), its session holds them as left and plays them
// back the same.
TEST (Lv2Ports, AHostsValuesSurviveItsSession)
{
    for (const int seed : { 1, 2 })
        for (const auto& variant : variants)
        {
            SCOPED_TRACE (testing::Message() << variant.uri << ", seed " << seed);
            juce::Random random (seed);
            Folder f;
            Channels dry { testsignals::pluckedPhrase (48000.0, 12000) };
            if (variant.channels == 2)
                dry.push_back (testsignals::noise (0.2, 12000));
            const auto session = (f / "session.ttl").getFullPathName();

            juce::StringArray values { "--save-state", session };
            std::map<juce::String, float> written;
            for (const auto* info : parameterTable)
            {
                const auto value = info->start + random.nextFloat() * (info->end - info->start);
                written[info->id] = value;
                values.add (juce::String (info->id) + "=" + juce::String (value, 9));
            }
            const auto played = playedByLilvHost (f, variant, dry, values);
            ASSERT_FALSE (played.empty());

            // The session's port values, as lilv wrote them (to eight decimals).
            const auto saved = juce::File (session).loadFileAsString();
            for (const auto* info : parameterTable)
            {
                const auto after = saved.fromFirstOccurrenceOf ("lv2:symbol \"" + juce::String (info->id) + "\" ;",
                                                                false, false);
                EXPECT_NEAR (after.fromFirstOccurrenceOf ("pset:value", false, false).trim().getFloatValue(),
                             written[info->id], 1e-7f * (info->end - info->start))
                    << info->id << " in " << saved;
            }
            EXPECT_TRUE (playedByLilvHost (f, variant, dry, { "--restore-state", session }) == played);
        }
}

// A session saved with the earlier, framework-built LV2 (same URI, the
// values in its state blob, no control ports) plays its tone in the
// stereo plug-in, and keeps it through the next save.
TEST (Lv2Ports, SessionOfTheFrameworkBuiltLv2KeepsItsTone)
{
    const Variant& stereo = variants[0];
    Folder f;
    const Channels dry { testsignals::pluckedPhrase (48000.0, 24000), testsignals::noise (0.2, 24000) };
    const auto old = juce::File (VARNEL_LV2_FIXTURES).getChildFile ("rig-saved-by-framework-lv2.ttl");
    const auto resaved = (f / "resaved.ttl").getFullPathName();

    const auto expected = playedByLilvHost (
        f, stereo, dry, { "drive=77", "body=12", "voice=91", "response=3", "level=-4.7", "roomOn=1", "roomAmount=62" });
    ASSERT_FALSE (expected.empty());
    EXPECT_TRUE (
        playedByLilvHost (f, stereo, dry, { "--restore-state", old.getFullPathName(), "--save-state", resaved })
        == expected);
    EXPECT_TRUE (playedByLilvHost (f, stereo, dry, { "--restore-state", resaved }) == expected);

    // Once the host moves a port, that port plays; the others keep the
    // session's values, and the next save holds both.
    const auto moved = (f / "moved.ttl").getFullPathName();
    const auto turned = playedByLilvHost (
        f, stereo, dry, { "--restore-state", old.getFullPathName(), "drive=20@12288", "--save-state", moved });
    const auto firstPart = [] (Channels c) {
        for (auto& channel : c)
            channel.resize (12288);
        return c;
    };
    EXPECT_TRUE (firstPart (turned) == firstPart (expected));
    EXPECT_FALSE (turned == expected);
    EXPECT_TRUE (playedByLilvHost (f, stereo, dry, { "--restore-state", moved })
                 == playedByLilvHost (
                     f, stereo, dry,
                     { "drive=20", "body=12", "voice=91", "response=3", "level=-4.7", "roomOn=1", "roomAmount=62" }));
}
} // namespace

namespace
{
// The panel as an LV2 host embeds it (tests/hosts/Lv2UiHost.cpp), for either
// plug-in: it asks for its fixed size, shows what the host's ports hold
// (a moved Drive port moves it, and back), turns the Drive port when its
// dial is turned, grabbing and releasing it around the change, and opens
// again after it is closed.
// On an X server of its own: a window of a test running beside it on a
// shared one could cover the host's, whose pictures it reads back.
scratch::Run onOwnDisplay (const juce::StringArray& command)
{
    juce::StringArray onIt { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24" };
    onIt.addArray (command);
    return scratch::run (onIt);
}

TEST (Lv2Ports, EditorFollowsAndDrivesTheControlPorts)
{
    // The Drive dial's centre on the panel.
    const int dialX = 77, dialY = 201;
    for (const auto& variant : variants)
    {
        SCOPED_TRACE (variant.uri);
        const auto result = onOwnDisplay (
            { VARNEL_LV2_UI_HOST, bundle.getFullPathName(), variant.uri, juce::String (dialX), juce::String (dialY) });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        auto lines = juce::StringArray::fromLines (result.output.trim());
        lines.removeEmptyStrings();
        ASSERT_EQ (lines.size(), 7) << result.output;
        EXPECT_EQ (lines[0], "size 680 362");
        EXPECT_EQ (lines[1], "follows");
        const auto written = juce::StringArray::fromTokens (lines[2], " ", "");
        ASSERT_EQ (written.size(), 3) << lines[2];
        EXPECT_EQ (written[1], juce::String (controlPortIndex (params::drive)));
        const float drive = written[2].getFloatValue();
        EXPECT_GT (drive, params::drive.defaultValue);
        EXPECT_EQ (drive, snappedValue (params::drive, drive));
        EXPECT_EQ (lines[3], "touch 0 1");
        EXPECT_EQ (lines[4], "touch 0 0");
        EXPECT_EQ (lines[5], "size 680 362");
        EXPECT_EQ (lines[6], "reopened");
    }

    // A host that draws its UIs at twice the size says so (ui:scaleFactor):
    // the panel asks for twice the room, fills it with its face drawn at that
    // density (each one-pixel rule two rows), follows the ports and answers
    // the mouse where its dials are drawn. A host that says nothing but makes
    // the panel's window twice the size it asked for (its units are two
    // pixels, as Qt's at 200 %) gets the same face, and so does one that grows
    // the panel's own window to twice its size once it is open.
    struct Scaled
    {
        juce::StringArray options;
        const char* shown;
    };
    for (const auto& c : { Scaled { { "--scale", "2" }, "size 1360 724|window 1360 724|rules 2 2|follows" },
                           Scaled { { "--parent-at-twice" }, "size 680 362|window 1360 724|rules 2 2|follows" },
                           Scaled { { "--grown-after-open" }, "size 680 362|window 1360 724|rules 2 2|follows" } })
    {
        SCOPED_TRACE (c.options.joinIntoString (" "));
        juce::StringArray command { VARNEL_LV2_UI_HOST, bundle.getFullPathName(), variants[0].uri,
                                    juce::String (2 * dialX), juce::String (2 * dialY) };
        command.addArray (c.options);
        const auto scaled = onOwnDisplay (command);
        ASSERT_EQ (scaled.exitCode, 0) << scaled.output;
        auto lines = juce::StringArray::fromLines (scaled.output.trim());
        lines.removeEmptyStrings();
        EXPECT_EQ (lines.joinIntoString ("|").upToFirstOccurrenceOf ("|write", false, false), c.shown);
        EXPECT_TRUE (lines.contains ("touch 0 1") && lines.contains ("reopened")) << scaled.output;
    }
}

// Opened and closed ten more times in a host grown to a DAW's size, on an X
// server of its own with no window manager: nothing of the panel starts a
// process in the host (a fork there makes the host's audio thread fault on
// every page it writes next), and no X request of the panel fails (a host
// without an error handler of its own would end). A child process planted
// in the host at each open shows what the test sees of a fork.
TEST (Lv2Ports, PanelNeitherForksTheHostNorFailsAnXRequest)
{
    struct Case
    {
        bool planted;
    };
    for (const auto& c : { Case { false }, Case { true } })
    {
        SCOPED_TRACE (c.planted ? "with a planted child process" : "as built");
        const auto result = scratch::run ({ "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "env",
                                            "LD_PRELOAD=" VARNEL_SPAWN_WATCH, VARNEL_LV2_UI_HOST,
                                            bundle.getFullPathName(), variants[0].uri, "77", "201", "--bare",
                                            "--cycles", "10", "--grow", "256", c.planted ? "--plant-fork" : "" });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        long faults = -1;
        juce::StringArray spawns, xErrors;
        for (const auto& line : juce::StringArray::fromLines (result.output))
        {
            if (line.startsWith ("spawn: "))
                spawns.add (line);
            if (line.startsWith ("x-error "))
                xErrors.add (line);
            if (line.startsWith ("faults "))
                faults = line.fromFirstOccurrenceOf (" ", false, false).getLargeIntValue();
        }
        ASSERT_GE (faults, 0) << result.output;
        EXPECT_TRUE (xErrors.isEmpty()) << result.output;
        if (c.planted)
        {
            EXPECT_FALSE (spawns.isEmpty()) << result.output;
            EXPECT_GT (faults, 10000) << result.output; // a fork costs about a page fault per page written
        }
        else
        {
            EXPECT_TRUE (spawns.isEmpty()) << result.output;
            EXPECT_LT (faults, 1000) << result.output; // 256 MB are 65,536 pages
        }
    }
}

// Open and left alone, the panel repaints nothing and polls nothing: over the
// host's own idle loop (30 calls a second, its baseline measured the same
// way without the panel), its threads wake a few times a second at most, and
// it has no thread of its own.
TEST (Lv2Ports, PanelAtRestAddsAFewWakeUpsASecondAtMost)
{
    const int seconds = 6;
    const auto result = scratch::run ({ "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", VARNEL_LV2_UI_HOST,
                                        bundle.getFullPathName(), variants[0].uri, "77", "201", "--idle",
                                        juce::String (seconds) });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    const auto line = result.output.fromFirstOccurrenceOf ("wake-ups alone ", false, false);
    const auto alone = line.getIntValue();
    const auto withPanel = line.fromFirstOccurrenceOf ("with the panel ", false, false).getIntValue();
    ASSERT_GT (alone, 0) << result.output;
    EXPECT_LE (withPanel - alone, 8 * seconds) << result.output;
    // The host's loop runs the panel's timers: it starts no thread.
    const auto threads = result.output.fromFirstOccurrenceOf ("threads alone ", false, false);
    ASSERT_GT (threads.getIntValue(), 0) << result.output;
    EXPECT_EQ (threads.fromFirstOccurrenceOf ("with the panel ", false, false).getIntValue(), threads.getIntValue())
        << result.output;
}
} // namespace

namespace
{
// Ardour's session folder as its Lua tool writes it: the takes it recorded
// (a file a channel) and what it exported.
Channels takesOf (const juce::File& session)
{
    auto files =
        session.getChildFile ("interchange/session/audiofiles").findChildFiles (juce::File::findFiles, false, "*.wav");
    files.sort();
    Channels takes;
    for (const auto& file : files)
        for (auto& channel : wavfiles::read (file).channels)
            takes.push_back (std::move (channel));
    return takes;
}

// Exports as float WAV, unnormalised, undithered: the samples the master bus played.
void writeFloatExportPreset (const juce::File& home)
{
    const auto dir = home.getChildFile (".config/ardour7/export");
    dir.createDirectory();
    dir.getChildFile ("float.format")
        .replaceWithText (
            R"(<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="float" id="0b8c6f9e-52a1-4d2e-9c61-2f4e7a3d9b10" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence><Start><Trim enabled="false"/><Add enabled="false"/></Start><End><Trim enabled="false"/><Add enabled="false"/></End></Silence>
  </Processing>
</ExportFormatSpecification>
)");
    dir.getChildFile ("float.preset")
        .replaceWithText (
            R"(<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="5e3c1b0e-7a5d-4c61-9d1e-3f0a6b2c8d41" name="float">
  <ExportFormat id="0b8c6f9e-52a1-4d2e-9c61-2f4e7a3d9b10"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
)");
}

float peakOf (const std::vector<float>& channel)
{
    float peak = 0.0f;
    for (const auto x : channel)
        peak = std::max (peak, std::abs (x));
    return peak;
}

// Ardour, headless through its Lua session tool, as a guitarist's default
// set-up has it: a track with strict I/O (the plug-in gets the track's
// width in and out: one channel on a mono track) and the plug-in on it.
// Ardour reads the controls' defaults, takes the values set, records a take
// of its backend's noise (the plug-in playing it live), saves, and after
// reopening holds the values and exports the take: each side of the master bus is
// the processor's output for that take and those values, at the panner's
// gain (a mono track's centre is -3 dB; a stereo track's sides are unity).
TEST (Lv2Ports, ArdourPlaysEachFormatOnItsTrackAndRestoresItsValues)
{
    struct Case
    {
        const char* format; // Ardour's plug-in type
        const char* plugin; // its URI, or the VST3's name
        int width;          // the track's channels
    };
    const Case cases[] = {
        { "VST3", "Varnel Loamridge", 1 },
        { "LV2", VARNEL_LV2_MONO_URI, 1 },
        { "VST3", "Varnel Loamridge", 2 },
        { "LV2", VARNEL_LV2_URI, 2 },
    };
    const std::map<const ParameterInfo*, float> set { { &params::drive, 80.0f },
                                                      { &params::level, -6.0f },
                                                      { &params::roomOn, 1.0f } };
    const int takeFrames = 24000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.format) + " " + c.plugin + " on a track of " + juce::String (c.width));
        const bool vst3 = juce::String (c.format) == "VST3";
#ifdef VARNEL_SANITIZED
        // Ardour is uninstrumented and cannot load the sanitized VST3 (which
        // takes the runtime from its host); vst3_bus_host plays it there.
        if (vst3)
            continue;
#endif
        // Ardour's controls: a VST3's in its 0..1, an LV2's in the ports' units.
        const auto control = [vst3] (const ParameterInfo& info, float value) {
            return vst3 ? normalisedFromPlain (info, value) : value;
        };
        // Both list the parameters in the table's order.
        const auto index = [] (const ParameterInfo& info) { return (int) controlPortIndex (info); };

        Folder f;
        const auto session = f / "session";
        juce::String script;
        script << "AudioEngine:set_backend (\"None (Dummy)\", \"\", \"\")\n"
               << "AudioEngine:set_device_name (\"Uniform White Noise\")\n"
               << "local s = create_session (\"" << session.getFullPathName() << "\", \"session\", 48000)\n"
               << "local track = s:new_audio_track (" << c.width
               << ", 2, nil, 1, \"DI\", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()\n"
               << "track:set_strict_io (true)\n"
               << "local p = ARDOUR.LuaAPI.new_plugin (s, \"" << c.plugin << "\", ARDOUR.PluginType." << c.format
               << ", \"\")\n"
               << "assert (not p:isnil (), \"no plug-in\")\n"
               << "track:add_processor_by_index (p, 0, nil, true)\n"
               << "print (\"plugged\", p:input_streams ():n_audio (), p:output_streams ():n_audio ())\n"
               << "local function show (when, proc)\n"
               << "  for i = 0, " << (int) numControlPorts - 1 << " do\n"
               << "    print (when, i, ARDOUR.LuaAPI.get_processor_param (proc, i, true))\n"
               << "  end\n"
               << "end\n"
               << "show (\"inserted\", p)\n";
        for (const auto& [info, value] : set)
            script << "ARDOUR.LuaAPI.set_processor_param (p, " << index (*info) << ", " << control (*info, value)
                   << ")\n";
        // A take of the backend's noise as the track played it; waits for
        // the transport, with a limit only so that a fault cannot hang here.
        script << "local function waitFor (what, done)\n"
               << "  for _ = 1, 120000 do if done () then return end ARDOUR.LuaAPI.usleep (1000) end\n"
               << "  error (\"never \" .. what)\n"
               << "end\n"
               << "track:input ():disconnect_all (nil)\n"
               << "for ch = 1, " << c.width
               << " do track:input ():audio (ch - 1):connect (\"system:capture_\" .. ch) end\n"
               << "track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)\n"
               << "s:maybe_enable_record (false)\n"
               << "s:request_roll (ARDOUR.TransportRequestSource.TRS_UI)\n"
               << "waitFor (\"recorded\", function () return s:transport_sample () >= " << takeFrames << " end)\n"
               << "s:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)\n"
               << "waitFor (\"stopped\", function () return not s:transport_rolling () end)\n"
               << "track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)\n"
               << "local function takes ()\n"
               << "  local n = 0\n"
               << "  for r in track:playlist ():region_list ():iter () do n = n + 1 end\n"
               << "  return n\n"
               << "end\n"
               // The take is the session's once its region is on the playlist.
               << "waitFor (\"a take\", function () return takes () > 0 end)\n"
               // Played as recorded: no fades at the take's ends.
               << "for r in track:playlist ():region_list ():iter () do\n"
               << "  r:to_audioregion ():set_fade_in_active (false)\n"
               << "  r:to_audioregion ():set_fade_out_active (false)\n"
               << "end\n"
               << "s:save_state (\"\", false, false, false, false, false)\n"
               << "close_session ()\n"
               << "local again = load_session (\"" << session.getFullPathName() << "\", \"session\")\n"
               << "for r in again:get_routes ():iter () do\n"
               << "  if not r:nth_plugin (0):isnil () then\n"
               << "    show (\"reopened\", r:nth_plugin (0))\n"
               << "    r:to_track ():monitoring_control ():set_value (ARDOUR.MonitorChoice.MonitorDisk, "
                  "PBD.GroupControlDisposition.NoGroup)\n"
               << "  end\n"
               << "end\n"
               << "local export = again:simple_export ()\n"
               << "assert (export:set_preset (\"5e3c1b0e-7a5d-4c61-9d1e-3f0a6b2c8d41\"), \"no float preset\")\n"
               << "export:set_name (\"played\")\n"
               << "assert (export:run_export (), \"the export failed\")\n"
               << "close_session ()\n";
        ASSERT_TRUE ((f / "session.lua").replaceWithText (script));

        // Its own home: Ardour writes its configuration there, and finds
        // the VST3 there once its scanner has listed it.
        const auto home = f / "home";
        home.getChildFile (".vst3").createDirectory();
        writeFloatExportPreset (home);
        if (vst3)
        {
            const auto link = home.getChildFile (".vst3").getChildFile (juce::File (VARNEL_VST3_BUNDLE).getFileName());
            ASSERT_TRUE (juce::File (VARNEL_VST3_BUNDLE).createSymbolicLink (link, true));
            const auto scanned = scratch::run (
                { "env", "HOME=" + home.getFullPathName(), "LD_LIBRARY_PATH=/usr/lib/ardour7",
                  "/usr/lib/ardour7/ardour-vst3-scanner", "-q", link.getFullPathName() });
            ASSERT_EQ (scanned.exitCode, 0) << scanned.output;
        }
        const auto result = runWithBundle (
            { "env", "HOME=" + home.getFullPathName(), "ardour7-lua", (f / "session.lua").getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << result.output;

        std::map<juce::String, std::map<int, float>> values; // when, control: value
        juce::String plugged;                                // the plug-in's channels in and out
        for (const auto& line : juce::StringArray::fromLines (result.output))
        {
            const auto fields = juce::StringArray::fromTokens (line, " \t", ""); // its print joins with tabs
            if (fields.size() >= 3 && (fields[0] == "inserted" || fields[0] == "reopened"))
                values[fields[0]][fields[1].getIntValue()] = fields[2].getFloatValue();
            if (fields.size() == 3 && fields[0] == "plugged")
                plugged = fields[1] + " " + fields[2];
        }
        // Strict I/O: the plug-in gets as many channels in and out as the track has.
        EXPECT_EQ (plugged, juce::String (c.width) + " " + juce::String (c.width)) << result.output;
        ASSERT_EQ (values["inserted"].size(), (size_t) numControlPorts) << result.output;
        ASSERT_EQ (values["reopened"].size(), (size_t) numControlPorts) << result.output;
        for (const auto* info : parameterTable)
        {
            const int i = index (*info);
            EXPECT_FLOAT_EQ (values["inserted"][i], control (*info, info->defaultValue)) << info->id;
            const float expected = set.count (info) != 0 ? set.at (info) : info->defaultValue;
            EXPECT_FLOAT_EQ (values["reopened"][i], control (*info, expected)) << info->id;
        }

        const auto take = takesOf (session);
        ASSERT_EQ (take.size(), (size_t) c.width);
        ASSERT_GE (take[0].size(), (size_t) takeFrames);
        const auto played = wavfiles::read (session.getChildFile ("export/played.wav")).channels;
        ASSERT_EQ (played.size(), 2u) << result.output;
        ASSERT_GE (played[0].size(), take[0].size());

        ASSERT_TRUE (wavfiles::write (f / "take.wav", take, 48000.0, 32));
        juce::StringArray settings;
        for (const auto& [info, value] : set)
            settings.add (juce::String (info->id) + "=" + juce::String (value));
        const auto expected = rendertest::reference (f / "take.wav", 512, settings);
        ASSERT_EQ (expected.size(), take.size());
        const float gain = c.width == 1 ? (float) std::pow (10.0, -3.0 / 20.0) : 1.0f;
        for (size_t side = 0; side < 2; ++side)
        {
            const auto& ours = expected[c.width == 1 ? 0 : side];
            const auto peak = peakOf (played[side]);
            const auto dB = [] (float x) {
                return x > 0.0f ? juce::String (20.0 * std::log10 (x), 2) + " dBFS" : juce::String ("-inf");
            };
            SCOPED_TRACE ("side " + juce::String (side) + ": peak " + dB (peak) + " played, "
                          + dB (peakOf (ours) * gain) + " ours");
            EXPECT_GT (peak, 0.1f);
            size_t differing = 0, first = take[0].size();
            for (size_t i = 0; i < take[0].size(); ++i)
                if (played[side][i] != ours[i] * gain)
                {
                    ++differing;
                    first = std::min (first, i);
                }
            EXPECT_EQ (differing, 0u) << "of " << take[0].size() << " frames, from frame " << first << ": "
                                      << (first < take[0].size() ? played[side][first] : 0.0f) << " played, "
                                      << (first < take[0].size() ? ours[first] * gain : 0.0f) << " ours";
        }
    }
}
} // namespace
