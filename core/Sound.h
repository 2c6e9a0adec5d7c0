#pragma once

#include "core/Parameters.h"
#include "dsp/Engine.h"

#include <algorithm>
#include <cstdint>

// What every format does between its host's buffers and the engine: the
// channels in place, the widths the engine runs at. With the engine, private
// to the one unit of a binary that plays (an anonymous namespace, like
// dsp/): a format's other units reach the sound only through its own calls.
namespace
{
// The inputs in the outputs, ready to be played in place: hosts may hand the
// same buffer in and out, and an input not given is silence. False when an
// output is missing, and then nothing may be played.
inline bool inputsToOutputs (const float* const* inputs, float* const* outputs, int channels, std::uint32_t frames)
{
    for (int ch = 0; ch < channels; ++ch)
    {
        if (outputs[ch] == nullptr)
            return false;
        const float* in = inputs == nullptr ? nullptr : inputs[ch];
        if (in == nullptr)
            std::fill (outputs[ch], outputs[ch] + frames, 0.0f);
        else if (in != outputs[ch])
            std::copy (in, in + frames, outputs[ch]);
    }
    return true;
}

// `numChannels` buffers played in place: the amps on the first two that have
// an input of their own, the room in stereo when there are two of each, and
// channels beyond the inputs silent.
inline void playInPlace (Engine& engine, float* const* channels, int numChannels, int numInputs, int numSamples,
                         const EngineControls& controls)
{
    const int ampChannels = std::min ({ numChannels, numInputs, 2 });
    for (int ch = std::max (ampChannels, 0); ch < numChannels; ++ch)
        std::fill (channels[ch], channels[ch] + numSamples, 0.0f);
    if (numChannels < 1)
    {
        engine.process (nullptr, nullptr, 0, 0, controls);
        return;
    }
    const bool stereo = numChannels > 1 && numInputs > 1;
    engine.process (channels[0], stereo ? channels[1] : nullptr, ampChannels, numSamples, controls);
}
} // namespace
