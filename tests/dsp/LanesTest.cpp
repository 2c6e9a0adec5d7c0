// The lane primitives and the section pipeline on their own: every lane of a
// Float2 or Float4 gives the bits the plain float gives, on the values that tell
// implementations apart (NaN, signed zeros, infinities, subnormals), and the
// pipeline gives the bits of the plain cascade for every chunk length that
// shapes its ramps. Built twice: with the SSE code and with the portable code.
#include "dsp/SectionPipeline.h"
#include "dsp/VoiceStages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
// Results are compared as integers because float == calls -0 and +0 equal and a NaN unequal to
// itself. memcpy reads the representation without breaking the aliasing rules.
std::uint32_t bitsOf (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return bits;
}

std::string hexBits (float x)
{
    char text[16];
    // "0x", eight digits and the terminator take 11 characters, so the 16 in the buffer are
    // enough.
    std::snprintf (text, sizeof text, "0x%08x", (unsigned) bitsOf (x));
    return text;
}

const std::vector<float>& specialValues()
{
    static const std::vector<float> values { std::numeric_limits<float>::quiet_NaN(),
                                             -std::numeric_limits<float>::quiet_NaN(),
                                             std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity(),
                                             0.0f,
                                             -0.0f,
                                             std::numeric_limits<float>::denorm_min(),
                                             -std::numeric_limits<float>::denorm_min(),
                                             1e-40f,
                                             -1e-40f,
                                             std::numeric_limits<float>::min(),
                                             -std::numeric_limits<float>::max(),
                                             0.5f,
                                             -1.0f,
                                             2.999f,
                                             -3.0f,
                                             3.5f,
                                             8.0f,
                                             -8.5f,
                                             1e30f };
    return values;
}

// Applies `both` to each special value as a float and, as many values at a
// time as V has lanes, in every lane order, as a V; the lanes must match bit
// for bit.
template <typename V, typename Both>
::testing::AssertionResult lanesOfMatchScalar (Both&& both)
{
    constexpr size_t lanes = sizeof (V) / sizeof (float);
    const auto& values = specialValues();
    for (size_t rotation = 0; rotation < lanes; ++rotation)
        for (size_t start = 0; start < values.size(); ++start)
        {
            float inputs[lanes];
            for (size_t k = 0; k < lanes; ++k)
                inputs[k] = values[(start + (k + rotation) % lanes) % values.size()];
            const V in = loadLanes<V> (inputs);
            const V out = both (in);
            for (size_t k = 0; k < lanes; ++k)
            {
                const float scalar = both (in[k]);
                if (bitsOf (out[k]) != bitsOf (scalar))
                    return ::testing::AssertionFailure()
                           << lanes << " lanes, input " << in[k] << " (" << hexBits (in[k]) << "): lane gives "
                           << hexBits (out[k]) << ", float gives " << hexBits (scalar);
            }
        }
    return ::testing::AssertionSuccess();
}

// The same for a stereo pair's two lanes and for four. Eight lanes are AVX2
// code, inlined into the kernel alone: the kernel's tests check them.
template <typename Both>
::testing::AssertionResult lanesMatchScalar (Both&& both)
{
    for (auto result : { lanesOfMatchScalar<Float2> (both), lanesOfMatchScalar<Float4> (both) })
        if (! result)
            return result;
    return ::testing::AssertionSuccess();
}

TEST (Lanes, EveryPrimitiveGivesTheScalarBitsInEachLane)
{
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) { return magnitude (x); })) << "magnitude";
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) { return clampLanes (x, -3.0f, 3.0f); })) << "clampLanes";
    // The lower limit 0 ties with an input of -0. On a tie a min/max instruction and a plain
    // comparison can return zeros of different sign, so this case needs its own line.
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) { return clampLanes (x, 0.0f, 1.0f); })) << "clampLanes to 0..1";
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) {
        using V = decltype (x);
        // V is float in one instantiation and Float4 in the other, so splat gives the constant the
        // same type as x.
        return select (infOrNaN (x), splat<V> (0.0f), x);
    })) << "select on infOrNaN";
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) { return saturate (x); })) << "saturate";
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) { return driveShaper (x); })) << "driveShaper";
    EXPECT_TRUE (lanesMatchScalar ([] (auto x) { return voicestages::guardInput (x); })) << "guardInput";
}

// What the voice relies on, whatever the lane type.
TEST (Lanes, SpecialValuesComeOutAsTheVoiceExpects)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ (bitsOf (clampLanes (-0.0f, -1.0f, 1.0f)), bitsOf (-0.0f)) << "-0 passes the clamp with its sign";
    EXPECT_TRUE (std::isnan (clampLanes (nan, -1.0f, 1.0f))) << "NaN passes the clamp";
    EXPECT_EQ (clampLanes (inf, -1.0f, 1.0f), 1.0f);
    EXPECT_EQ (clampLanes (-inf, -1.0f, 1.0f), -1.0f);
    // 1e-40 is below the smallest normal float, about 1.18e-38, so arithmetic that flushes
    // subnormals would turn it into 0.
    EXPECT_EQ (bitsOf (clampLanes (1e-40f, -1.0f, 1.0f)), bitsOf (1e-40f)) << "a subnormal is kept as it is";
    EXPECT_EQ (bitsOf (magnitude (-0.0f)), bitsOf (0.0f));
    EXPECT_EQ (bitsOf (magnitude (-nan)), bitsOf (nan)) << "magnitude clears the sign of a NaN too";
    for (const float x : specialValues())
        EXPECT_EQ (infOrNaN (x), std::isinf (x) || std::isnan (x)) << x;
    const Int4 flagged = infOrNaN (Float4 { nan, inf, -inf, 1e-40f });
    // A true lane is -1, all 32 bits set, and not 1. The mask can then be used bitwise, whereas
    // the float form above is only compared with a bool.
    EXPECT_EQ (flagged[0], -1);
    EXPECT_EQ (flagged[1], -1);
    EXPECT_EQ (flagged[2], -1);
    EXPECT_EQ (flagged[3], 0);
    EXPECT_EQ (bitsOf (saturate (-0.0f)), bitsOf (-0.0f));
    EXPECT_EQ (saturate (inf), 1.0f);
    EXPECT_EQ (driveShaper (0.0f), 0.0f) << "the shaper's bias is removed exactly";
}

TEST (Lanes, ShiftInMovesEveryLaneUpByOne)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The new value enters at lane 0 and the old lane 3, here 1e-40, drops out. -0 and NaN are
    // among the moved values because only a bit comparison shows that they arrive unchanged.
    const Float4 shifted = shiftIn (Float4 { 1.0f, -0.0f, nan, 1e-40f }, -2.0f);
    EXPECT_EQ (bitsOf (shifted[0]), bitsOf (-2.0f));
    EXPECT_EQ (bitsOf (shifted[1]), bitsOf (1.0f));
    EXPECT_EQ (bitsOf (shifted[2]), bitsOf (-0.0f));
    EXPECT_EQ (bitsOf (shifted[3]), bitsOf (nan));
}

// Four sections of the cabinet's kind: high-pass, two peaks, low-pass.
std::vector<Biquad> cascadeOfFour()
{
    // Each call returns independent filters designed from the same numbers. A test can run one set
    // through the pipeline and the other through process(), and any difference then comes from the
    // processing.
    std::vector<Biquad> sections (4);
    sections[0].designHighPass (twoPi * 73.0f, 1.44f, 48000.0f);
    sections[1].designPeak (twoPi * 146.0f, 1.84f, 0.08f, 48000.0f);
    sections[2].designPeak (twoPi * 3280.0f, 2.76f, -0.115f, 48000.0f);
    sections[3].designLowPass (twoPi * 4370.0f, 1.48f, 48000.0f);
    return sections;
}

// Chunk after chunk of `length` samples through the pipeline, every
// section's output kept, against one sample at a time through the cascade.
::testing::AssertionResult pipelineMatchesCascade (int length, size_t sectionCount)
{
    auto piped = cascadeOfFour(), plain = cascadeOfFour();
    piped.resize (sectionCount);
    plain.resize (sectionCount);
    std::mt19937 random (length);
    std::normal_distribution<float> noise (0.0f, 0.5f);
    const int total = 3 * length + 5;
    std::vector<float> input ((size_t) total);
    for (auto& x : input)
        x = noise (random);
    input[1] = 1e-40f;

    std::vector<std::vector<float>> fromPipeline (4, std::vector<float> ((size_t) total, -1.0f));
    for (int start = 0; start < total; start += length)
    {
        const int n = std::min (length, total - start);
        SectionPipeline pipeline (sectionCount == 4
                                      ? std::initializer_list<Biquad*> { &piped[0], &piped[1], &piped[2], &piped[3] }
                                      : std::initializer_list<Biquad*> { &piped[0], &piped[1], &piped[2] });
        pipeline.run (input.data() + start, n, fromPipeline[0].data() + start, fromPipeline[1].data() + start,
                      fromPipeline[2].data() + start, fromPipeline[3].data() + start);
        pipeline.storeState();
    }

    for (int t = 0; t < total; ++t)
    {
        float x = input[(size_t) t];
        for (size_t k = 0; k < sectionCount; ++k)
        {
            x = plain[k].process (x);
            if (bitsOf (fromPipeline[k][(size_t) t]) != bitsOf (x))
                return ::testing::AssertionFailure() << "section " << k << ", sample " << t << ": "
                                                     << fromPipeline[k][(size_t) t] << " instead of " << x;
        }
    }
    for (size_t k = 0; k < sectionCount; ++k)
        if (bitsOf (piped[k].z1) != bitsOf (plain[k].z1) || bitsOf (piped[k].z2) != bitsOf (plain[k].z2))
            return ::testing::AssertionFailure() << "section " << k << " ends in another state";
    return ::testing::AssertionSuccess();
}

TEST (SectionPipeline, GivesThePlainCascadesBitsForEveryChunkLength)
{
    for (const int length : { 1, 2, 3, 4, 63, 64 })
        for (const size_t sections : { size_t { 3 }, size_t { 4 } })
            EXPECT_TRUE (pipelineMatchesCascade (length, sections))
                << length << " samples a chunk, " << sections << " sections";
}

// The voice's second pipeline writes the second section's output over its own
// input and leaves the slots it is given nullptr for alone.
TEST (SectionPipeline, WritesOnlyItsOutputSlotsAndMayWriteOverItsInput)
{
    for (const int length : { 1, 3, 64 })
    {
        // Four sections are designed but only three go into the pipeline; the fourth is there to
        // show that nothing else is changed.
        auto piped = cascadeOfFour(), plain = cascadeOfFour();
        std::vector<float> signal ((size_t) length), third ((size_t) length, -1.0f);
        // The offset makes the first sample 0.25 instead of 0, so even the one-sample run has a
        // signal to filter.
        for (int t = 0; t < length; ++t)
            signal[(size_t) t] = std::sin (0.3f * (float) t) + 0.25f;
        // run() overwrites signal, and the plain cascade still needs the original samples.
        const auto input = signal;

        SectionPipeline pipeline ({ &piped[0], &piped[1], &piped[2] });
        // signal is both the input and the second section's output, so each sample has to be read
        // before its slot is overwritten. The first section's output is discarded through nullptr.
        pipeline.run (signal.data(), length, nullptr, signal.data(), third.data());
        pipeline.storeState();

        for (int t = 0; t < length; ++t)
        {
            const float second = plain[1].process (plain[0].process (input[(size_t) t]));
            const float expectedThird = plain[2].process (second);
            ASSERT_EQ (bitsOf (signal[(size_t) t]), bitsOf (second)) << length << " samples, sample " << t;
            ASSERT_EQ (bitsOf (third[(size_t) t]), bitsOf (expectedThird)) << length << " samples, sample " << t;
        }
        EXPECT_EQ (bitsOf (piped[3].z1), bitsOf (0.0f)) << "a section outside the pipeline was touched";
    }
}
} // namespace
