#pragma once

#include "dsp/Lanes.h"

// The memoryless parts of the voice, each written once for a plain float and
// for four samples side by side.
namespace
{
// Voicing constants of the per-sample path, named where a number means
// something of its own; the rest are mix weights that sit beside their use.
namespace voicing
{
constexpr float inputLimit = 8.0f;         // the guard's hard limit, far above any DI signal
constexpr float envelopeFloor = 0.003f;    // keeps the detector's ratios finite in silence
constexpr float signalThreshold = 0.0014f; // below this average level the bloom rests
constexpr float signalSlope = 190.0f;      // how quickly it wakes above it
constexpr float shaperBias = 0.31f;        // the drive curve's asymmetry
constexpr float secondStageBias = 0.11f;
constexpr float outputHeadroom = 1.2f; // the output saturator's knee, and its make-up
} // namespace voicing

// Odd soft clipper: slope 1 at 0, exactly ±1 with zero slope at ±3, flat beyond.
template <typename V>
constexpr V saturate (V x)
{
    const V c = clampLanes (x, -3.0f, 3.0f);
    return ((c * c + 27.0f) * c) / ((c * 9.0f) * c + 27.0f);
}

// The biased curves' values at 0, subtracted so that silence stays exactly 0.
namespace voicing
{
constexpr float saturatedShaperBias = saturate (shaperBias);
constexpr float saturatedSecondStageBias = saturate (secondStageBias);
} // namespace voicing

// Asymmetric drive curve: a biased and an unbiased clipper mixed.
template <typename V>
V driveShaper (V x)
{
    const V a = saturate (x);
    const V b = saturate (x + voicing::shaperBias);
    return (b - voicing::saturatedShaperBias) * 0.49f + a * 0.51f;
}

namespace voicestages
{
// Infinities and NaN become silence; anything else is held to ±8.
template <typename V>
V guardInput (V x)
{
    return clampLanes (select (infOrNaN (x), splat<V> (0.0f), x), -voicing::inputLimit, voicing::inputLimit);
}

// How far the fast envelope stands above its average: high on a pick attack.
template <typename V>
V transient (V fast, V average)
{
    return clampLanes ((fast - average) / (average + voicing::envelopeFloor), 0.0f, 1.0f);
}

// How far a note has decayed from its held peak.
template <typename V>
V decay (V fast, V peak)
{
    return clampLanes (((peak - fast) * 1.5f) / (peak + voicing::envelopeFloor), 0.0f, 1.0f);
}

template <typename V>
V signalPresent (V average)
{
    return clampLanes ((average - voicing::signalThreshold) * voicing::signalSlope, 0.0f, 1.0f);
}

// A ringing, decaying note blooms; an attack or silence does not.
template <typename V>
V bloomTarget (V transientAmount, V decayAmount, V present)
{
    return ((1.0f - transientAmount) * present) * (decayAmount * 0.68f + 0.32f);
}

// Heavy playing into a high drive sags the supply.
template <typename V>
V sagTarget (V fast, V driveGain)
{
    return clampLanes ((fast * 0.64f) * driveGain, 0.0f, 1.0f);
}

// Drive lifted by the bloom (ducked on attacks) and lowered by the sag.
template <typename V>
V applyDrive (V mid, V transientAmount, V bloom, V bloomDepth, V driveGain, V sag)
{
    const V bloomLift = ((1.0f - transientAmount * 0.65f) * (bloom * bloomDepth)) * 1.03f + 1.0f;
    return (bloomLift * (mid * driveGain)) / (sag * 0.19f + 1.0f);
}

// The shaper at the sample and half-way to the previous one (which tames the
// aliasing of the hard asymmetric curve), mixed with the previous sample's.
template <typename V>
V shapedMix (V halfWay, V previousAtSample, V atSample)
{
    return (halfWay * 0.58f + previousAtSample * 0.21f) + atSample * 0.21f;
}

// A second, biased saturation mixed in with its own input.
template <typename V>
V secondStage (V centred)
{
    return (saturate (centred * 1.06f + voicing::secondStageBias) - voicing::saturatedSecondStageBias) * 0.78f
           + centred * 0.22f;
}

// Voice blends in the presence peak of the cabinet's output.
template <typename V>
V blendPresence (V cab, V presence, V voiceBlend)
{
    return (presence - cab) * (voiceBlend * 0.75f) + cab;
}

template <typename V>
V outputStage (V voiced, V driveTrim, V outputGain)
{
    return (saturate (((voiced * 0.72f) * driveTrim) * voicing::outputHeadroom) / voicing::outputHeadroom) * outputGain;
}
} // namespace voicestages

} // namespace
