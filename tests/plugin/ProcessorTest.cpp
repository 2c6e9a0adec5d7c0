// The processor as the framework's VST3 wrapper sees it, created through
// createPluginFilter: parameters, buses, host answers and block processing.
#include "dsp/AmpChannel.h"
#include "plugin/Processor.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/helpers/OneSample.h"

#include <gtest/gtest.h>

using namespace pluginhelpers;

// The parameters as published: what projects, automation and LV2 hosts know
// them by. The one place the tests spell out IDs, names, ranges and defaults;
// elsewhere they read the table.
TEST (Processor, ParametersAreAsPublished)
{
    struct Published
    {
        const char* id;
        const char* name;
        float start, end, interval, defaultValue;
        bool isSwitch;
    };
    const Published published[] = {
        { "drive", "Drive", 0, 100, 1, 35, false },   { "body", "Body", 0, 100, 1, 50, false },
        { "voice", "Voice", 0, 100, 1, 47, false },   { "response", "Response", 0, 100, 1, 54, false },
        { "level", "Level", -18, 6, 0.1f, 0, false }, { "roomAmount", "Room", 0, 100, 1, 25, false },
        { "roomOn", "Room On", 0, 1, 1, 0, true },
    };

    auto p = createProcessor();
    const auto& params = p->getParameters();
    ASSERT_EQ (params.size(), (int) std::size (published));
    ASSERT_EQ (parameterTable.size(), std::size (published));
    for (int i = 0; i < params.size(); ++i)
    {
        const auto& e = published[i];
        SCOPED_TRACE (e.id);
        const auto& info = *parameterTable[(size_t) i];
        EXPECT_STREQ (info.id, e.id);
        EXPECT_STREQ (info.name, e.name);
        EXPECT_EQ (info.defaultValue, e.defaultValue);

        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->paramID, e.id);
        EXPECT_EQ (param->getVersionHint(), 1);
        EXPECT_EQ (param->getName (100), e.name);
        EXPECT_EQ (param->getNormalisableRange().start, e.start);
        EXPECT_EQ (param->getNormalisableRange().end, e.end);
        EXPECT_EQ (param->getNormalisableRange().interval, e.interval);
        EXPECT_EQ (param->getNormalisableRange().skew, 1.0f);
        EXPECT_EQ (param->getLabel(), "");
        EXPECT_TRUE (param->isAutomatable());
        EXPECT_FALSE (param->isMetaParameter());
        EXPECT_EQ (param->convertFrom0to1 (param->getDefaultValue()), e.defaultValue);
        EXPECT_EQ (parameterValue (*p, info), e.defaultValue);
        EXPECT_EQ (dynamic_cast<juce::AudioParameterBool*> (params[i]) != nullptr, e.isSwitch);
    }
}

TEST (Processor, HostValuesSnapToTheStepGrid)
{
    auto p = createProcessor();
    auto* level = parameter (*p, params::level);
    // setValueNotifyingHost takes normalised values, so 0 and 1 stand for the two ends of the
    // range, -18 and 6.
    level->setValueNotifyingHost (0.0f);
    EXPECT_EQ (parameterValue (*p, params::level), -18.0f);
    level->setValueNotifyingHost (1.0f);
    EXPECT_EQ (parameterValue (*p, params::level), 6.0f);
    // 0.50123 is -18 + 24 * 0.50123 = -5.97 before snapping, which lies between two steps of 0.1
    // and goes to -6.0. The check multiplies by ten and allows a small error because 0.1 has no
    // exact float form.
    level->setValueNotifyingHost (0.50123f);
    const float v = parameterValue (*p, params::level);
    EXPECT_NEAR (v * 10.0f, std::round (v * 10.0f), 1e-3f);

    auto* drive = parameter (*p, params::drive);
    // 34.56 before snapping, so the nearest whole step is 35. Whole numbers are exact in a float,
    // hence the exact comparison.
    drive->setValueNotifyingHost (0.3456f);
    EXPECT_EQ (parameterValue (*p, params::drive), 35.0f);
}

// Every format plays a host's value through playedValue: the LV2 a port's
// value as it is, the VST3 a host's 0..1 through the framework's parameter,
// whose range runs on the same functions. For any value a host may send,
// both land on the same step, and the framework's own grid (a switch's) is
// the same as ours.
TEST (Processor, EveryFormatPutsAHostsValueOnTheSameGrid)
{
    auto p = createProcessor();
    auto& processor = static_cast<Processor&> (*p);
    for (const auto* info : parameterTable)
    {
        SCOPED_TRACE (info->id);
        auto* param = parameter (*p, info->id);
        const auto& range = param->getNormalisableRange();
        const float span = info->end - info->start;
        for (int i = -200; i <= 2200; ++i)
        {
            const float value = info->start + span * (float) i / 2000.0f;
            ASSERT_EQ (snappedValue (*info, value), range.snapToLegalValue (value)) << value;
            // The same value sent to the VST3 as a host sends it, normalised
            // (so from inside the range); a value half-way between two steps
            // may land on either there.
            const float steps = (value - info->start) / info->interval;
            if (value < info->start || value > info->end || std::abs (steps - std::floor (steps) - 0.5f) < 1e-3f)
                continue;
            param->setValueNotifyingHost (range.convertTo0to1 (value));
            ASSERT_EQ (snappedValue (*info, value), processor.parameters.getRawParameterValue (info->id)->load())
                << value;
        }
    }
}

// The engine reads the raw values: on the grid from construction on, so the
// first block already runs at exactly the defaults.
TEST (Processor, FirstBlockRunsAtExactDefaults)
{
    auto p = createProcessor();
    p->prepareToPlay (48000.0, 256);
    const auto input = testsignals::pluckedPhrase (48000.0, 2048);
    // The room is off by default, so a bare amp is a complete reference for the output.
    const auto out = process (*p, { input, input }, 256);

    AmpChannel amp;
    // The reference is fed one sample at a time and compared exactly, so the result may not depend
    // on how the input is cut into blocks.
    amp.prepare (48000.0, defaultKnobs);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ (out[0][i], processOne (amp, input[i])) << i;
}

TEST (Processor, AcceptsOnlyMonoAndStereoWithEqualWidths)
{
    auto p = createProcessor();
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::createLCR(), Set::createLCR(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p->checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
    EXPECT_EQ (p->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (p->getBus (true, 0)->getName(), "Guitar In");
    EXPECT_EQ (p->getBus (false, 0)->getName(), "Amp Out");
}

TEST (Processor, AnswersHostQuestions)
{
    auto p = createProcessor();
    EXPECT_EQ (p->getName(), "Varnel Loamridge");
    EXPECT_EQ (p->getNumPrograms(), 1);
    EXPECT_EQ (p->getCurrentProgram(), 0);
    // Indexes outside the single program, such as -1 and 99, must give the same name too.
    for (int index : { 0, 1, -1, 99 })
        EXPECT_EQ (p->getProgramName (index), "Wirebrander Keel");
    // Both calls must have no effect: the current program stays 0 after a request for 3, and the
    // name survives the attempt to change it.
    p->setCurrentProgram (3);
    p->changeProgramName (0, "Other");
    EXPECT_EQ (p->getCurrentProgram(), 0);
    EXPECT_EQ (p->getProgramName (0), "Wirebrander Keel");
    EXPECT_FALSE (p->acceptsMidi());
    EXPECT_FALSE (p->producesMidi());
    EXPECT_FALSE (p->isMidiEffect());
    // Asked once with the room off, its default, and once with it on: the tail is the same, so
    // flipping the switch during playback does not change what the host was told.
    EXPECT_EQ (p->getTailLengthSeconds(), 0.16);
    setParameter (*p, params::roomOn, 1.0f);
    EXPECT_EQ (p->getTailLengthSeconds(), 0.16);
    EXPECT_EQ (p->getLatencySamples(), 0);
}

TEST (Processor, StereoRunsEachChannelThroughItsOwnAmp)
{
    auto p = createProcessor();
    setParameter (*p, params::drive, 70.0f);
    setParameter (*p, params::level, -3.0f);
    // 333 does not divide 4000 evenly (12 * 333 = 3996), so the length is not a whole number of
    // blocks.
    p->prepareToPlay (44100.0, 333);

    const auto left = testsignals::pluckedPhrase (44100.0, 4000);
    // The two sides get different signals. With the same signal on both, swapped channels or one
    // amp's output copied to both would go unnoticed.
    const auto right = testsignals::noise (0.3, 4000);
    const auto out = process (*p, { left, right }, 333);

    AmpChannel ampL, ampR;
    // The fields run drive, body, voice, response, level. The first and last are the values set
    // above, the middle three the defaults, so a changed default has to be followed here.
    const KnobSnapshot knobs { 70, 50, 47, 54, -3 };
    ampL.prepare (44100.0, knobs);
    ampR.prepare (44100.0, knobs);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_EQ (out[0][i], processOne (ampL, left[i])) << i;
        ASSERT_EQ (out[1][i], processOne (ampR, right[i])) << i;
    }
}

TEST (Processor, MonoUsesTheFirstAmpOnly)
{
    auto p = createProcessor();
    // The layout is set before prepareToPlay, so that the processor is prepared for the width it
    // will run with.
    setLayout (*p, juce::AudioChannelSet::mono());
    // Stops here if the mono layout was not taken, since the comparison below would then say
    // nothing about mono.
    ASSERT_EQ (p->getTotalNumInputChannels(), 1);
    p->prepareToPlay (48000.0, 128);

    const auto input = testsignals::pluckedPhrase (48000.0, 1024);
    const auto out = process (*p, { input }, 128);
    AmpChannel amp;
    amp.prepare (48000.0, defaultKnobs);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ (out[0][i], processOne (amp, input[i]));
}

TEST (Processor, ZeroSampleBlocksChangeNothing)
{
    const auto input = testsignals::pluckedPhrase (48000.0, 4096);
    juce::MidiBuffer midi;
    std::vector<float> outputs[2];
    // The same run is made twice with a fresh processor each time: pass 0 plain, pass 1 with an
    // empty block ahead of every real one.
    for (int withEmptyBlocks = 0; withEmptyBlocks < 2; ++withEmptyBlocks)
    {
        auto p = createProcessor();
        p->prepareToPlay (48000.0, 64);
        juce::AudioBuffer<float> buffer (2, 64);
        for (int start = 0; start < 4096; start += 64)
        {
            // The drive changes half-way, after 32 blocks. In pass 1 the first block after the
            // change is an empty one, so it must neither use up the change nor move the glide
            // along.
            if (start == 2048)
                setParameter (*p, params::drive, 80.0f);
            if (withEmptyBlocks == 1)
            {
                juce::AudioBuffer<float> empty (2, 0);
                p->processBlock (empty, midi);
            }
            // Processing works in place and overwrites the buffer, so the input is copied in again
            // for each block.
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, input.data() + start, 64);
            p->processBlock (buffer, midi);
            outputs[withEmptyBlocks].insert (outputs[withEmptyBlocks].end(), buffer.getReadPointer (0),
                                             buffer.getReadPointer (0) + 64);
        }
    }
    EXPECT_EQ (outputs[0], outputs[1]);
}

// A level jump between blocks must not step the output: the largest
// sample-to-sample change stays what the signal itself has at the new level.
TEST (Processor, KnobJumpsGlideInsteadOfStepping)
{
    const auto input = testsignals::sine (220.0, 0.3, 48000.0, 8192);
    // The change is measured against the previous sample, so from must be at least 1.
    const auto largestJump = [] (const std::vector<float>& x, size_t from, size_t to) {
        float jump = 0.0f;
        for (size_t i = from; i < to; ++i)
            jump = std::max (jump, std::abs (x[i] - x[i - 1]));
        return jump;
    };

    // The reference plays the same input at the final level throughout, which gives the steepest
    // change the signal has by itself at that level.
    auto steady = createProcessor();
    setParameter (*steady, params::level, 6.0f);
    steady->prepareToPlay (48000.0, 64);
    const auto steadyOut = process (*steady, { input }, 64);

    // From -18 to 6 is the whole range of the level parameter, the largest jump a host can ask
    // for.
    auto p = createProcessor();
    setParameter (*p, params::level, -18.0f);
    p->prepareToPlay (48000.0, 64);
    auto first = process (*p, { std::vector<float> (input.begin(), input.begin() + 4096) }, 64);
    setParameter (*p, params::level, 6.0f);
    auto second = process (*p, { std::vector<float> (input.begin() + 4096, input.end()) }, 64);
    // The halves are joined so that the difference between samples 4095 and 4096, where a step
    // would show, is measured too.
    first[0].insert (first[0].end(), second[0].begin(), second[0].end());

    // The window opens six samples before the change at 4096. The reference is taken over a longer
    // stretch, about 19 periods of the 220 Hz sine, so that it is sure to hold the steepest part
    // of the wave.
    EXPECT_LE (largestJump (first[0], 4090, 4200), largestJump (steadyOut[0], 4090, 8192));
    // ... and it does arrive: 16 ms later the gain has covered most of the way.
    EXPECT_GT (largestJump (first[0], 7000, 8192), 0.5f * largestJump (steadyOut[0], 7000, 8192));
}

// An LV2 host prepares the plug-in as it instantiates it and only then sets
// parameters or restores a state: nothing has sounded yet, so the first block
// starts at those values rather than gliding from the ones prepared with.
TEST (Processor, ValuesSetBeforeTheFirstBlockSoundFromItsFirstSample)
{
    const auto input = testsignals::pluckedPhrase (48000.0, 4096);
    const std::map<juce::String, float> rig { { params::drive.id, 80.0f },
                                              { params::level.id, -6.0f },
                                              { params::voice.id, 10.0f },
                                              { params::roomAmount.id, 70.0f },
                                              { params::roomOn.id, 1.0f } };
    auto setFirst = createProcessor();
    for (const auto& [id, value] : rig)
        setParameter (*setFirst, id, value);
    setFirst->prepareToPlay (48000.0, 128);

    auto preparedFirst = createProcessor();
    preparedFirst->prepareToPlay (48000.0, 128);
    for (const auto& [id, value] : rig)
        setParameter (*preparedFirst, id, value);
    EXPECT_EQ (process (*preparedFirst, { input, input }, 128), process (*setFirst, { input, input }, 128));
}

TEST (Processor, ProcessingBeforePrepareIsSilentAndSafe)
{
    auto p = createProcessor();
    const auto input = testsignals::noise (1.0, 512);
    // There is no prepareToPlay in this test. The noise is there so that input passed straight
    // through would show up as non-zero output.
    const auto out = process (*p, { input, input }, 512);
    for (const auto& ch : out)
        for (float x : ch)
            ASSERT_EQ (x, 0.0f);
}

TEST (Processor, ExtraChannelsAreCleared)
{
    auto p = createProcessor();
    p->prepareToPlay (48000.0, 64);
    // One channel more than the stereo processor uses. It is filled with 0.5 so that leftover
    // input can be told from a cleared channel.
    juce::AudioBuffer<float> buffer (3, 64);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample (ch, i, 0.5f);
    juce::MidiBuffer midi;
    p->processBlock (buffer, midi);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (buffer.getSample (2, i), 0.0f);
}
