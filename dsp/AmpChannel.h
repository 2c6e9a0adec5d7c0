#pragma once

#include "dsp/Filters.h"
#include "dsp/Lanes.h"
#include "dsp/VoiceSettings.h"

#include <cstdint>
#include <cstring>

namespace
{
// Odd soft clipper: slope 1 at 0, exactly ±1 with zero slope at ±3, flat beyond.
template <typename V>
V saturate (V x)
{
    const V c = clampLanes (x, -3.0f, 3.0f);
    return ((c * c + 27.0f) * c) / ((c * 9.0f) * c + 27.0f);
}

// Asymmetric drive curve; 0.301447 is saturate (0.31) in single precision, so 0 maps to 0.
template <typename V>
V driveShaper (V x)
{
    const V a = saturate (x);
    const V b = saturate (x + 0.31f);
    return (b - 0.301447f) * 0.49f + a * 0.51f;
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

    // One sample through the voice.
    float processSample (float x);

    // A block in place: the voice's state lives in registers for the whole block.
    void processBlock (float* samples, int numSamples);

    // Two independent channels side by side in vector lanes; the same result
    // as processBlock on each.
    static void processStereoBlock (AmpChannel& left, AmpChannel& right, float* leftSamples, float* rightSamples,
                                    int numSamples);
};

// The per-sample voice over V lanes, each lane one channel's state and
// coefficients copied into locals, so that stores to the output buffer cannot
// force them to be reloaded.
template <typename V>
struct VoiceLanes
{
    static constexpr int numLanes = sizeof (V) / sizeof (float);
    static constexpr int numSections = 8; // mid, six cabinet sections, presence

    V lowCut, bodyLow, dcLow;
    V lowCutCoeff, bodyCoeff, dcCoeff;
    V b0[numSections], b1[numSections], b2[numSections], a1[numSections], a2[numSections];
    V z1[numSections], z2[numSections];
    V lastDriveInput, lastShaped, fast, average, peak, bloom, sag;
    V attack, release, averageCoeff, bloomRise, bloomFall, peakRelease, sagCoeff, smoothing;
    V target[6], current[6];

    static void setLane (float& v, int, float x) { v = x; }
    static void setLane (Float4& v, int i, float x) { v[i] = x; }
    static float getLane (float v, int) { return v; }
    static float getLane (Float4 v, int i) { return v[i]; }

    static const Biquad& section (const AmpChannel& ch, int i)
    {
        return i == 0 ? ch.midFilter : (i == numSections - 1 ? ch.presenceFilter : ch.cabinet.sections[i - 1]);
    }

    static Biquad& section (AmpChannel& ch, int i)
    {
        return i == 0 ? ch.midFilter : (i == numSections - 1 ? ch.presenceFilter : ch.cabinet.sections[i - 1]);
    }

    // Lane i takes channel i modulo the count, so spare lanes repeat real ones.
    void load (AmpChannel* const* channels, int count)
    {
        for (int l = 0; l < numLanes; ++l)
        {
            const AmpChannel& ch = *channels[l % count];
            setLane (lowCut, l, ch.lowCut.state);
            setLane (bodyLow, l, ch.bodyFilter.state);
            setLane (dcLow, l, ch.dcBlock.state);
            setLane (lowCutCoeff, l, ch.lowCut.coeff);
            setLane (bodyCoeff, l, ch.bodyFilter.coeff);
            setLane (dcCoeff, l, ch.dcBlock.coeff);
            for (int i = 0; i < numSections; ++i)
            {
                const auto& s = section (ch, i);
                setLane (b0[i], l, s.b0);
                setLane (b1[i], l, s.b1);
                setLane (b2[i], l, s.b2);
                setLane (a1[i], l, s.a1);
                setLane (a2[i], l, s.a2);
                setLane (z1[i], l, s.z1);
                setLane (z2[i], l, s.z2);
            }
            setLane (lastDriveInput, l, ch.lastDriveInput);
            setLane (lastShaped, l, ch.lastShaped);
            setLane (fast, l, ch.fastEnvelope);
            setLane (average, l, ch.averageEnvelope);
            setLane (peak, l, ch.peakEnvelope);
            setLane (bloom, l, ch.bloomEnvelope);
            setLane (sag, l, ch.sagEnvelope);
            setLane (attack, l, ch.attackCoeff);
            setLane (release, l, ch.releaseCoeff);
            setLane (averageCoeff, l, ch.averageCoeff);
            setLane (bloomRise, l, ch.bloomRiseCoeff);
            setLane (bloomFall, l, ch.bloomFallCoeff);
            setLane (peakRelease, l, ch.peakReleaseCoeff);
            setLane (sagCoeff, l, ch.sagCoeff);
            setLane (smoothing, l, ch.smoothingCoeff);
            const float* t = &ch.targetSettings.driveGain;
            const float* c = &ch.currentSettings.driveGain;
            for (int k = 0; k < 6; ++k)
            {
                setLane (target[k], l, t[k]);
                setLane (current[k], l, c[k]);
            }
        }
    }

    // Only the state moves; coefficients and targets are left as they were.
    void store (AmpChannel* const* channels, int count)
    {
        for (int l = 0; l < count; ++l)
        {
            AmpChannel& ch = *channels[l];
            ch.lowCut.state = getLane (lowCut, l);
            ch.bodyFilter.state = getLane (bodyLow, l);
            ch.dcBlock.state = getLane (dcLow, l);
            for (int i = 0; i < numSections; ++i)
            {
                auto& s = section (ch, i);
                s.z1 = getLane (z1[i], l);
                s.z2 = getLane (z2[i], l);
            }
            ch.lastDriveInput = getLane (lastDriveInput, l);
            ch.lastShaped = getLane (lastShaped, l);
            ch.fastEnvelope = getLane (fast, l);
            ch.averageEnvelope = getLane (average, l);
            ch.peakEnvelope = getLane (peak, l);
            ch.bloomEnvelope = getLane (bloom, l);
            ch.sagEnvelope = getLane (sag, l);
            float* c = &ch.currentSettings.driveGain;
            for (int k = 0; k < 6; ++k)
                c[k] = getLane (current[k], l);
        }
    }

    V biquad (int i, V x)
    {
        const V y = x * b0[i] + z1[i];
        z1[i] = (x * b1[i] - y * a1[i]) + z2[i];
        z2[i] = x * b2[i] - y * a2[i];
        return y;
    }

    V step (V x)
    {
        const V zero = splat<V> (0.0f);
        x = select (infOrNaN (x), zero, x);
        const V d = clampLanes (x, -8.0f, 8.0f);

        for (int k = 0; k < 6; ++k)
            current[k] = (target[k] - current[k]) * smoothing + current[k];
        const V driveGain = current[0], driveTrim = current[1], bodyShelf = current[2];
        const V voiceBlend = current[3], bloomDepth = current[4], outputGain = current[5];

        lowCut = (d - lowCut) * lowCutCoeff + lowCut;
        const V h = d - lowCut;
        bodyLow = (h - bodyLow) * bodyCoeff + bodyLow;
        const V y = bodyLow * bodyShelf + h;
        const V m = biquad (0, y);

        // Dynamics: a pick attack holds the bloom back, a ringing note lets it rise.
        const V a = magnitude (m);
        fast = (a - fast) * select (a > fast, attack, release) + fast;
        average = (fast - average) * averageCoeff + average;
        peak = (fast - peak) * select (fast > peak, attack, peakRelease) + peak;
        const V transient = clampLanes ((fast - average) / (average + 0.003f), 0.0f, 1.0f);
        const V decay = clampLanes (((peak - fast) * 1.5f) / (peak + 0.003f), 0.0f, 1.0f);
        const V signalPresent = clampLanes ((average - 0.0014f) * 190.0f, 0.0f, 1.0f);
        const V bloomTarget = ((1.0f - transient) * signalPresent) * (decay * 0.68f + 0.32f);
        bloom = (bloomTarget - bloom) * select (bloomTarget > bloom, bloomRise, bloomFall) + bloom;
        sag = (clampLanes ((fast * 0.64f) * driveGain, 0.0f, 1.0f) - sag) * sagCoeff + sag;

        const V v = ((((1.0f - transient * 0.65f) * (bloom * bloomDepth)) * 1.03f + 1.0f) * (m * driveGain))
                    / (sag * 0.19f + 1.0f);

        // The shaper is also evaluated half-way to the previous input, which
        // tames the aliasing of the hard asymmetric curve.
        const V s = driveShaper (v);
        const V sm = driveShaper ((v + lastDriveInput) * 0.5f);
        const V z = (sm * 0.58f + lastShaped * 0.21f) + s * 0.21f;
        lastShaped = s;
        lastDriveInput = v;

        dcLow = (z - dcLow) * dcCoeff + dcLow;
        const V w = z - dcLow;
        // 0.10960722 is saturate (0.11) in single precision, so silence stays exactly 0.
        const V u = (saturate (w * 1.06f + 0.11f) - 0.10960722f) * 0.78f + w * 0.22f;

        V c = u;
        for (int i = 1; i < numSections - 1; ++i)
            c = biquad (i, c);
        const V p = biquad (numSections - 1, c);
        const V q = (p - c) * (voiceBlend * 0.75f) + c;

        return (saturate (((q * 0.72f) * driveTrim) * 1.2f) / 1.2f) * outputGain;
    }
};

inline float AmpChannel::processSample (float x)
{
    AmpChannel* self[] = { this };
    VoiceLanes<float> voice;
    voice.load (self, 1);
    const float y = voice.step (x);
    voice.store (self, 1);
    return y;
}

inline void AmpChannel::processBlock (float* samples, int numSamples)
{
    AmpChannel* self[] = { this };
    VoiceLanes<float> voice;
    voice.load (self, 1);
    for (int i = 0; i < numSamples; ++i)
        samples[i] = voice.step (samples[i]);
    voice.store (self, 1);
}

inline void AmpChannel::processStereoBlock (AmpChannel& left, AmpChannel& right, float* leftSamples,
                                            float* rightSamples, int numSamples)
{
    AmpChannel* channels[] = { &left, &right };
    VoiceLanes<Float4> voice;
    voice.load (channels, 2);
    for (int i = 0; i < numSamples; ++i)
    {
        const Float4 y = voice.step (Float4 { leftSamples[i], rightSamples[i], leftSamples[i], rightSamples[i] });
        leftSamples[i] = y[0];
        rightSamples[i] = y[1];
    }
    voice.store (channels, 2);
}
} // namespace
