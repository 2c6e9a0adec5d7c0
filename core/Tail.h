#pragma once

#include <cmath>

// How long the room rings on after the input stops. Hosts that can ask the
// plug-in (VST3) get it from the processor; tools that drive a format which
// cannot carry it (LV2) read it here.
inline constexpr double tailLengthSeconds = 0.16;

// The tail in whole frames at a sample rate, rounded up.
inline long long tailFrames (double sampleRate)
{
    return (long long) std::ceil (tailLengthSeconds * sampleRate);
}
