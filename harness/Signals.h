/*
 * Computes single-channel test signals from the arguments alone, keeping no state between calls,
 * so equal arguments repeat the same samples.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace testsignals
{
inline std::vector<float> sine (double frequency, double peak, double sampleRate, int numSamples)
{
    std::vector<float> out ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        out[(size_t) i] = (float) (peak * std::sin (2.0 * M_PI * frequency * i / sampleRate));
    return out;
}

// Deterministic white-ish noise in [-peak, peak]; same sequence on every machine.
inline std::vector<float> noise (double peak, int numSamples, std::uint32_t seed = 1)
{
    std::vector<float> out ((size_t) numSamples);
    for (auto& s : out)
    {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, 0 to 16777215, scale to between 0 and just under 2, so a sample can
        // reach -peak but not quite +peak.
        s = (float) (peak * ((double) (seed >> 8) / 8388608.0 - 1.0));
    }
    return out;
}

// A plucked-guitar-like test phrase: decaying partials with fresh attacks.
inline std::vector<float> pluckedPhrase (double sampleRate, int numSamples)
{
    std::vector<float> out ((size_t) numSamples, 0.0f);
    const double notes[] = { 82.41, 110.0, 146.83, 196.0, 246.94, 329.63 };
    const int noteLength = (int) (sampleRate * 0.25);
    for (int i = 0; i < numSamples; ++i)
    {
        // At 48000 Hz a note lasts 12000 samples, so sample 72000 wraps round to the first note.
        const int note = (i / noteLength) % 6;
        const double t = (i % noteLength) / sampleRate;
        double v = 0.0;
        for (int h = 1; h <= 5; ++h)
            v += std::sin (2.0 * M_PI * notes[note] * h * t) * std::exp (-t * (4.0 + 3.0 * h)) / h;
        // The 1/h weights sum to about 2.283, so 0.4 keeps every sample within 0.92 of zero.
        out[(size_t) i] = (float) (0.4 * v);
    }
    return out;
}
} // namespace testsignals
