// The room on its own: geometry per rate, coefficients, the impulse response,
// the mix glide and its snap, mono versus stereo.
#include "dsp/RoomStage.h"
#include "harness/Signals.h"
#include "tests/helpers/OneSample.h"

#include <gtest/gtest.h>

#include <limits>

TEST (RoomStage, LineLengthsAndTapDelaysPerRate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double rate;
        std::size_t lineLength;
        std::vector<std::size_t> taps; // empty: only the 37.5 ms tap is checked
    };
    // The first tap is 33 ms and the second 37.5 ms, rounded to the nearest sample: 1584 and 1800
    // at 48000, 1455.3 to 1455 and 1653.75 to 1654 at 44100. At 1000 the second is 37.5, giving
    // 38. A rate of 500 or NaN must give the same geometry as 1000.
    const Case cases[] = {
        { 48000.0,
          6725,
          { 1584, 1800, 2016, 2256, 2592, 3072, 3264, 3456, 3648, 3840, 4176, 4512, 4704, 4992, 5328, 5568, 5952,
            6336 } },
        { 44100.0,
          6179,
          { 1455, 1654, 1852, 2073, 2381, 2822, 2999, 3175, 3352, 3528, 3837, 4145, 4322, 4586, 4895, 5116, 5468,
            5821 } },
        { 1000.0, 144, {} },
        { 500.0, 144, {} },
        { nan, 144, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        RoomStage room;
        room.prepare (c.rate, 0.0f);
        EXPECT_EQ (room.lineLength, c.lineLength);
        EXPECT_EQ (room.lines[0].size(), c.lineLength);
        EXPECT_EQ (room.lines[1].size(), c.lineLength);
        if (c.taps.empty())
            EXPECT_EQ (room.tapDelays[1], 38u);
        else
            EXPECT_EQ (std::vector<std::size_t> (std::begin (room.tapDelays), std::end (room.tapDelays)), c.taps);
        // The lower bound is the 33 ms tap at 1000 Hz. A delay has to stay below the line length,
        // or it would ask for a sample the line no longer holds.
        for (auto delay : room.tapDelays)
        {
            EXPECT_GE (delay, 33u);
            EXPECT_LT (delay, room.lineLength);
        }
    }
}

TEST (RoomStage, CoefficientsAt48kAnd44k)
{
    struct Case
    {
        double rate;
        float lowCut, highCut, mixSmooth;
    };
    // The values fit 1 - exp(-2 pi f / rate) with f = 200 for the low cut and 4000 for the high
    // cut, and 1 - exp(-1 / (0.008 rate)) for the mix, a time constant of 8 ms.
    for (const auto& c :
         { Case { 48000.0, 0.0258402f, 0.407615f, 0.00260078f }, Case { 44100.0, 0.0280930f, 0.434420f, 0.00283045f } })
    {
        RoomStage room;
        room.prepare (c.rate, 0.0f);
        EXPECT_NEAR (room.lowCutCoeff, c.lowCut, 5e-7f) << c.rate;
        EXPECT_NEAR (room.highCutCoeff, c.highCut, 5e-6f) << c.rate;
        EXPECT_NEAR (room.mixSmoothCoeff, c.mixSmooth, 5e-8f) << c.rate;
    }
}

TEST (RoomStage, LeftImpulseReflectsOnTheLeftOnly)
{
    RoomStage room;
    room.prepare (48000.0, 1.0f);
    // 1600 frames reach just past the first tap at 1584 and end before the second at 1800, so one
    // reflection is seen alone.
    for (int frame = 0; frame < 1600; ++frame)
    {
        float left = frame == 0 ? 1.0f : 0.0f, right = 0.0f;
        processOneStereo (room, left, right);
        ASSERT_EQ (right, 0.0f) << frame;
        if (frame == 0)
        {
            // The dry sample keeps its full level even at a mix of 1: the room is added to the
            // input and does not replace it.
            EXPECT_EQ (left, 1.0f);
        }
        else if (frame < 1584)
        {
            ASSERT_EQ (left, 0.0f) << frame;
        }
        else if (frame == 1584)
        {
            // 0.58 x 0.32 x 0.397082, where the last factor is what the two filters leave of a
            // lone sample: 0.407615 x (1 - 0.0258402).
            EXPECT_NEAR (left, 0.0736985f, 5e-7f);
        }
    }
}

TEST (RoomStage, ZeroMixPassesTheInputWhileTheLinesFill)
{
    RoomStage room;
    room.prepare (48000.0, 0.0f);
    const auto input = testsignals::noise (0.7, 3000);
    for (size_t i = 0; i < input.size(); ++i)
    {
        // The right channel gets the negated input, so swapped channels would show.
        float l = input[i], r = -input[i];
        processOneStereo (room, l, r);
        ASSERT_EQ (l, input[i]);
        ASSERT_EQ (r, -input[i]);
    }
    // The lines must take in the signal at zero mix too, so that a mix raised later finds real
    // reflections. 3000 frames are fewer than the 6725 the line holds, so writePos has not
    // wrapped.
    EXPECT_NE (room.lines[0][100], 0.0f);
    EXPECT_NE (room.lines[1][100], 0.0f);
    EXPECT_EQ (room.writePos, 3000u);
}

TEST (RoomStage, UnpreparedStageIsANoOp)
{
    RoomStage room;
    float l = 0.5f, r = -0.25f, m = 0.75f;
    processOneStereo (room, l, r);
    processOneMono (room, m);
    EXPECT_EQ (l, 0.5f);
    EXPECT_EQ (r, -0.25f);
    EXPECT_EQ (m, 0.75f);
    EXPECT_EQ (room.writePos, 0u);

    // An infinite rate cannot be given lines: the stage stays a no-op.
    room.prepare (std::numeric_limits<double>::infinity(), 1.0f);
    EXPECT_EQ (room.lineLength, 0u);
    processOneMono (room, m);
    EXPECT_EQ (m, 0.75f);
}

TEST (RoomStage, InitialMixIsLimited)
{
    // Finite values are clamped to 0..1, but infinity gives 0 like NaN, not 1.
    const std::pair<float, float> cases[] = { { 1.5f, 1.0f },
                                              { -0.2f, 0.0f },
                                              { 0.25f, 0.25f },
                                              { std::numeric_limits<float>::quiet_NaN(), 0.0f },
                                              { std::numeric_limits<float>::infinity(), 0.0f } };
    for (auto [initial, expected] : cases)
    {
        RoomStage room;
        room.prepare (48000.0, initial);
        EXPECT_EQ (room.mixCurrent, expected) << initial;
        // Target and current value start equal, so no glide runs until a new target is set.
        EXPECT_EQ (room.mixTarget, expected) << initial;
    }
}

// Each frame leaves 1 - 0.00260078 of the mix. From 0.25 that is about 1.002e-6 after 4772 frames
// and 0.9995e-6 after 4773, which fits a snap to 0 below 1e-6.
TEST (RoomStage, GlideToZeroSnapsAfter4773FramesAndThenPassesTheInput)
{
    RoomStage room;
    room.prepare (48000.0, 0.25f);
    room.mixTarget = 0.0f;
    const auto input = testsignals::noise (0.5, 6000, 3);
    int framesToZero = -1;
    for (int i = 0; i < 6000; ++i)
    {
        float l = input[(size_t) i], r = input[(size_t) i];
        // Read before the call, so the frame in which the mix snaps is not itself held to the dry
        // signal; the next one is.
        const bool silentRoom = room.mixCurrent == 0.0f;
        processOneStereo (room, l, r);
        if (silentRoom)
        {
            ASSERT_EQ (l, input[(size_t) i]);
            ASSERT_EQ (r, input[(size_t) i]);
        }
        if (framesToZero < 0 && room.mixCurrent == 0.0f)
            framesToZero = i + 1;
    }
    EXPECT_EQ (framesToZero, 4773);
}

TEST (RoomStage, MonoUsesTheMeanGains)
{
    RoomStage mono, stereo;
    mono.prepare (48000.0, 1.0f);
    stereo.prepare (48000.0, 1.0f);
    float m = 1.0f, l = 1.0f, r = 0.0f;
    processOneMono (mono, m);
    processOneStereo (stereo, l, r);
    for (int frame = 1; frame <= 1584; ++frame)
    {
        // The calls overwrite their arguments with output, so the silence has to be set again for
        // each frame. After frame 1584 the variables hold the first reflection.
        m = 0.0f, l = 0.0f, r = 0.0f;
        processOneMono (mono, m);
        processOneStereo (stereo, l, r);
    }
    // First reflection: 0.58 × gain × 0.3970823, with gain 0.295 (mono) against 0.32 (left).
    EXPECT_NEAR (m, 0.58f * 0.29500002f * 0.3970823f, 1e-6f);
    EXPECT_NEAR (l, 0.58f * 0.32f * 0.3970823f, 1e-6f);
    EXPECT_EQ (mono.lines[1][0], 0.0f); // mono never touches the right line
}
