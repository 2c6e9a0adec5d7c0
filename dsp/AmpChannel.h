#pragma once

#include "dsp/Filters.h"
#include "dsp/VoiceSettings.h"

#include <cstdint>
#include <cstring>

namespace
{
// Odd soft clipper: slope 1 at 0, exactly ±1 with zero slope at ±3, flat beyond.
inline float saturate (float x)
{
    const float c = clampTo (x, -3.0f, 3.0f);
    return ((c * c + 27.0f) * c) / ((c * 9.0f) * c + 27.0f);
}

// Asymmetric drive curve; 0.301447 is saturate (0.31) in single precision, so 0 maps to 0.
inline float driveShaper (float x)
{
    const float a = saturate (x);
    const float b = saturate (x + 0.31f);
    return (b - 0.301447f) * 0.49f + a * 0.51f;
}

inline bool isInfOrNaN (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

struct CabinetFilter
{
    Biquad sections[6];

    void prepare (float fs)
    {
        sections[0].designHighPass (twoPi * 73.0f, 1.44f, fs);
        sections[1].designPeak (twoPi * 146.0f, 1.84f, 3.2f * 0.025f, fs);
        sections[2].designPeak (twoPi * 1460.0f, 2.08f, 2.1f * 0.025f, fs);
        sections[3].designPeak (twoPi * 3280.0f, 2.76f, -4.6f * 0.025f, fs);
        sections[4].designLowPass (twoPi * 4370.0f, 1.48f, fs);
        sections[5].designLowPass (twoPi * 5200.0f, 1.32f, fs);
    }

    float process (float x)
    {
        for (auto& section : sections)
            x = section.process (x);
        return x;
    }
};

struct AmpChannel
{
    OnePole lowCut;
    OnePole bodyFilter;
    OnePole dcBlock;
    Biquad presenceFilter;
    Biquad midFilter;
    CabinetFilter cabinet;
    float lastDriveInput = 0.0f;
    float lastShaped = 0.0f;
    float fastEnvelope = 0.0f;
    float averageEnvelope = 0.0f;
    float peakEnvelope = 0.0f;
    float bloomEnvelope = 0.0f;
    float sagEnvelope = 0.0f;
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    float averageCoeff = 0.0f;
    float bloomRiseCoeff = 0.0f;
    float bloomFallCoeff = 0.0f;
    float peakReleaseCoeff = 0.0f;
    float sagCoeff = 0.0f;
    float smoothingCoeff = 0.0f;
    VoiceSettings targetSettings;
    VoiceSettings currentSettings;

    void prepare (double sampleRate, const KnobSnapshot& knobs)
    {
        // Below 22050 Hz the cabinet's 5200 Hz low-pass would reach Nyquist;
        // a NaN rate fails the comparison and lands on the floor as well.
        const float fs = (float) (sampleRate > 22050.0 ? sampleRate : 22050.0);

        lowCut.design (twoPi * 33.0f, fs);
        bodyFilter.design (twoPi * 255.0f, fs);
        dcBlock.design (twoPi * 27.0f, fs);
        cabinet.prepare (fs);
        presenceFilter.designPeak (twoPi * 1710.0f, 1.76f, 7.0f * 0.025f, fs);
        midFilter.designPeak (twoPi * 960.0f, 1.58f, 1.25f * 0.025f, fs);

        attackCoeff = timeCoeff (1.4f, fs);
        releaseCoeff = timeCoeff (28.0f, fs);
        averageCoeff = timeCoeff (61.0f, fs);
        bloomRiseCoeff = timeCoeff (78.0f, fs);
        bloomFallCoeff = timeCoeff (18.0f, fs);
        peakReleaseCoeff = timeCoeff (280.0f, fs);
        sagCoeff = timeCoeff (41.0f, fs);
        smoothingCoeff = timeCoeff (17.0f, fs);

        lastDriveInput = lastShaped = 0.0f;
        fastEnvelope = averageEnvelope = peakEnvelope = 0.0f;
        bloomEnvelope = sagEnvelope = 0.0f;

        const auto settings = computeVoiceSettings (knobs);
        currentSettings = settings;
        targetSettings = settings;
    }

    float processSample (float x)
    {
        if (isInfOrNaN (x))
            x = 0.0f;
        const float d = clampTo (x, -8.0f, 8.0f);

        auto& cur = currentSettings;
        const auto& tgt = targetSettings;
        cur.driveGain = (tgt.driveGain - cur.driveGain) * smoothingCoeff + cur.driveGain;
        cur.driveTrim = (tgt.driveTrim - cur.driveTrim) * smoothingCoeff + cur.driveTrim;
        cur.bodyShelf = (tgt.bodyShelf - cur.bodyShelf) * smoothingCoeff + cur.bodyShelf;
        cur.voiceBlend = (tgt.voiceBlend - cur.voiceBlend) * smoothingCoeff + cur.voiceBlend;
        cur.bloomDepth = (tgt.bloomDepth - cur.bloomDepth) * smoothingCoeff + cur.bloomDepth;
        cur.outputGain = (tgt.outputGain - cur.outputGain) * smoothingCoeff + cur.outputGain;

        const float h = d - lowCut.process (d);
        const float y = bodyFilter.process (h) * cur.bodyShelf + h;
        const float m = midFilter.process (y);

        // Dynamics: a pick attack holds the bloom back, a ringing note lets it rise.
        const float a = std::fabs (m);
        fastEnvelope = (a - fastEnvelope) * (a > fastEnvelope ? attackCoeff : releaseCoeff) + fastEnvelope;
        averageEnvelope = (fastEnvelope - averageEnvelope) * averageCoeff + averageEnvelope;
        peakEnvelope = (fastEnvelope - peakEnvelope) * (fastEnvelope > peakEnvelope ? attackCoeff : peakReleaseCoeff)
                       + peakEnvelope;
        const float transient = clampTo ((fastEnvelope - averageEnvelope) / (averageEnvelope + 0.003f), 0.0f, 1.0f);
        const float decay = clampTo (((peakEnvelope - fastEnvelope) * 1.5f) / (peakEnvelope + 0.003f), 0.0f, 1.0f);
        const float signalPresent = clampTo ((averageEnvelope - 0.0014f) * 190.0f, 0.0f, 1.0f);
        const float bloomTarget = ((1.0f - transient) * signalPresent) * (decay * 0.68f + 0.32f);
        bloomEnvelope = (bloomTarget - bloomEnvelope) * (bloomTarget > bloomEnvelope ? bloomRiseCoeff : bloomFallCoeff)
                        + bloomEnvelope;
        sagEnvelope = (clampTo ((fastEnvelope * 0.64f) * cur.driveGain, 0.0f, 1.0f) - sagEnvelope) * sagCoeff
                      + sagEnvelope;

        const float v = ((((1.0f - transient * 0.65f) * (bloomEnvelope * cur.bloomDepth)) * 1.03f + 1.0f)
                         * (m * cur.driveGain))
                        / (sagEnvelope * 0.19f + 1.0f);

        // The shaper is also evaluated half-way to the previous input, which
        // tames the aliasing of the hard asymmetric curve.
        const float s = driveShaper (v);
        const float sm = driveShaper ((v + lastDriveInput) * 0.5f);
        const float z = (sm * 0.58f + lastShaped * 0.21f) + s * 0.21f;
        lastShaped = s;
        lastDriveInput = v;

        const float w = z - dcBlock.process (z);
        // 0.10960722 is saturate (0.11) in single precision, so silence stays exactly 0.
        const float u = (saturate (w * 1.06f + 0.11f) - 0.10960722f) * 0.78f + w * 0.22f;

        const float c = cabinet.process (u);
        const float p = presenceFilter.process (c);
        const float q = (p - c) * (cur.voiceBlend * 0.75f) + c;

        return (saturate (((q * 0.72f) * cur.driveTrim) * 1.2f) / 1.2f) * cur.outputGain;
    }
};
} // namespace
