// The processor's side of the room: the mix rule, mono versus stereo, and
// switching during playback.
#include "plugin/Processor.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/helpers/OneSample.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pluginhelpers;

namespace
{
// The amps plus a room prepared at `mix`: what the processor must produce.
std::vector<std::vector<float>> expectedChain (const std::vector<std::vector<float>>& input, double rate, float mix,
                                               KnobSnapshot knobs = defaultKnobs)
{
    auto out = input;
    AmpChannel amps[2];
    RoomStage room;
    for (auto& amp : amps)
        amp.prepare (rate, knobs);
    room.prepare (rate, mix);
    for (size_t ch = 0; ch < out.size(); ++ch)
        for (auto& x : out[ch])
            x = processOne (amps[ch], x);
    for (size_t i = 0; i < out[0].size(); ++i)
        if (out.size() > 1)
            processOneStereo (room, out[0][i], out[1][i]);
        else
            processOneMono (room, out[0][i]);
    return out;
}
} // namespace

TEST (RoomMix, FollowsSwitchAndAmount)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float on, amount, expected;
    };
    for (const auto& c : { Case { 1, 100, 1.0f }, Case { 1, 25, 0.25f }, Case { 1, 0, 0.0f }, Case { 0.5f, 100, 0.0f },
                           Case { 0, 60, 0.0f }, Case { nan, 60, 0.0f }, Case { 0.51f, 60, 60 * 0.01f } })
        EXPECT_EQ (roomMixFor (c.on, c.amount), c.expected) << c.on << " " << c.amount;

    // Non-finite amounts while on cannot reach the stage.
    EXPECT_EQ (RoomStage::limitMix (roomMixFor (1.0f, nan)), 0.0f);
    EXPECT_EQ (RoomStage::limitMix (roomMixFor (1.0f, std::numeric_limits<float>::infinity())), 0.0f);
}

TEST (RoomProcessor, StereoAndMonoRunTheRoomAtTheParameterMix)
{
    struct Case
    {
        int channels;
        bool on;
        float amount, mix;
    };
    for (const auto& c : { Case { 2, true, 100, 1.0f }, Case { 2, true, 25, 0.25f }, Case { 2, false, 80, 0.0f },
                           Case { 1, true, 60, 60 * 0.01f }, Case { 1, false, 60, 0.0f } })
    {
        SCOPED_TRACE (testing::Message() << c.channels << " ch, on " << c.on << ", " << c.amount);
        auto p = createProcessor();
        if (c.channels == 1)
            setLayout (*p, juce::AudioChannelSet::mono());
        setParameter (*p, params::roomAmount, c.amount);
        setParameter (*p, params::roomOn, c.on ? 1.0f : 0.0f);
        p->prepareToPlay (48000.0, 256);

        std::vector<std::vector<float>> input { testsignals::pluckedPhrase (48000.0, 12000) };
        if (c.channels == 2)
            input.push_back (testsignals::noise (0.4, 12000));
        EXPECT_EQ (process (*p, input, 256), expectedChain (input, 48000.0, c.mix));
    }
}

TEST (RoomProcessor, AmountIsKeptWhileTheRoomIsOff)
{
    auto p = createProcessor();
    setParameter (*p, params::roomAmount, 70.0f);
    setParameter (*p, params::roomOn, 1.0f);
    setParameter (*p, params::roomOn, 0.0f);
    EXPECT_EQ (parameterValue (*p, params::roomAmount), 70.0f);
    setParameter (*p, params::roomOn, 1.0f);
    EXPECT_EQ (parameterValue (*p, params::roomAmount), 70.0f);
}

TEST (RoomProcessor, SwitchingOffFadesTheReflections)
{
    const int half = 9600;
    const auto input = testsignals::pluckedPhrase (48000.0, 2 * half + 9600);

    auto p = createProcessor();
    setParameter (*p, params::roomAmount, 100.0f);
    setParameter (*p, params::roomOn, 1.0f);
    p->prepareToPlay (48000.0, 480);
    const std::vector<float> start (input.begin(), input.begin() + half);
    process (*p, { start, start }, 480);

    // Reference: the same amp, no room, from the same point.
    auto dry = createProcessor();
    dry->prepareToPlay (48000.0, 480);
    process (*dry, { start, start }, 480);

    setParameter (*p, params::roomOn, 0.0f);
    const std::vector<float> rest (input.begin() + half, input.end());
    const auto wet = process (*p, { rest, rest }, 480)[0];
    const auto plain = process (*dry, { rest, rest }, 480)[0];

    // Still there just after the switch, but fading rather than cut at the block edge.
    float earlyDiff = 0.0f, lateDiff = 0.0f;
    for (size_t i = 0; i < 48; ++i)
        earlyDiff = std::max (earlyDiff, std::abs (wet[i] - plain[i]));
    for (size_t i = 960; i < 1008; ++i)
        lateDiff = std::max (lateDiff, std::abs (wet[i] - plain[i]));
    EXPECT_GT (earlyDiff, 0.0f);
    EXPECT_LT (lateDiff, earlyDiff);

    // Once the glide has snapped to 0 (about 111 ms from a mix of 1) the
    // output is the dry amp, bit for bit.
    for (size_t i = 5400; i < wet.size(); ++i)
        ASSERT_EQ (wet[i], plain[i]) << i;
}

TEST (RoomProcessor, LinesAreSizedOnlyWhenPreparing)
{
    auto p = createProcessor();
    setParameter (*p, params::roomOn, 1.0f);
    p->prepareToPlay (192000.0, 512);
    // Preparing again at a lower rate reuses memory; processing never touches it.
    p->prepareToPlay (44100.0, 512);
    const auto input = testsignals::noise (0.5, 4096);
    const auto out = process (*p, { input, input }, 512);
    EXPECT_EQ (out, expectedChain ({ input, input }, 44100.0, 0.25f));
}
