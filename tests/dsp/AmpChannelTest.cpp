// The amp voice against its design figures: voice settings, filter design,
// reference output levels and the behaviour on hostile input.
#include "core/Parameters.h"
#include "dsp/AmpChannel.h"
#include "dsp/Engine.h"
#include "harness/Signals.h"
#include "tests/helpers/OneSample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <limits>

namespace
{
// Compares object bytes rather than values, so filter state, envelopes and settings all count.
// Equal NaN bit patterns match here, while 0.0 and -0.0 differ, the reverse of what == would say.
bool bitIdentical (const AmpChannel& a, const AmpChannel& b)
{
    // Copies made by plain assignment stand in for saved state throughout these tests, and
    // comparing bytes is only meaningful for a type without owning members or virtual functions.
    static_assert (std::is_trivially_copyable_v<AmpChannel>);
    return std::memcmp (&a, &b, sizeof (AmpChannel)) == 0;
}

// Evaluates the section's transfer function on the unit circle. The denominator starts at 1, so
// the coefficients must already be normalised by a0. The sums run in double, leaving the rounding
// of the float coefficients as the main error.
double magnitudeDb (const Biquad& s, double frequency, double sampleRate)
{
    // This is z to the power -1. At 0 Hz it is exactly 1, so the gain reduces to (b0 + b1 + b2) /
    // (1 + a1 + a2).
    const auto z1 = std::polar (1.0, -2.0 * M_PI * frequency / sampleRate);
    const auto z2 = z1 * z1;
    const auto h = ((double) s.b0 + (double) s.b1 * z1 + (double) s.b2 * z2)
                   / (1.0 + (double) s.a1 * z1 + (double) s.a2 * z2);
    return 20.0 * std::log10 (std::abs (h));
}

AmpChannel preparedChannel (double sampleRate = 48000.0, KnobSnapshot knobs = defaultKnobs)
{
    AmpChannel channel;
    channel.prepare (sampleRate, knobs);
    return channel;
}
} // namespace

TEST (VoiceSettings, MapsKnobsIncludingRangeEndsAndHeldOutOfRangeValues)
{
    struct Case
    {
        KnobSnapshot knobs;
        VoiceSettings expected;
    };
    // Knobs are in the order drive, body, voice, response, level. Drive gain spans 5 dB (1.778) to
    // 29 dB (28.18), and level is plain decibels: 6 gives 10^(6/20) = 1.995. The last two rows lie
    // outside the ranges and must give the same settings as the nearest range end.
    const Case cases[] = {
        { defaultKnobs, { 4.6773515f, 0.832f, 0.0f, 0.0f, 0.54f, 1.0f } },
        { { 0, 0, 0, 0, -18 }, { 1.7782794f, 1.0f, -0.45f, -0.47f, 0.0f, 0.12589253f } },
        { { 100, 100, 100, 100, 6 }, { 28.183829f, 0.52f, 0.45f, 0.53f, 1.0f, 1.9952623f } },
        { { 150, 130, 101, 1000, 12 }, { 28.183829f, 0.52f, 0.45f, 0.53f, 1.0f, 1.9952623f } },
        { { -5, -1, -50, -3, -30 }, { 1.7782794f, 1.0f, -0.45f, -0.47f, 0.0f, 0.12589253f } },
    };
    for (const auto& c : cases)
    {
        const auto s = computeVoiceSettings (c.knobs);
        SCOPED_TRACE (testing::Message() << "drive " << c.knobs.drive << " level " << c.knobs.level);
        EXPECT_FLOAT_EQ (s.driveGain, c.expected.driveGain);
        EXPECT_FLOAT_EQ (s.driveTrim, c.expected.driveTrim);
        EXPECT_FLOAT_EQ (s.bodyShelf, c.expected.bodyShelf);
        EXPECT_FLOAT_EQ (s.voiceBlend, c.expected.voiceBlend);
        EXPECT_FLOAT_EQ (s.bloomDepth, c.expected.bloomDepth);
        EXPECT_FLOAT_EQ (s.outputGain, c.expected.outputGain);
    }

    // The neutral points are exact, not merely close.
    const auto neutral = computeVoiceSettings ({ 0, 50, 47, 0, 0 });
    EXPECT_EQ (neutral.driveTrim, 1.0f);
    EXPECT_EQ (neutral.bodyShelf, 0.0f);
    EXPECT_EQ (neutral.voiceBlend, 0.0f);
    // Exact zero matters: ResponseZeroIgnoresTheBloomDetector compares outputs with == and depends
    // on the detector dropping out entirely.
    EXPECT_EQ (neutral.bloomDepth, 0.0f);
    EXPECT_EQ (neutral.outputGain, 1.0f);
}

TEST (AmpTuning, SectionsHaveUnityDcAndTheirPeakGains)
{
    for (double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        const auto channel = preparedChannel (rate);
        const auto& cab = channel.cabinet.sections;
        struct Peak
        {
            // Refers into the channel above, which must outlive the table.
            const Biquad& section;
            double centre, gainDb;
        };
        const Peak peaks[] = { { cab[1], 146, 3.2 },
                               { cab[2], 1460, 2.1 },
                               { cab[3], 3280, -4.6 },
                               { channel.presenceFilter, 1710, 7.0 },
                               { channel.midFilter, 960, 1.25 } };
        for (const auto& p : peaks)
        {
            // Near DC the peak's numerator and denominator both shrink to 2 - 2cos ω,
            // so single-precision rounding shows as a few thousandths of a decibel.
            EXPECT_NEAR (magnitudeDb (p.section, 0.0, rate), 0.0, 0.01);
            EXPECT_NEAR (magnitudeDb (p.section, p.centre, rate), p.gainDb, 1e-3);
        }
        EXPECT_NEAR (magnitudeDb (cab[4], 0.0, rate), 0.0, 1e-4);
        EXPECT_NEAR (magnitudeDb (cab[5], 0.0, rate), 0.0, 1e-4);
        // The first section blocks DC. A numerator that sums to exactly zero gives minus infinity
        // decibels, which passes too.
        EXPECT_LT (magnitudeDb (cab[0], 0.0, rate), -120.0);
    }
}

TEST (AmpTuning, CabinetMagnitudesAt48k)
{
    const auto channel = preparedChannel();
    const std::pair<double, double> expected[] = { { 20, -22.4 },  { 73, -1.7 },    { 146, 3.0 },
                                                   { 1000, 1.1 },  { 1460, 1.4 },   { 3280, -5.9 },
                                                   { 5200, -9.6 }, { 8000, -21.7 }, { 12000, -39.6 } };
    for (auto [frequency, db] : expected)
    {
        double total = 0.0;
        // The sections run in series, so their gains multiply and their decibels add. At 146 Hz
        // the 3.2 dB peak ends up as 3.0 because the other sections take a little away.
        for (const auto& s : channel.cabinet.sections)
            total += magnitudeDb (s, frequency, 48000.0);
        // The expected figures have one decimal, so 0.05 is just their rounding.
        EXPECT_NEAR (total, db, 0.05) << frequency << " Hz";
    }
}

TEST (AmpTuning, TimeCoefficientsAt48k)
{
    const auto channel = preparedChannel();
    // One-pole coefficients of the form 1 - exp(-1 / (rate * time)). A time of 1.4 ms is 67.2
    // samples at 48 kHz and gives 0.01477.
    EXPECT_NEAR (channel.attackCoeff, 0.01477f, 0.00001f);
    // 17 ms is 816 samples, and 1 - exp(-1/816) = 0.0012247.
    // KnobStepGlidesWithSeventeenMillisecondConstant counts the same 816 samples.
    EXPECT_NEAR (channel.smoothingCoeff, 0.0012247f, 0.0000001f);
}

TEST (AmpTuning, LowOrInvalidRatesDesignAsTheFloor)
{
    const auto floor = preparedChannel (22050.0);
    // 22049 sits just under the floor. NaN needs its own entry because every ordered comparison
    // with it is false, so a simple lower limit can let it through.
    for (double rate : { 8000.0, 22049.0, 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
        EXPECT_TRUE (bitIdentical (preparedChannel (rate), floor)) << rate;
}

TEST (AmpTuning, PrepareResetsEverythingWhateverWasProcessedBefore)
{
    auto channel = preparedChannel();
    const auto fresh = channel;
    for (float x : testsignals::noise (0.9, 5000))
        processOne (channel, x);
    // Leaves a glide under way, with current and target settings apart, so prepare has to reset
    // both and not only the filter memories.
    channel.targetSettings = computeVoiceSettings ({ 90, 10, 80, 5, 4 });
    processOne (channel, 0.5f);
    channel.prepare (48000.0, defaultKnobs);
    EXPECT_TRUE (bitIdentical (channel, fresh));
    EXPECT_EQ (processOne (channel, 0.0f), 0.0f);

    // Started at the snapshot: no glide on the first block.
    EXPECT_EQ (std::memcmp (&channel.currentSettings, &channel.targetSettings, sizeof (VoiceSettings)), 0);
}

TEST (AmpChannel, ReferenceOutputLevelsAt48k)
{
    struct Case
    {
        double frequency, peak, expectedPeak, tolerance;
    };
    // Ten times less input at 440 Hz gives only about 8.4 times less output (0.308 against
    // 0.0367), so these levels pin the compression as well as the gain.
    const Case cases[] = { { 440, 0.1, 0.308, 0.0005 }, { 440, 0.01, 0.0367, 0.00005 }, { 110, 0.5, 0.681, 0.0005 } };
    for (const auto& c : cases)
    {
        auto channel = preparedChannel();
        const auto input = testsignals::sine (c.frequency, c.peak, 48000.0, 96000);
        float outPeak = 0.0f;
        for (size_t i = 0; i < input.size(); ++i)
        {
            const float y = processOne (channel, input[i]);
            // The first of the two seconds lets filters and envelopes settle, and only the second
            // is measured.
            if (i >= 48000)
                outPeak = std::max (outPeak, std::abs (y));
        }
        EXPECT_NEAR (outPeak, c.expectedPeak, c.tolerance) << c.frequency << " Hz at " << c.peak;
    }
}

TEST (AmpChannel, SilenceInGivesExactSilenceOut)
{
    // Every knob at its top end, where gain is highest and any constant offset in the curves would
    // show most.
    auto channel = preparedChannel (44100.0, { 100, 100, 100, 100, 6 });
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ (processOne (channel, 0.0f), 0.0f) << i;
}

TEST (AmpChannel, NeverPreparedChannelIsSilent)
{
    AmpChannel channel;
    const AmpChannel constructed;
    for (float x : { 0.5f, -1.0f, 8.0f, 1e30f, std::numeric_limits<float>::infinity() })
        EXPECT_EQ (processOne (channel, x), 0.0f);
    // The samples must leave no trace either: even after infinity, the state is still that of a
    // newly constructed channel.
    EXPECT_TRUE (bitIdentical (channel, constructed));
}

TEST (AmpChannel, NonFiniteSamplesActAsZero)
{
    auto warm = preparedChannel();
    for (float x : testsignals::pluckedPhrase (48000.0, 7000))
        processOne (warm, x);

    // The warmed-up channel still has decaying state, so a zero sample is a real step. The bad
    // sample must give the same output and leave the same state as that step.
    auto reference = warm;
    const float expected = processOne (reference, 0.0f);
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
    {
        // A new copy for each value, so that every one meets the same state.
        auto channel = warm;
        EXPECT_EQ (processOne (channel, bad), expected);
        EXPECT_TRUE (bitIdentical (channel, reference));
    }
}

TEST (AmpChannel, InputsBeyondEightAreLimited)
{
    auto warm = preparedChannel();
    for (float x : testsignals::noise (0.5, 3000))
        processOne (warm, x);

    for (float sign : { 1.0f, -1.0f })
    {
        auto reference = warm;
        const float expected = processOne (reference, 8.0f * sign);
        // Both are finite, so they are held at 8. Infinity is treated differently and counts as
        // zero, as NonFiniteSamplesActAsZero checks.
        for (float x : { 100.0f, 1e30f })
        {
            auto channel = warm;
            EXPECT_EQ (processOne (channel, x * sign), expected);
            EXPECT_TRUE (bitIdentical (channel, reference));
        }
    }
}

TEST (AmpChannel, OutputStaysWithinOutputGainOverSaturation)
{
    for (float level : { 0.0f, 6.0f, -18.0f })
    {
        auto channel = preparedChannel (48000.0, { 100, 100, 100, 100, level });
        // The final curve is bounded by 1 and scaled by outputGain / 1.2, which makes the limit
        // 0.833 at level 0 and 1.663 at level 6.
        const float limit = computeVoiceSettings ({ 100, 100, 100, 100, level }).outputGain / 1.2f;
        // saturate may land one float step above 1 for inputs just below 3.
        const float bound = std::nextafter (limit, 2.0f * limit) * (1.0f + 1e-6f);
        float peak = 0.0f;
        // Noise up to the input limit of 8, with all other knobs at their top, drives the output
        // curve deep into saturation.
        for (float x : testsignals::noise (8.0, 48000, 7))
            peak = std::max (peak, std::abs (processOne (channel, x)));
        EXPECT_LE (peak, bound);
    }

    // The output curve itself: never more than one float step above 1.
    for (float x = 2.9f; x < 3.1f; x = std::nextafter (x, 4.0f))
        ASSERT_LE (saturate (x), std::nextafter (1.0f, 2.0f)) << x;
}

TEST (AmpChannel, KnobStepGlidesWithSeventeenMillisecondConstant)
{
    auto channel = preparedChannel();
    const auto before = channel.currentSettings;
    auto knobs = defaultKnobs;
    knobs.body = 100.0f;
    // Only the target is written. Processing moves currentSettings towards it, so the glide
    // advances with samples, even silent ones.
    channel.targetSettings = computeVoiceSettings (knobs);
    for (int i = 0; i < 816; ++i)
        processOne (channel, 0.0f);

    // Body goes from 50 to 100, so the shelf glides from 0 to 0.45. After one time constant 63.2 %
    // is covered, which puts it near 0.284.
    const float step = channel.targetSettings.bodyShelf - before.bodyShelf;
    const float covered = (channel.currentSettings.bodyShelf - before.bodyShelf) / step;
    EXPECT_NEAR (covered, 1.0f - std::exp (-1.0f), 0.001f);
    // Settings already at their target must stay bit for bit where they are, without rounding
    // drift from the smoother.
    EXPECT_EQ (channel.currentSettings.driveGain, before.driveGain);
    EXPECT_EQ (channel.currentSettings.outputGain, before.outputGain);
    EXPECT_EQ (channel.currentSettings.voiceBlend, before.voiceBlend);

    for (int i = 0; i < 816; ++i)
        processOne (channel, 0.0f);
    EXPECT_GT ((channel.currentSettings.bodyShelf - before.bodyShelf) / step, covered);
}

TEST (AmpChannel, ResponseZeroIgnoresTheBloomDetector)
{
    // Two channels with very different bloom histories must sound the same
    // once bloomDepth is exactly 0.
    auto a = preparedChannel (48000.0, { 60, 50, 47, 0, 0 });
    // Copied before the envelope is changed, so the envelope is the only difference between the
    // two channels.
    auto b = a;
    b.bloomEnvelope = 1.0f;
    for (float x : testsignals::pluckedPhrase (48000.0, 4000))
        ASSERT_EQ (processOne (a, x), processOne (b, x));
}
