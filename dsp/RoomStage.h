#pragma once

#include "dsp/Lanes.h"

#include <cmath>
#include <math.h>
#include <cstddef>
#include <cstring>
#include <algorithm>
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
    { 33.0, 0.32f, 0.27f },     { 37.5, -0.2f, -0.23f },   { 42.0, 0.19f, 0.1f },      { 47.0, -0.1f, 0.16f },
    { 54.0, 0.13f, -0.11f },    { 64.0, -0.11f, 0.1f },    { 68.0, -0.075f, -0.028f }, { 72.0, 0.031f, -0.057f },
    { 76.0, -0.033f, 0.06f },   { 80.0, 0.052f, 0.018f },  { 87.0, -0.045f, 0.025f },  { 94.0, 0.028f, -0.041f },
    { 98.0, -0.024f, 0.034f },  { 104.0, 0.033f, 0.016f }, { 111.0, -0.02f, -0.028f }, { 116.0, 0.027f, -0.019f },
    { 124.0, -0.018f, 0.014f }, { 132.0, 0.011f, 0.015f },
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

    void processStereoBlock (float* left, float* right, int numFrames) { processBlock (left, right, numFrames); }
    void processMonoBlock (float* samples, int numFrames) { processBlock (samples, nullptr, numFrames); }

private:
    static constexpr int maxChunk = 32;

    float nextMix (float mix) const
    {
        mix = (mixTarget - mix) * mixSmoothCoeff + mix;
        // Snap, so a switched-off room really returns the dry signal bit for bit.
        return std::fabs (mix - mixTarget) < 0.000001f ? mixTarget : mix;
    }

    // The band-limited copy of x that the reflections are made of: of one
    // channel, or of both in their lanes.
    template <typename V>
    V bandLimited (V x, V& lowCut, V& band) const
    {
        lowCut = (x - lowCut) * lowCutCoeff + lowCut;
        band = ((x - lowCut) - band) * highCutCoeff + band;
        return band;
    }

    // A frame of the left channel alone, or of both.
    static float frame (float, const float* left, const float*, int k) { return left[k]; }
    static Float2 frame (Float2, const float* left, const float* right, int k) { return Float2 { left[k], right[k] }; }

    static void store (float* const (&out)[2], std::size_t position, float x) { out[0][position] = x; }
    static void store (float* const (&out)[2], std::size_t position, Float2 x)
    {
        out[0][position] = x[0];
        out[1][position] = x[1];
    }

    // sums[k] += gain × line[frame k's read position], for each tap in table
    // order, so every frame accumulates exactly as a tap-by-tap loop would.
    void accumulate (const float* line, const float* gains, std::size_t firstWritePos, int frames, float* sums) const
    {
        for (int k = 0; k < frames; ++k)
            sums[k] = 0.0f;
        for (std::size_t t = 0; t < numReflectionTaps; ++t)
        {
            const float gain = gains[t];
            const auto delay = tapDelays[t];
            auto start = firstWritePos >= delay ? firstWritePos - delay : firstWritePos - delay + lineLength;
            const int before = (int) std::min<std::size_t> ((std::size_t) frames, lineLength - start);
            for (int k = 0; k < before; ++k)
                sums[k] = sums[k] + gain * line[start + (std::size_t) k];
            for (int k = before; k < frames; ++k)
                sums[k] = sums[k] + gain * line[(std::size_t) (k - before)];
        }
    }

    // Frames go in chunks: first the band-limited samples of the chunk are
    // written and its mix values noted, then all taps are summed across the
    // chunk. No tap reaches into the chunk being written (the shortest delay
    // and the line's spare length both exceed the chunk), so the sums read
    // exactly what a frame-by-frame loop would.
    void processBlock (float* left, float* right, int numFrames)
    {
        if (lineLength == 0)
            return;

        TapGains gains;
        const int chunk = (int) std::min<std::size_t> (
            { (std::size_t) maxChunk, tapDelays[0], lineLength - tapDelays[numReflectionTaps - 1] });
        for (int done = 0; done < numFrames;)
        {
            const int frames = std::min (chunk, numFrames - done);
            float* const chunkLeft = left + done;
            float* const chunkRight = right != nullptr ? right + done : nullptr;
            const std::size_t firstWritePos = writePos;
            float mixes[maxChunk];
            const bool wet = right != nullptr ? writeChunk<Float2> (chunkLeft, chunkRight, frames, mixes)
                                              : writeChunk<float> (chunkLeft, nullptr, frames, mixes);
            if (wet)
                addReflections (chunkLeft, chunkRight, firstWritePos, frames, mixes, gains);
            done += frames;
        }
    }

    // The tap gains, made when a wet chunk first needs them; mono takes the
    // mean of left and right.
    struct TapGains
    {
        float left[numReflectionTaps], right[numReflectionTaps];
        bool made = false;

        void make (bool stereo)
        {
            if (made)
                return;
            for (std::size_t t = 0; t < numReflectionTaps; ++t)
            {
                left[t] = stereo ? reflectionTaps[t].leftGain
                                 : (reflectionTaps[t].leftGain + reflectionTaps[t].rightGain) * 0.5f;
                right[t] = reflectionTaps[t].rightGain;
            }
            made = true;
        }
    };

    // Writes a chunk's band-limited frames into the lines and notes each
    // frame's mix; true if any frame has reflections to add. V is float for
    // the left channel alone, Float2 for both, a lane each.
    template <typename V>
    bool writeChunk (const float* left, const float* right, int frames, float* mixes)
    {
        // The state in locals: stores into the lines cannot alias them.
        float* const out[2] { lines[0].data(), lines[1].data() };
        V lowCut {}, band {};
        for (int ch = 0; ch < (int) (sizeof (V) / sizeof (float)); ++ch)
        {
            setLane (lowCut, ch, lowCutState[ch]);
            setLane (band, ch, bandState[ch]);
        }
        float mix = mixCurrent;
        std::size_t position = writePos;
        bool anyWet = false;
        if (std::memcmp (&mix, &mixTarget, sizeof mix) == 0)
        {
            // A mix at its target stays there: every frame has it, and the
            // frames go in runs of consecutive positions.
            anyWet = mix > 0.0f;
            if (anyWet)
                std::fill_n (mixes, frames, mix);
            for (int k = 0; k < frames;)
            {
                const int run = (int) std::min<std::size_t> ((std::size_t) (frames - k), lineLength - position);
                for (int j = 0; j < run; ++j)
                    store (out, position + (std::size_t) j,
                           bandLimited (frame (V {}, left, right, k + j), lowCut, band));
                k += run;
                position += (std::size_t) run;
                if (position == lineLength)
                    position = 0;
            }
        }
        else
        {
            for (int k = 0; k < frames; ++k)
            {
                store (out, position, bandLimited (frame (V {}, left, right, k), lowCut, band));
                mixes[k] = mix;
                anyWet = anyWet || mix > 0.0f;
                mix = nextMix (mix);
                if (++position == lineLength)
                    position = 0;
            }
        }
        for (int ch = 0; ch < (int) (sizeof (V) / sizeof (float)); ++ch)
        {
            lowCutState[ch] = lane (lowCut, ch);
            bandState[ch] = lane (band, ch);
        }
        mixCurrent = mix;
        writePos = position;
        return anyWet;
    }

    // The taps summed across the chunk, added to each wet frame at its mix.
    void addReflections (float* left, float* right, std::size_t firstWritePos, int frames, const float* mixes,
                         TapGains& gains) const
    {
        gains.make (right != nullptr);
        float sums[maxChunk];
        for (int ch = 0; ch < (right != nullptr ? 2 : 1); ++ch)
        {
            accumulate (lines[ch].data(), ch == 0 ? gains.left : gains.right, firstWritePos, frames, sums);
            float* out = ch == 0 ? left : right;
            for (int k = 0; k < frames; ++k)
                if (mixes[k] > 0.0f)
                    out[k] = (mixes[k] * 0.58f) * sums[k] + out[k];
        }
    }
};
} // namespace
