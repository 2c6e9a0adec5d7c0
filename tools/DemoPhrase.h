#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <vector>

// A DI-like guitar phrase from plucked strings (Karplus-Strong): single notes,
// a strummed chord left to ring, then palm-muted chugs. Mono, peaks near -8 dBFS.
inline juce::AudioBuffer<float> demoPhrase (double rate)
{
    struct Pluck
    {
        double start, frequency, length, damping; // seconds, Hz, seconds, 0 bright .. 1 muted
    };
    std::vector<Pluck> plucks;
    const double single[] = { 82.41, 110.0, 146.83, 196.0, 246.94, 196.0, 146.83, 164.81 };
    for (int i = 0; i < 8; ++i)
        plucks.push_back ({ 0.3 * i, single[i], 0.6, 0.0 });
    const double chord[] = { 82.41, 123.47, 164.81, 207.65, 246.94, 329.63 }; // E major, open
    for (int i = 0; i < 6; ++i)
        plucks.push_back ({ 2.6 + 0.018 * i, chord[i], 3.0, 0.0 });
    for (int i = 0; i < 12; ++i)
        plucks.push_back ({ 5.8 + 0.16 * i, i % 4 == 3 ? 98.0 : 82.41, 0.15, 0.85 });

    const int total = (int) (rate * 8.0);
    juce::AudioBuffer<float> out (1, total);
    out.clear();
    std::uint32_t seed = 12345;
    for (const auto& p : plucks)
    {
        const int period = std::max (2, (int) std::lround (rate / p.frequency));
        std::vector<float> line ((size_t) period);
        for (auto& s : line)
        {
            seed = seed * 1664525u + 1013904223u;
            s = (float) ((double) (seed >> 8) / 8388608.0 - 1.0);
        }
        const int start = (int) (p.start * rate);
        const int length = std::min ((int) (p.length * rate), total - start);
        const float loss = (float) (0.996 - 0.05 * p.damping);
        const float mix = (float) (0.5 + 0.45 * p.damping); // more low-pass when muted
        float previous = 0.0f;
        for (int i = 0; i < length; ++i)
        {
            auto& s = line[(size_t) (i % period)];
            const float next = line[(size_t) ((i + 1) % period)];
            const float y = s;
            s = loss * (mix * s + (1.0f - mix) * next);
            // A short fade at the end, so a cut note doesn't click.
            const float fade = std::min (1.0f, (float) (length - i) / (float) (0.005 * rate));
            out.addSample (0, start + i, 0.09f * (0.7f * y + 0.3f * previous) * fade);
            previous = y;
        }
    }
    return out;
}
