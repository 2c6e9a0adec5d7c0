// The LV2 bundle as hosts other than the framework's meet it (Debian's lilv
// tools and a small lilv host), and through the framework's own LV2 hosting.
// Every sound it makes is compared with the VST3's, sample for sample.
#include "plugin/Parameters.h"
#include "tests/helpers/HostedPlugin.h"
#include "tests/helpers/Scratch.h"
#include "support/Signals.h"
#include "tests/helpers/WavFiles.h"
#include "support/HostedState.h"
#include "support/PluginHelpers.h"

#include <gtest/gtest.h>

namespace
{
using Channels = std::vector<std::vector<float>>;

using scratch::Folder;
using scratch::run;
using scratch::Run;

// The lilv tools see only the built bundle, not whatever ~/.lv2 holds.
Run runLilvTool (const juce::StringArray& command)
{
    // LV2_PATH lists folders that contain bundles, not bundles themselves, hence the parent
    // directory. Setting it through env changes it for the tool alone and leaves the test
    // process's environment as it was.
    const auto bundleDir = juce::File (VARNEL_LV2_BUNDLE).getParentDirectory().getFullPathName();
    juce::StringArray withPath { "env", "LV2_PATH=" + bundleDir };
    withPath.addArray (command);
    return run (withPath);
}

// One set of conditions, spelled for both renderers: settings goes to the lilv host, renderOptions
// to the render tool. The two lists have to describe the same values, or the comparison fails
// without any fault in the plug-in.
struct Case
{
    double rate;
    int block;
    juce::StringArray settings; // id=value, as the lilv host takes them
    juce::StringArray renderOptions;
};

// Other tests pick from this table by index: cases[0] has to stay the defaults and cases[1] a set
// that sounds different from them. Those two also share rate and block size, so one Input serves
// both.
const Case cases[] = {
    { 48000.0, 256, {}, {} },
    { 48000.0, 256,
      { "drive=62", "level=-4.5", "roomAmount=40", "roomOn=1" },
      { "--drive", "62", "--level", "-4.5", "--room-amount", "40", "--room-on" } },
    { 44100.0, 64, { "body=80", "voice=20", "response=90" }, { "--body", "80", "--voice", "20", "--response", "90" } },
    { 96000.0, 1000, { "drive=100", "level=6", "roomOn=1" }, { "--drive", "100", "--level", "6", "--room-on" } },
};

// The input of every comparison: a plucked phrase and noise, stereo.
struct Input
{
    // Has to stay the first member: wav and raw are built from it, and members are initialised in
    // the order they are declared.
    Folder folder;
    double rate;
    Channels dry;
    juce::File wav = folder / "di.wav", raw = folder / "di.raw";

    explicit Input (double r, int frames = 20000) : rate (r)
    {
        // The two channels carry different signals, so swapped or merged channels can't pass for a
        // correct render. Both files are written from the same samples, the WAV for the render
        // tool and the planar file for the lilv host.
        dry = { testsignals::pluckedPhrase (rate, frames), testsignals::noise (0.2, frames) };
        wavfiles::write (wav, dry, rate, 32);
        wavfiles::writePlanar (raw, dry);
    }

    // The reference for the comparisons. The output may be longer than the input; tailOf turns the
    // difference into the tail the lilv host is asked for. A failed run is recorded but doesn't
    // stop the test.
    Channels renderedByVst3 (const Case& c)
    {
        const auto out = folder / "vst3.wav";
        juce::StringArray command { VARNEL_RENDER, wav.getFullPathName(), out.getFullPathName(), "--plugin",
                                    VARNEL_VST3_BUNDLE, "--block-size", juce::String (c.block) };
        command.addArray (c.renderOptions);
        const auto result = run (command);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return wavfiles::read (out).channels;
    }

    // Renders the same input through the lilv host, which has to be told how many frames to go on
    // after the input ends. Anything in extra, such as the state options, goes last on the command
    // line.
    Channels renderedByLilv (const Case& c, size_t tail, const juce::StringArray& extra = {})
    {
        const auto out = folder / "lv2.raw";
        // Calls within one test share this file name. Without the delete, a run that wrote nothing
        // would leave the previous result to be read and compared.
        out.deleteFile();
        juce::StringArray command { VARNEL_LV2_HOST, VARNEL_LV2_BUNDLE, raw.getFullPathName(),
                                    out.getFullPathName(), "2", juce::String (rate), juce::String (c.block),
                                    juce::String ((int) tail) };
        command.addArray (c.settings);
        command.addArray (extra);
        const auto result = run (command);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return wavfiles::readPlanar (out, 2);
    }
};

// Frames the render ran past its input: 20000 frames in and 20480 out give 480. The sizes are
// unsigned, so a render that isn't empty must be at least as long as dry.
size_t tailOf (const Channels& rendered, const Channels& dry)
{
    return rendered.empty() ? 0 : rendered[0].size() - dry[0].size();
}

// A hosted LV2 instance as the framework's hosting loads it, seeing only
// the built bundle.
std::unique_ptr<juce::AudioPluginInstance> loadLv2 (juce::AudioPluginFormat& format)
{
    // Returns null after recording a failure, both when the bundle doesn't hold exactly one
    // plug-in and when it can't be instantiated, so callers have to check the result.
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, VARNEL_LV2_BUNDLE);
    if (found.size() != 1)
    {
        ADD_FAILURE() << "expected one plug-in in " << VARNEL_LV2_BUNDLE << ", found " << found.size();
        return nullptr;
    }
    juce::String error;
    auto instance = format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
    if (instance == nullptr)
        ADD_FAILURE() << "could not load the LV2 bundle: " << error;
    return instance;
}

// Values are the normalised ones, 0 to 1, whatever the parameter's own range. Names are the keys
// that let an LV2 instance be compared with a VST3 one; two parameters of the same name would
// share one entry.
std::map<juce::String, float> valuesByName (juce::AudioPluginInstance& p)
{
    std::map<juce::String, float> values;
    for (auto* param : p.getParameters())
        values[param->getName (100)] = param->getValue();
    return values;
}
} // namespace

TEST (Lv2, LilvToolsListThePluginItsParametersAndPorts)
{
    const auto found = runLilvTool ({ "lv2ls" });
    ASSERT_EQ (found.exitCode, 0) << found.output;
    // Comparing the whole output also shows that the bundle holds no second plug-in.
    EXPECT_EQ (found.output.trim(), "urn:varnel:loamridge");

    const auto info = runLilvTool ({ "lv2info", "urn:varnel:loamridge" });
    ASSERT_EQ (info.exitCode, 0) << info.output;
    EXPECT_TRUE (info.output.contains ("Varnel Loamridge")) << info.output;
    for (const char* port : { "Audio In 1", "Audio In 2", "Audio Out 1", "Audio Out 2" })
        EXPECT_TRUE (info.output.contains (port)) << port << "\n" << info.output;

    // What hosts offer for automation: each parameter under a URI made from
    // its ID, with its name, range and default (lv2info leaves these out).
    const auto listed = run ({ VARNEL_LV2_HOST, VARNEL_LV2_BUNDLE, "--parameters" });
    ASSERT_EQ (listed.exitCode, 0) << listed.output;
    auto lines = juce::StringArray::fromLines (listed.output.trim());
    // Both lists are sorted, so the order in which the host prints the parameters doesn't matter.
    // Lines are compared as text: URI, name, start, end and default, separated by tabs.
    lines.sort (false);
    juce::StringArray expected;
    for (const auto* info : parameterTable)
        expected.add (juce::StringArray { juce::String ("urn:varnel:loamridge:") + info->id, info->name,
                                          juce::String (info->start), juce::String (info->end),
                                          juce::String (info->defaultValue) }
                          .joinIntoString ("\t"));
    expected.sort (false);
    EXPECT_EQ (lines, expected);
}

TEST (Lv2, LilvHostSoundsLikeTheVst3SampleForSample)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.settings.joinIntoString (" ") + " @" + juce::String (c.rate) + "/" + juce::String (c.block));
        Input input (c.rate);
        const auto vst3 = input.renderedByVst3 (c);
        // Stops here if the reference is missing, as two empty renders would compare equal. The
        // comparison after it is exact, with no tolerance.
        ASSERT_EQ (vst3.size(), 2u);
        const auto lv2 = input.renderedByLilv (c, tailOf (vst3, input.dry));
        EXPECT_EQ (lv2, vst3);
    }
}

TEST (Lv2, StateSavedThroughLilvRestoresTheSameSound)
{
    const Case& c = cases[1];
    Input input (c.rate);
    const auto vst3 = input.renderedByVst3 (c);
    const auto tail = tailOf (vst3, input.dry);
    const auto state = input.folder / "state.ttl";
    // The run that saves must already match the VST3, so a later difference can only come from the
    // saving or restoring.
    ASSERT_EQ (input.renderedByLilv (c, tail, { "--save-state", state.getFullPathName() }), vst3);
    ASSERT_TRUE (state.loadFileAsString().contains ("urn:varnel:loamridge:StateString"));

    // Same rate and block size but no settings: whatever differs from the defaults in the next
    // render has to come from the state file.
    const Case restoreOnly { c.rate, c.block, {}, {} };
    EXPECT_EQ (input.renderedByLilv (restoreOnly, tail, { "--restore-state", state.getFullPathName() }), vst3);
}

// A damaged or hostile blob inside an LV2 state gets the VST3's treatment:
// refused as a whole, so the plug-in keeps what it had (here the defaults).
TEST (Lv2, HostileStateIsRefusedLikeTheVst3Does)
{
    const Case& c = cases[1];
    Input input (c.rate);
    const auto saved = input.folder / "state.ttl";
    const auto defaults = input.renderedByVst3 (cases[0]);
    const auto tail = tailOf (defaults, input.dry);
    // Only the saved file is wanted here, not the sound. It holds the settings of cases[1], so a
    // damaged copy that was applied even in part could be heard against the defaults.
    input.renderedByLilv (c, tail, { "--save-state", saved.getFullPathName() });
    juce::MemoryBlock turtle;
    saved.loadFileAsData (turtle);
    const auto good = hostedstate::blobOf (turtle);
    // Eight bytes are the blob's two leading integers, so there has to be text after them.
    ASSERT_GT (good.getSize(), 8u);

    // The first is a real blob cut in half. The second needs its size given because it contains
    // zero bytes: 4 + 4 + 7 characters and the literal's closing zero make 16. Its length field
    // says 16, but only 8 bytes follow it.
    std::vector<juce::MemoryBlock> hostile { juce::MemoryBlock (good.getData(), good.getSize() / 2),
                                             juce::MemoryBlock ("VC2!\x10\0\0\0<notxml", 16) };
    for (const auto& f : juce::File (VARNEL_FUZZ_REGRESSIONS).findChildFiles (juce::File::findFiles, false))
    {
        hostile.emplace_back();
        f.loadFileAsData (hostile.back());
    }
    for (const auto& blob : hostile)
    {
        const auto damaged = input.folder / "damaged.ttl";
        // Only the blob is exchanged; the Turtle around it stays as it was saved, so the damage
        // gets as far as the plug-in. The host must still exit normally, which renderedByLilv
        // checks.
        const auto withHostile = hostedstate::withBlob (turtle, blob);
        damaged.replaceWithData (withHostile.getData(), withHostile.getSize());
        EXPECT_EQ (input.renderedByLilv (cases[0], tail, { "--restore-state", damaged.getFullPathName() }), defaults)
            << blob.getSize() << " bytes";
    }

    // Text that is no base64 at all restores nothing either. (ASCII: the
    // framework's LV2 wrapper reads the state text as ASCII and asserts on
    // anything else before the plug-in sees it.)
    auto garbled = turtle.toString();
    const auto at = garbled.indexOf ("StateString");
    // Finds the first quote after the key and overwrites the 12 characters that follow it, the
    // start of the saved text.
    garbled = garbled.replaceSection (garbled.indexOfChar (at, '"') + 1, 12, "~~<<!!>>~~");
    const auto damaged = input.folder / "garbled.ttl";
    damaged.replaceWithText (garbled);
    EXPECT_EQ (input.renderedByLilv (cases[0], tail, { "--restore-state", damaged.getFullPathName() }), defaults);
}

TEST (Lv2, Vst3StateRestoresIntoTheLv2AndBack)
{
    // The framework's LV2 hosting also loads ~/.lv2; keep an installed copy out.
    Folder home;
    // Has to come before the format is constructed below. It replaces HOME for the whole process,
    // not just for this test.
    setenv ("HOME", home.dir.getFullPathName().toRawUTF8(), 1);
    juce::LV2PluginFormat lv2Format;

    auto vst3 = hosted::load();
    auto lv2 = loadLv2 (lv2Format);
    ASSERT_TRUE (vst3 != nullptr && lv2 != nullptr);
    for (const auto& [name, value] : { std::pair { "Drive", 0.62f }, { "Level", 0.3f }, { "Room", 0.8f },
                                       { "Room On", 1.0f } })
        hosted::find (*vst3, name)->setValueNotifyingHost (value);

    juce::MemoryBlock vst3State;
    // Each hosting format wraps the plug-in's blob in a container of its own. The blob is
    // therefore taken out of the VST3's state and put into one the LV2 instance has just saved,
    // which that format can read.
    vst3->getStateInformation (vst3State);
    const auto blob = hostedstate::blobOf (vst3State);
    ASSERT_GT (blob.getSize(), 8u);
    juce::MemoryBlock lv2State;
    lv2->getStateInformation (lv2State);
    const auto restored = hostedstate::withBlob (lv2State, blob);
    ASSERT_FALSE (restored.isEmpty());
    lv2->setStateInformation (restored.getData(), (int) restored.getSize());

    // The plug-in reports its new values to the host as it runs.
    lv2->prepareToPlay (48000.0, 512);
    // One silent block is enough, as only the parameter values matter here.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    lv2->processBlock (buffer, midi);
    // Reads both instances afresh on each call. A name the LV2 lacks reads as 0 and so counts as
    // different unless the VST3's value is 0 too. Bypass is left out of this comparison and the
    // next, but not of the last one, between two VST3 instances.
    const auto sameValues = [&] {
        auto lv2Values = valuesByName (*lv2);
        for (const auto& [name, value] : valuesByName (*vst3))
            if (name != "Bypass" && lv2Values[name] != value)
                return false;
        return true;
    };
    pluginhelpers::dispatchUntil (sameValues); // the host hears of them on its message thread

    // Compared again one by one, so that a failure names the parameter and shows both values.
    auto lv2Values = valuesByName (*lv2);
    for (const auto& [name, value] : valuesByName (*vst3))
        if (name != "Bypass")
            EXPECT_FLOAT_EQ (lv2Values[name], value) << name;

    // ... and back into a fresh VST3 instance.
    juce::MemoryBlock fromLv2;
    lv2->getStateInformation (fromLv2);
    auto again = hosted::load();
    // vst3State lends only its container here; its blob is replaced by the one the LV2 saved, so
    // the new instance gets its values from the LV2.
    const auto back = hostedstate::withBlob (vst3State, hostedstate::blobOf (fromLv2));
    again->setStateInformation (back.getData(), (int) back.getSize());
    auto backValues = valuesByName (*again);
    for (const auto& [name, value] : valuesByName (*vst3))
        EXPECT_FLOAT_EQ (backValues[name], value) << name;
}

TEST (Lv2, RenderLoadsTheLv2BundleAndRefusesWhatIsNeither)
{
    const Case& c = cases[1];
    Input input (c.rate);
    const auto vst3 = input.renderedByVst3 (c);

    const auto out = input.folder / "lv2.wav";
    juce::StringArray command { VARNEL_RENDER, input.wav.getFullPathName(), out.getFullPathName(), "--plugin",
                                VARNEL_LV2_BUNDLE, "--block-size", juce::String (c.block) };
    command.addArray (c.renderOptions);
    const auto result = run (command);
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (wavfiles::read (out).channels, vst3);

    // A state file saved with one format sets up the other the same way.
    const auto vst3State = input.folder / "vst3.state", lv2State = input.folder / "lv2.state";
    // Renders the same input with either bundle and returns the sound. Each run writes to the out
    // file of the run before and passes --force.
    auto withState = [&] (const char* bundle, const juce::StringArray& extra) {
        juce::StringArray args { VARNEL_RENDER, input.wav.getFullPathName(), out.getFullPathName(), "--plugin", bundle,
                                 "--block-size", juce::String (c.block), "--force" };
        args.addArray (extra);
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return wavfiles::read (out).channels;
    };
    auto saving = c.renderOptions;
    saving.addArray ({ "--save-state", vst3State.getFullPathName() });
    // The sound of the saving runs is ignored. The runs that load a state get no parameter
    // options, so they can match the reference only through the state file.
    withState (VARNEL_VST3_BUNDLE, saving);
    EXPECT_EQ (withState (VARNEL_LV2_BUNDLE, { "--state", vst3State.getFullPathName() }), vst3);
    saving = c.renderOptions;
    saving.addArray ({ "--save-state", lv2State.getFullPathName() });
    withState (VARNEL_LV2_BUNDLE, saving);
    EXPECT_EQ (withState (VARNEL_VST3_BUNDLE, { "--state", lv2State.getFullPathName() }), vst3);

    // Folders named like bundles: one empty, one whose manifest is no Turtle.
    const auto empty = input.folder / "empty.lv2", broken = input.folder / "broken.lv2";
    empty.createDirectory();
    broken.createDirectory();
    broken.getChildFile ("manifest.ttl").replaceWithText ("<urn:x> a <");
    for (const auto& path : { empty, broken })
    {
        const auto refused = run ({ VARNEL_RENDER, input.wav.getFullPathName(), (input.folder / "x.wav").getFullPathName(),
                                    "--plugin", path.getFullPathName() });
        // A refusal means a non-zero exit, one single line of output that says why, and no output
        // file left behind.
        EXPECT_NE (refused.exitCode, 0) << path.getFullPathName();
        EXPECT_EQ (refused.output.trim().indexOfChar ('\n'), -1) << refused.output;
        EXPECT_TRUE (refused.output.contains ("neither a loadable VST3 plug-in nor an LV2 bundle")) << refused.output;
        EXPECT_FALSE ((input.folder / "x.wav").exists());
    }
}
