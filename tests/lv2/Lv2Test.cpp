// The LV2 bundle through a small lilv host and through render (the
// framework's LV2 hosting): every sound it makes is compared with the
// VST3's, sample for sample, and a state saved with one format sets up the
// other.
#include "core/Parameters.h"
#include "tests/helpers/HostedPlugin.h"
#include "tests/helpers/SoundCases.h"
#include "tests/helpers/Scratch.h"
#include "harness/Signals.h"
#include "tests/helpers/WavFiles.h"
#include "harness/HostedState.h"
#include "harness/PluginHelpers.h"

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
    // LV2_PATH lists folders that hold bundles, so it gets the bundle's parent rather than the
    // bundle itself. Going through env sets the variable for that one child process and leaves the
    // test's own environment alone.
    const auto bundleDir = juce::File (VARNEL_LV2_BUNDLE).getParentDirectory().getFullPathName();
    juce::StringArray withPath { "env", "LV2_PATH=" + bundleDir };
    withPath.addArray (command);
    return run (withPath);
}

using namespace soundcases;

// Plays the raw input through the lilv host with the case's knobs as port settings and reads back
// two planar channels. Flags in extra go last, which is how the state tests save or restore within
// an otherwise identical run.
Channels renderedByLilv (Input& input, const Case& c, size_t tail, const juce::StringArray& extra = {})
{
    const auto out = input.folder / "lv2.raw";
    // Tests call this repeatedly with one Input, so the path is reused. Without the delete, a run
    // that wrote nothing could be compared using the previous run's sound.
    out.deleteFile();
    juce::StringArray command { VARNEL_LV2_HOST,
                                VARNEL_LV2_BUNDLE,
                                input.raw.getFullPathName(),
                                out.getFullPathName(),
                                "2",
                                juce::String (input.rate),
                                juce::String (c.block),
                                juce::String ((int) tail),
                                "--plugin",
                                VARNEL_LV2_URI };
    command.addArray (c.portSettings());
    command.addArray (extra);
    const auto result = run (command);
    // An ASSERT here would not compile, because it returns void from a function that returns
    // channels. A failed run is therefore recorded and execution goes on to the read.
    EXPECT_EQ (result.exitCode, 0) << result.output;
    return wavfiles::readPlanar (out, 2);
}

} // namespace

TEST (Lv2, LilvHostSoundsLikeTheVst3SampleForSample)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.portSettings().joinIntoString (" ") + " @" + juce::String (c.rate) + "/"
                      + juce::String (c.block));
        // Built afresh for each case, since the input depends on the case's sample rate.
        Input input (c.rate);
        const auto vst3 = input.renderedByVst3 (c);
        ASSERT_EQ (vst3.size(), 2u);
        // Comparing vectors compares their lengths too, so the tail is worked out from the VST3
        // output and the dry input, not fixed here.
        const auto lv2 = renderedByLilv (input, c, tailOf (vst3, input.dry));
        EXPECT_EQ (lv2, vst3);
    }
}

// The first run gets the knobs as port settings and saves them. The second gets only the state
// file, so it can match the VST3 only if the file carried every setting that matters to the sound.
TEST (Lv2, StateSavedThroughLilvRestoresTheSameSound)
{
    const Case& c = cases[1];
    Input input (c.rate);
    const auto vst3 = input.renderedByVst3 (c);
    const auto tail = tailOf (vst3, input.dry);
    const auto state = input.folder / "state.ttl";
    // The saving run must itself match the VST3. Otherwise a mismatch after restoring could come
    // from the save run and not from the state.
    ASSERT_EQ (renderedByLilv (input, c, tail, { "--save-state", state.getFullPathName() }), vst3);
    ASSERT_TRUE (state.loadFileAsString().contains ("lv2:symbol \"drive\"")) << state.loadFileAsString();

    // Only rate and block size are carried over; the settings stay empty so that none reach the
    // host by another way.
    const Case restoreOnly { c.rate, c.block, {} };
    EXPECT_EQ (renderedByLilv (input, restoreOnly, tail, { "--restore-state", state.getFullPathName() }), vst3);
}

// A damaged or hostile blob in a session of the framework-built LV2 gets
// the VST3's treatment: refused as a whole, so the plug-in plays its ports
// (here the defaults).
TEST (Lv2, HostileStateIsRefusedLikeTheVst3Does)
{
    Input input (48000.0);
    const auto defaults = input.renderedByVst3 (cases[0]);
    const auto tail = tailOf (defaults, input.dry);
    juce::MemoryBlock turtle;
    ASSERT_TRUE (
        juce::File (VARNEL_LV2_FIXTURES).getChildFile ("rig-saved-by-framework-lv2.ttl").loadFileAsData (turtle));
    const auto good = hostedstate::blobOf (turtle);
    ASSERT_GT (good.getSize(), 8u);
    const auto session = input.folder / "session.ttl";
    session.replaceWithData (turtle.getData(), turtle.getSize());
    // The undamaged session has to sound different from the defaults. If it did not, the checks
    // below would pass even when no state was ever read.
    ASSERT_NE (renderedByLilv (input, cases[0], tail, { "--restore-state", session.getFullPathName() }), defaults);

    // One blob is the good one cut in half. The other needs its length spelled out because it
    // contains zero bytes: 8 bytes, then 7 of text, then the literal's closing zero make 16.
    std::vector<juce::MemoryBlock> hostile { juce::MemoryBlock (good.getData(), good.getSize() / 2),
                                             juce::MemoryBlock ("VC2!\x10\0\0\0<notxml", 16) };
    // Files directly in the folder join the list, without descending into subfolders, so a new
    // regression file is covered with no change here.
    for (const auto& f : juce::File (VARNEL_FUZZ_REGRESSIONS).findChildFiles (juce::File::findFiles, false))
    {
        hostile.emplace_back();
        f.loadFileAsData (hostile.back());
    }
    for (const auto& blob : hostile)
    {
        const auto damaged = input.folder / "damaged.ttl";
        // Only the blob is swapped, always starting from the intact turtle, so damage never adds
        // up from one round to the next.
        const auto withHostile = hostedstate::withBlob (turtle, blob);
        damaged.replaceWithData (withHostile.getData(), withHostile.getSize());
        EXPECT_EQ (renderedByLilv (input, cases[0], tail, { "--restore-state", damaged.getFullPathName() }), defaults)
            << blob.getSize() << " bytes";
    }

    // Text that is no base64 at all restores nothing either.
    auto garbled = turtle.toString();
    // Finds the key, then the first quote after it, and overwrites the 12 characters behind that
    // quote with 10 others. The text ends up 2 shorter and whatever followed those 12 stays.
    const auto at = garbled.indexOf ("StateString");
    garbled = garbled.replaceSection (garbled.indexOfChar (at, '"') + 1, 12, "~~<<!!>>~~");
    const auto damaged = input.folder / "garbled.ttl";
    damaged.replaceWithText (garbled);
    EXPECT_EQ (renderedByLilv (input, cases[0], tail, { "--restore-state", damaged.getFullPathName() }), defaults);
}

TEST (Lv2, RenderLoadsTheLv2BundleAndRefusesWhatIsNeither)
{
    const Case& c = cases[1];
    Input input (c.rate);
    const auto vst3 = input.renderedByVst3 (c);

    const auto out = input.folder / "lv2.wav";
    // The bundle sits at index 4, which the second run overwrites to repeat the command with the
    // VST3. An argument inserted before it would shift that index.
    juce::StringArray command { VARNEL_RENDER,         input.wav.getFullPathName(),
                                out.getFullPathName(), "--plugin",
                                VARNEL_LV2_BUNDLE,     "--block-size",
                                juce::String (c.block) };
    command.addArray (c.renderOptions());
    const auto result = run (command);
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (wavfiles::read (out).channels, vst3);
    // Both formats sum up a run in the same words.
    command.set (4, VARNEL_VST3_BUNDLE);
    // The first run has already written the output file, and this run uses the same path.
    command.add ("-f");
    // Keeps everything from the marker to the end of the output, or an empty string if the marker
    // is absent. Two outputs without it would compare equal, which the startsWith check below
    // rules out.
    const auto settingsLine = [] (const juce::String& output) {
        return output.fromFirstOccurrenceOf ("settings: ", true, false);
    };
    EXPECT_EQ (settingsLine (run (command).output), settingsLine (result.output));
    EXPECT_TRUE (settingsLine (result.output).startsWith ("settings: Drive: ")) << result.output;

    // A state file saved with one format sets up the other the same way.
    const auto vst3State = input.folder / "vst3.state", lv2State = input.folder / "lv2.state";
    // Every call writes the same output file and reads it into memory before returning, so a later
    // call cannot change an earlier result.
    auto withState = [&] (const char* bundle, const juce::StringArray& extra) {
        juce::StringArray args { VARNEL_RENDER,
                                 input.wav.getFullPathName(),
                                 out.getFullPathName(),
                                 "--plugin",
                                 bundle,
                                 "--block-size",
                                 juce::String (c.block),
                                 "--force" };
        args.addArray (extra);
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return wavfiles::read (out).channels;
    };
    auto saving = c.renderOptions();
    saving.addArray ({ "--save-state", vst3State.getFullPathName() });
    // Run only for the state file it leaves behind; the returned sound is not used.
    withState (VARNEL_VST3_BUNDLE, saving);
    EXPECT_EQ (withState (VARNEL_LV2_BUNDLE, { "--state", vst3State.getFullPathName() }), vst3);
    // Starts again from the plain options, so the first save-state argument is not passed a second
    // time.
    saving = c.renderOptions();
    saving.addArray ({ "--save-state", lv2State.getFullPathName() });
    withState (VARNEL_LV2_BUNDLE, saving);
    EXPECT_EQ (withState (VARNEL_VST3_BUNDLE, { "--state", lv2State.getFullPathName() }), vst3);

    // And a state saved by an earlier build (through a VST3 host).
    const auto earlier = juce::File (VARNEL_STATE_FIXTURES).getChildFile ("rig.bin").getFullPathName();
    // The two renders are compared with each other, not with a stored sound. Their order does not
    // matter, since each returns its own copy.
    EXPECT_EQ (withState (VARNEL_LV2_BUNDLE, { "--state", earlier }),
               withState (VARNEL_VST3_BUNDLE, { "--state", earlier }));

    // A mono file goes through the mono plug-in, as through the VST3's mono layout.
    const auto mono = input.folder / "mono.wav";
    ASSERT_TRUE (wavfiles::write (mono, { input.dry[0] }, c.rate, 32));
    const auto renderMono = [&] (const char* bundle) {
        juce::StringArray args { VARNEL_RENDER, mono.getFullPathName(), out.getFullPathName(),  "--plugin",
                                 bundle,        "--block-size",         juce::String (c.block), "--force" };
        args.addArray (c.renderOptions());
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return wavfiles::read (out).channels;
    };
    const auto monoVst3 = renderMono (VARNEL_VST3_BUNDLE);
    // Without this, two stereo renders that agreed would also satisfy the comparison below.
    ASSERT_EQ (monoVst3.size(), 1u);
    EXPECT_EQ (renderMono (VARNEL_LV2_BUNDLE), monoVst3);

    // Folders named like bundles: one empty, one whose manifest is no Turtle.
    const auto empty = input.folder / "empty.lv2", broken = input.folder / "broken.lv2";
    empty.createDirectory();
    broken.createDirectory();
    broken.getChildFile ("manifest.ttl").replaceWithText ("<urn:x> a <");
    for (const auto& path : { empty, broken })
    {
        // Both folders are given the same output name, which works because a refusal must leave no
        // file there.
        const auto refused = run ({ VARNEL_RENDER, input.wav.getFullPathName(),
                                    (input.folder / "x.wav").getFullPathName(), "--plugin", path.getFullPathName() });
        EXPECT_NE (refused.exitCode, 0) << path.getFullPathName();
        // trim drops the final line break, so any that remains means the message ran over more
        // than one line.
        EXPECT_EQ (refused.output.trim().indexOfChar ('\n'), -1) << refused.output;
        EXPECT_TRUE (refused.output.contains ("neither a loadable VST3 plug-in nor an LV2 bundle")) << refused.output;
        EXPECT_FALSE ((input.folder / "x.wav").exists());
    }
}
