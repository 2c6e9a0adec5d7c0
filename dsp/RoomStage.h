#pragma once

#include <cmath>
#include <math.h>
#include <cstddef>
#include <new>
#include <vector>

namespace
{
struct ReflectionTap
{
    double milliseconds;
    float leftGain;
    float rightGain;
};

constexpr ReflectionTap reflectionTaps[] = {
    { 33.0, 0.32f, 0.27f },     { 37.5, -0.2f, -0.23f },    { 42.0, 0.19f, 0.1f },
    { 47.0, -0.1f, 0.16f },     { 54.0, 0.13f, -0.11f },    { 64.0, -0.11f, 0.1f },
    { 68.0, -0.075f, -0.028f }, { 72.0, 0.031f, -0.057f },  { 76.0, -0.033f, 0.06f },
    { 80.0, 0.052f, 0.018f },   { 87.0, -0.045f, 0.025f },  { 94.0, 0.028f, -0.041f },
    { 98.0, -0.024f, 0.034f },  { 104.0, 0.033f, 0.016f },  { 111.0, -0.02f, -0.028f },
    { 116.0, 0.027f, -0.019f }, { 124.0, -0.018f, 0.014f }, { 132.0, 0.011f, 0.015f },
};

constexpr std::size_t numReflectionTaps = sizeof (reflectionTaps) / sizeof (reflectionTaps[0]);

// Eighteen early reflections of a band-limited copy of the signal, added on
// top of it. Feed-forward only; the direct sound always passes at unity.
struct RoomStage
{
    std::vector<float> lines[2];
    std::size_t tapDelays[numReflectionTaps] {};
    float lowCutState[2] {};
    float bandState[2] {};
    std::size_t writePos = 0;
    std::size_t lineLength = 0;
    float mixCurrent = 0.0f;
    float mixTarget = 0.0f;
    float lowCutCoeff = 0.0f;
    float highCutCoeff = 0.0f;
    float mixSmoothCoeff = 0.0f;

    static float limitMix (float mix)
    {
        if (! std::isfinite (mix))
            return 0.0f;
        return mix > 1.0f ? 1.0f : (mix < 0.0f ? 0.0f : mix);
    }

    // Allocates: call from prepareToPlay only.
    void prepare (double sampleRate, float initialMix)
    {
        const double r = sampleRate >= 1000.0 ? sampleRate : 1000.0;
        lineLength = 0;
        if (std::isinf (r))
            return; // no line can hold an infinite rate: stay a no-op

        const auto length = (std::size_t) std::ceil (r * 0.14) + 4;

        // lineLength stays 0 (a no-op stage) if the memory can't be had, so it
        // never claims more samples than the lines hold.
        try
        {
            for (auto& line : lines)
                line.assign (length, 0.0f);
        }
        catch (const std::bad_alloc&)
        {
            for (auto& line : lines)
                line.clear();
            return;
        }

        for (std::size_t i = 0; i < numReflectionTaps; ++i)
            tapDelays[i] = (std::size_t) std::round (reflectionTaps[i].milliseconds * 0.001 * r);

        lowCutCoeff = (float) -::expm1 (-1256.6370614359173 / r);
        highCutCoeff = (float) -::expm1 (-25132.741228718343 / r);
        mixSmoothCoeff = (float) -::expm1 (-1.0 / (0.008 * r));

        for (int ch = 0; ch < 2; ++ch)
            lowCutState[ch] = bandState[ch] = 0.0f;
        writePos = 0;

        mixCurrent = mixTarget = limitMix (initialMix);
        lineLength = length;
    }

    void processStereo (float& left, float& right)
    {
        if (lineLength == 0)
            return;

        write (0, left);
        write (1, right);

        if (mixCurrent > 0.0f)
        {
            float leftSum = 0.0f, rightSum = 0.0f;
            for (std::size_t i = 0; i < numReflectionTaps; ++i)
            {
                const auto pos = readPosition (i);
                leftSum = leftSum + reflectionTaps[i].leftGain * lines[0][pos];
            }
            for (std::size_t i = 0; i < numReflectionTaps; ++i)
            {
                const auto pos = readPosition (i);
                rightSum = rightSum + reflectionTaps[i].rightGain * lines[1][pos];
            }
            left = (mixCurrent * 0.58f) * leftSum + left;
            right = (mixCurrent * 0.58f) * rightSum + right;
        }

        advance();
    }

    void processMono (float& sample)
    {
        if (lineLength == 0)
            return;

        write (0, sample);

        if (mixCurrent > 0.0f)
        {
            float sum = 0.0f;
            for (std::size_t i = 0; i < numReflectionTaps; ++i)
            {
                const float monoGain = (reflectionTaps[i].leftGain + reflectionTaps[i].rightGain) * 0.5f;
                sum = sum + monoGain * lines[0][readPosition (i)];
            }
            sample = (mixCurrent * 0.58f) * sum + sample;
        }

        advance();
    }

    void advance()
    {
        mixCurrent = (mixTarget - mixCurrent) * mixSmoothCoeff + mixCurrent;
        // Snap, so a switched-off room really returns the dry signal bit for bit.
        if (std::fabs (mixCurrent - mixTarget) < 0.000001f)
            mixCurrent = mixTarget;

        if (++writePos == lineLength)
            writePos = 0;
    }

private:
    void write (int ch, float x)
    {
        lowCutState[ch] = (x - lowCutState[ch]) * lowCutCoeff + lowCutState[ch];
        bandState[ch] = ((x - lowCutState[ch]) - bandState[ch]) * highCutCoeff + bandState[ch];
        lines[ch][writePos] = bandState[ch];
    }

    std::size_t readPosition (std::size_t tap) const
    {
        const auto delay = tapDelays[tap];
        return writePos >= delay ? writePos - delay : writePos - delay + lineLength;
    }
};
} // namespace
