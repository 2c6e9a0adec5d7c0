#pragma once

#include "dsp/Lanes.h"
#include "core/Parameters.h"

#include <cmath>
#include <math.h>

namespace
{
// The five tone knobs in their own units, read once per block.
struct KnobSnapshot
{
    float drive = 0.0f;
    float body = 0.0f;
    float voice = 0.0f;
    float response = 0.0f;
    float level = 0.0f;
};

// What the amp channel actually works with; glided per sample as a whole.
struct VoiceSettings
{
    float driveGain = 0.0f;
    float driveTrim = 0.0f;
    float bodyShelf = 0.0f;
    float voiceBlend = 0.0f;
    float bloomDepth = 0.0f;
    float outputGain = 0.0f;
};

// A knob held to its parameter's range; NaN passes, as the clamp leaves it.
inline float inRange (float value, const ParameterInfo& info)
{
    return clampLanes (value, info.start, info.end);
}

inline VoiceSettings computeVoiceSettings (const KnobSnapshot& knobs)
{
    VoiceSettings settings;
    const float d = inRange (knobs.drive, params::drive) * 0.01f;
    // +5 dB at Drive 0 up to +29 dB at Drive 100, linear in decibels.
    settings.driveGain = ::powf (10.0f, ((d * 24.0f) + 5.0f) * 0.05f);
    settings.driveTrim = 1.0f - d * 0.48f;
    settings.bodyShelf = (inRange (knobs.body, params::body) - 50.0f) * 0.009f;
    settings.voiceBlend = (inRange (knobs.voice, params::voice) - 47.0f) * 0.01f;
    settings.bloomDepth = inRange (knobs.response, params::response) * 0.01f;
    settings.outputGain = ::powf (10.0f, inRange (knobs.level, params::level) * 0.05f);
    return settings;
}
} // namespace
