// The CLAP plug-ins through the project's own CLAP host: what a host scans,
// each parameter's text, the sound against the VST3's sample for sample,
// automation inside a block, and state within and across formats.
#include "core/Parameters.h"
#include "core/Tail.h"
#include "tests/helpers/SoundCases.h"

#include <gtest/gtest.h>

namespace
{
using namespace soundcases;

juce::StringArray clapSettings (const Settings& settings, const juce::String& at = {})
{
    juce::StringArray args;
    for (const auto& [info, value] : settings)
        args.add (juce::String (info->name) + "=" + juce::String (value) + at);
    return args;
}

scratch::Run runClapHost (const juce::StringArray& args)
{
    juce::StringArray command { VARNEL_CLAP_HOST, VARNEL_CLAP_FILE };
    command.addArray (args);
    return run (command);
}

Channels renderedByClap (Input& input, const Case& c, size_t tail, const juce::StringArray& extra = {})
{
    const auto out = input.folder / "clap.raw";
    out.deleteFile();
    juce::StringArray args { input.raw.getFullPathName(), out.getFullPathName(),  "2",
                             juce::String (input.rate),   juce::String (c.block), juce::String ((int) tail) };
    args.addArray (clapSettings (c.settings));
    args.addArray (extra);
    const auto result = runClapHost (args);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_FALSE (result.output.contains ("refused") || result.output.contains ("failed")) << result.output;
    return wavfiles::readPlanar (out, 2);
}
} // namespace

TEST (Clap, ScanShowsBothPluginsAsAHostListsThem)
{
    for (const double rate : { 48000.0, 44100.0 })
    {
        const auto result = runClapHost ({ "--scan", juce::String (rate) });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        const auto& out = result.output;
        EXPECT_TRUE (out.contains ("plugins 2\n")) << out;
        EXPECT_TRUE (out.contains (juce::String ("plugin ") + VARNEL_CLAP_ID + " name=Varnel Loamridge vendor=Varnel"
                                   + " version=" + VARNEL_VERSION
                                   + " features=audio-effect,distortion,guitar,stereo\n"))
            << out;
        EXPECT_TRUE (out.contains (juce::String ("plugin ") + VARNEL_CLAP_MONO_ID
                                   + " name=Varnel Loamridge (mono) vendor=Varnel"))
            << out;
        EXPECT_TRUE (out.contains ("features=audio-effect,distortion,guitar,mono\n")) << out;
        for (const auto* port : { "  in Guitar In channels=2 main=1\n  out Amp Out channels=2 main=1\n",
                                  "  in Guitar In channels=1 main=1\n  out Amp Out channels=1 main=1\n" })
            EXPECT_TRUE (out.contains (port)) << out;
        for (const auto* ext : { "audio-ports=1", "params=1", "state=1", "latency=1", "tail=1", "render=1", "gui=1",
                                 "posix-fd-support=1", "timer-support=1" })
            EXPECT_EQ (out.indexOf (juce::String ("extension clap.") + ext) >= 0
                           && out.indexOf (juce::String ("extension clap.") + ext)
                                  != out.lastIndexOf (juce::String ("extension clap.") + ext),
                       true)
                << ext << " in both plug-ins\n"
                << out;
        const auto line = "latency=0 tail=" + juce::String (tailFrames (rate)) + " offline=1\n";
        EXPECT_TRUE (out.indexOf (line) >= 0 && out.indexOf (line) != out.lastIndexOf (line)) << out;
    }
    EXPECT_EQ (tailFrames (48000.0), 7680);
}

TEST (Clap, EveryParameterShowsItsOwnUnitsAndReadsItsText)
{
    for (const auto* id : { VARNEL_CLAP_ID, VARNEL_CLAP_MONO_ID })
    {
        const auto result = runClapHost ({ "--params", "--plugin", id });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        EXPECT_TRUE (result.output.contains ("failures 0\n")) << result.output;
        for (const auto* info : parameterTable)
        {
            const auto expected = juce::String ("name=") + info->name + " min=" + juce::String (info->start)
                                  + " max=" + juce::String (info->end) + " default=" + juce::String (info->defaultValue)
                                  + " value=" + juce::String (info->defaultValue)
                                  + " automatable=1 stepped=" + (info->isSwitch ? "1" : "0") + "\n";
            EXPECT_TRUE (result.output.contains (expected)) << expected << result.output;
        }
    }
}

TEST (Clap, SoundsLikeTheVst3SampleForSample)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (clapSettings (c.settings).joinIntoString (" ") + " @" + juce::String (c.rate) + "/"
                      + juce::String (c.block));
        Input input (c.rate);
        const auto vst3 = input.renderedByVst3 (c);
        ASSERT_EQ (vst3.size(), 2u);
        EXPECT_EQ (renderedByClap (input, c, tailOf (vst3, input.dry)), vst3);
    }
}

// Automation inside a block plays from its own frame: the same as a host
// that ends its block there and sends the value with the next.
TEST (Clap, EventsInsideABlockSoundAsSplitBlocks)
{
    Input input (48000.0);
    const Case c { 48000.0, 256, {} };
    const juce::StringArray automation { "Drive=80@100", "Level=-6@300",  "Room On=1@257",
                                         "Room=60@1000", "Drive=20@1000", "Voice=90@4095" };
    auto inBlock = automation, split = automation;
    split.add ("--split");
    const auto withEvents = renderedByClap (input, c, 0, inBlock);
    EXPECT_EQ (renderedByClap (input, c, 0, split), withEvents);
    EXPECT_NE (renderedByClap (input, c, 0), withEvents);
    // Applied at the block's start instead, the first change would come
    // 100 frames early.
    const auto early = renderedByClap (
        input, c, 0, { "Drive=80@0", "Level=-6@256", "Room On=1@256", "Room=60@768", "Drive=20@768", "Voice=90@3840" });
    EXPECT_NE (early, withEvents);
}

// Values that came only as events are what state.save holds; state.load
// into a fresh instance gives the same sound with nothing sent after, and a
// VST3 given the same blob (or a VST3's blob given the CLAP) plays the same.
TEST (Clap, StateRestoresTheSameSoundInEveryFormat)
{
    const Case& c = cases[1];
    Input input (c.rate);
    const auto vst3 = input.renderedByVst3 (c);
    const auto tail = tailOf (vst3, input.dry);
    const auto state = input.folder / "clap.state";
    const Case restoreOnly { c.rate, c.block, {} };
    auto events = clapSettings (c.settings, "@0");
    events.addArray ({ "--save-state", state.getFullPathName() });
    ASSERT_EQ (renderedByClap (input, restoreOnly, tail, events), vst3);
    ASSERT_TRUE (state.existsAsFile());
    EXPECT_EQ (renderedByClap (input, restoreOnly, tail, { "--restore-state", state.getFullPathName() }), vst3);

    const auto byVst3 = input.folder / "vst3-from-clap.wav";
    const auto result = run ({ VARNEL_RENDER, input.wav.getFullPathName(), byVst3.getFullPathName(), "--plugin",
                               VARNEL_VST3_BUNDLE, "--block-size", juce::String (c.block), "--state",
                               state.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (wavfiles::read (byVst3).channels, vst3);

    // A VST3 project's blob, saved by an earlier build.
    const auto rig = juce::File (VARNEL_STATE_FIXTURES).getChildFile ("rig.bin");
    const auto rigByVst3 = input.folder / "rig.wav";
    ASSERT_EQ (run ({ VARNEL_RENDER, input.wav.getFullPathName(), rigByVst3.getFullPathName(), "--plugin",
                      VARNEL_VST3_BUNDLE, "--block-size", "256", "--state", rig.getFullPathName() })
                   .exitCode,
               0);
    const auto fromRig = wavfiles::read (rigByVst3).channels;
    EXPECT_EQ (renderedByClap (input, { c.rate, 256, {} }, tailOf (fromRig, input.dry),
                               { "--restore-state", rig.getFullPathName() }),
               fromRig);
}

// A damaged blob is refused as a whole, and the plug-in plays what it had.
TEST (Clap, DamagedStateIsRefusedAndChangesNothing)
{
    Input input (48000.0);
    const auto defaults = input.renderedByVst3 (cases[0]);
    const auto tail = tailOf (defaults, input.dry);
    juce::MemoryBlock rig;
    ASSERT_TRUE (juce::File (VARNEL_STATE_FIXTURES).getChildFile ("rig.bin").loadFileAsData (rig));
    const auto damaged = input.folder / "damaged.state";
    damaged.replaceWithData (rig.getData(), rig.getSize() / 2);
    const auto out = input.folder / "clap.raw";
    const auto result = runClapHost ({ input.raw.getFullPathName(), out.getFullPathName(), "2", "48000", "256",
                                       juce::String ((int) tail), "--restore-state", damaged.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_TRUE (result.output.contains ("state refused")) << result.output;
    EXPECT_EQ (wavfiles::readPlanar (out, 2), defaults);
}

// The mono plug-in on a mono file sounds as the VST3 on a mono track.
TEST (Clap, MonoSoundsLikeTheVst3OnAMonoTrack)
{
    scratch::Folder folder;
    const double rate = 44100.0;
    const Channels dry { testsignals::pluckedPhrase (rate, 12000) };
    const auto wav = folder / "mono.wav", raw = folder / "mono.raw";
    wavfiles::write (wav, dry, rate, 32);
    wavfiles::writePlanar (raw, dry);
    const Case& c = cases[1];
    const auto byVst3 = folder / "vst3.wav";
    juce::StringArray command { VARNEL_RENDER, wav.getFullPathName(), byVst3.getFullPathName(),
                                "--plugin",    VARNEL_VST3_BUNDLE,    "--block-size",
                                "100" };
    command.addArray (c.renderOptions());
    ASSERT_EQ (run (command).exitCode, 0);
    const auto vst3 = wavfiles::read (byVst3).channels;
    ASSERT_EQ (vst3.size(), 1u);

    const auto out = folder / "clap.raw";
    juce::StringArray args { raw.getFullPathName(),
                             out.getFullPathName(),
                             "1",
                             juce::String (rate),
                             "100",
                             juce::String ((int) tailOf (vst3, dry)),
                             "--plugin",
                             VARNEL_CLAP_MONO_ID };
    args.addArray (clapSettings (c.settings));
    const auto result = runClapHost (args);
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (wavfiles::readPlanar (out, 1), vst3);
}

// The GUI as a Linux host runs it, on one thread's poll() loop offering only
// posix-fd-support and timer-support, ten times over under an X server of
// its own: made at scale 2 and drawn sharp at it, the wheel on the Drive
// dial heard as a gesture around one value that the plug-in then plays, a
// host's value shown on the panel (the wheel turns from it), nothing left
// registered, no process started, no thread of its own, a few wake-ups a
// second at most at rest. A host that offers neither gets no GUI.
TEST (Clap, GuiRunsOnTheHostsFdsAndTimersAlone)
{
    const int seconds = 6;
    const auto result = run ({ "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "env",
                               "LD_PRELOAD=" VARNEL_SPAWN_WATCH, VARNEL_CLAP_HOST, VARNEL_CLAP_FILE, "--gui", "10",
                               juce::String (seconds) });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    auto lines = juce::StringArray::fromLines (result.output.trim());
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), 12) << result.output; // a "spawn:" line for any process started
    const std::pair<int, juce::String> exact[] {
        { 0, "size 1360 724" },          // physical pixels at 2
        { 1, "fixed 1 1360 724 10" },    // adjust_size keeps its own size; set_size takes only it
        { 2, "rules 2 2" },              // each one-pixel rule two rows wide
        { 7, "at rest fds 2 timers 0" }, // the X connection watched, no timer held
        { 10, "after fds 0 timers 0" },
        { 11, "wrong-thread host calls 0" },
    };
    for (const auto& [line, text] : exact)
        EXPECT_EQ (lines[line], text) << result.output;

    // The host's 2, by flush and then by process, and one wheel step up from
    // it; far from the default.
    for (const auto& [line, by] : { std::pair { 3, "heard" }, { 5, "heard in process" } })
    {
        const auto heard = lines[line];
        ASSERT_TRUE (heard.startsWith (juce::String (by) + " | begin Drive | value Drive ")
                     && heard.endsWith (" | end Drive"))
            << heard;
        const auto value =
            heard.fromFirstOccurrenceOf ("value Drive ", false, false).upToFirstOccurrenceOf (" ", false, false);
        EXPECT_GT (value.getDoubleValue(), 2.0) << heard;
        EXPECT_LT (value.getDoubleValue(), 10.0) << heard;
        EXPECT_EQ (lines[line + 1], "played " + value) << "the panel's value plays";
    }

    ASSERT_TRUE (lines[8].startsWith ("wake-ups ")) << result.output;
    EXPECT_LE (lines[8].fromFirstOccurrenceOf (" ", false, false).getIntValue(), 3 * seconds) << lines[8];
    const auto threads = juce::StringArray::fromTokens (lines[9], " ", "");
    ASSERT_EQ (threads.size(), 3) << lines[9];
    EXPECT_EQ (threads[1], threads[2]) << "threads before the GUI, and with it";

    const auto bare = runClapHost ({ "--gui-without-loop" });
    EXPECT_EQ (bare.exitCode, 0) << bare.output;
    EXPECT_EQ (bare.output.trim(), "created 0") << "gui.create on a host with neither fd nor timer support";
}
