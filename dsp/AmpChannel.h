#pragma once

#include "dsp/Filters.h"
#include "dsp/Lanes.h"
#include "dsp/VoiceSettings.h"

#include <cstring>
#include <algorithm>
#include <initializer_list>

namespace
{
// Voicing constants of the per-sample path, named where a number means
// something of its own; the rest are mix weights that sit beside their use.
namespace voicing
{
constexpr float inputLimit = 8.0f;           // the guard's hard limit, far above any DI signal
constexpr float envelopeFloor = 0.003f;      // keeps the detector's ratios finite in silence
constexpr float signalThreshold = 0.0014f;   // below this average level the bloom rests
constexpr float signalSlope = 190.0f;        // how quickly it wakes above it
constexpr float shaperBias = 0.31f;          // the drive curve's asymmetry
constexpr float saturatedShaperBias = 0.301447f;  // saturate (0.31) in single precision: 0 maps to 0
constexpr float secondStageBias = 0.11f;
constexpr float saturatedSecondStageBias = 0.10960722f; // saturate (0.11): silence stays exactly 0
constexpr float outputHeadroom = 1.2f;       // the output saturator's knee, and its make-up
} // namespace voicing

// Odd soft clipper: slope 1 at 0, exactly ±1 with zero slope at ±3, flat beyond.
template <typename V>
V saturate (V x)
{
    const V c = clampLanes (x, -3.0f, 3.0f);
    return ((c * c + 27.0f) * c) / ((c * 9.0f) * c + 27.0f);
}

// Asymmetric drive curve: a biased and an unbiased clipper mixed.
template <typename V>
V driveShaper (V x)
{
    const V a = saturate (x);
    const V b = saturate (x + voicing::shaperBias);
    return (b - voicing::saturatedShaperBias) * 0.49f + a * 0.51f;
}

// One step of a follower: `state` covers `coeff` of the way to `target`.
inline void follow (float& state, float target, float coeff)
{
    state = (target - state) * coeff + state;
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

// One sample position per lane: a plain float, or four consecutive samples.
template <typename V>
V loadLanes (const float* p);

template <>
inline float loadLanes<float> (const float* p)
{
    return *p;
}

template <>
inline Float4 loadLanes<Float4> (const float* p)
{
    Float4 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

inline void storeLanes (float* p, float v)
{
    *p = v;
}

inline void storeLanes (float* p, Float4 v)
{
    std::memcpy (p, &v, sizeof v);
}

// Runs f (i, lanes) for the samples from 0 to n - 1: four at a time in vector
// lanes, the last few one by one. f is written once, for either lane type.
template <typename F>
void forEachLanes (int n, F&& f)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        f (i, Float4 {});
    for (; i < n; ++i)
        f (i, 0.0f);
}

// The memoryless parts of the voice, for one sample per lane.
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
    return (saturate (((voiced * 0.72f) * driveTrim) * voicing::outputHeadroom) / voicing::outputHeadroom)
           * outputGain;
}
} // namespace voicestages

// Up to four sections of a cascade run side by side in vector lanes, lane k
// working on sample t - k at step t: each section still sees its samples in
// order and does exactly its own arithmetic, but four run per step. A run
// starts with its first sample and ends with its last, so nothing is delayed.
struct SectionPipeline
{
    // The sections in cascade order; their state is read now and written
    // back by storeState.
    explicit SectionPipeline (std::initializer_list<Biquad*> cascade)
    {
        for (auto* section : cascade)
        {
            const int k = count++;
            sections[k] = section;
            lanes.b0[k] = section->b0;
            lanes.b1[k] = section->b1;
            lanes.b2[k] = section->b2;
            lanes.a1[k] = section->a1;
            lanes.a2[k] = section->a2;
            lanes.z1[k] = section->z1;
            lanes.z2[k] = section->z2;
        }
    }

    void storeState() const
    {
        for (int k = 0; k < count; ++k)
        {
            sections[k]->z1 = lanes.z1[k];
            sections[k]->z2 = lanes.z2[k];
        }
    }

    // Samples 0 to n - 1 of `input` through the cascade; out[k] receives
    // section k's output for each bit k set in Outputs.
    template <unsigned Outputs>
    void run (const float* input, int n, float* const (&out)[4])
    {
        Float4 previous = splat<Float4> (0.0f);
        const int rampUp = std::min (3, n + 3), steady = std::max (3, n);
        int t = 0;
        for (; t < rampUp; ++t)
            previous = partialStep<Outputs> (input, n, t, previous, out);
        for (; t < n; ++t)
        {
            previous = lanes.process (shiftIn (previous, input[t]));
            for (int k = 0; k < 4; ++k)
                if ((Outputs >> k) & 1u)
                    out[k][t - k] = previous[k];
        }
        for (t = steady; t < n + 3; ++t)
            previous = partialStep<Outputs> (input, n, t, previous, out);
    }

private:
    BasicBiquad<Float4> lanes; // spare lanes are identity sections
    Biquad* sections[4] {};
    int count = 0;

    // A step at either end of a run: lanes without a sample keep their state.
    template <unsigned Outputs>
    Float4 partialStep (const float* input, int n, int t, Float4 previous, float* const (&out)[4])
    {
        const Int4 lane { 0, 1, 2, 3 };
        const Int4 active = (t - lane >= 0) & (t - lane < n);
        const Float4 z1 = lanes.z1, z2 = lanes.z2;
        const Float4 y = lanes.process (shiftIn (previous, t < n ? input[t] : 0.0f));
        lanes.z1 = select (active, lanes.z1, z1);
        lanes.z2 = select (active, lanes.z2, z2);
        for (int k = 0; k < 4; ++k)
            if (((Outputs >> k) & 1u) && t - k >= 0 && t - k < n)
                out[k][t - k] = y[k];
        return y;
    }
};

// The voice of one channel. A block runs in chunks, and each chunk stage by
// stage: the recursive parts (filters, envelopes, glides) sample by sample
// with their state in registers, the memoryless parts four samples at a time
// in vector lanes. The chain has no feedback between its stages, so this is
// the same arithmetic, operation for operation, as one sample at a time.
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
        processBlock (&x, 1);
        return x;
    }

    // A block in place, in chunks.
    void processBlock (float* samples, int numSamples)
    {
        for (int done = 0; done < numSamples; done += Chunk::capacity)
            processChunk (samples + done, std::min (Chunk::capacity, numSamples - done));
    }

private:
    // A chunk's signal between stages, and the values each sample uses.
    struct Chunk
    {
        static constexpr int capacity = 64;

        // The settings after each sample's glide step.
        float driveGain[capacity], driveTrim[capacity], bodyShelf[capacity];
        float voiceBlend[capacity], bloomDepth[capacity], outputGain[capacity];

        float limited[capacity], mid[capacity];
        float fast[capacity], average[capacity], peak[capacity];
        float transient[capacity], bloomTarget[capacity], sagTarget[capacity];
        float bloom[capacity], sag[capacity];
        // Slot 0 holds the previous chunk's last value, sample i is at i + 1.
        float driven[capacity + 1], atSample[capacity + 1];
        float shaped[capacity], secondStage[capacity];
        float cab[capacity], presence[capacity];
    };

    // The stages in the order sound goes through them.
    void processChunk (float* io, int n)
    {
        Chunk c;
        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            storeLanes (c.limited + i, voicestages::guardInput (loadLanes<V> (io + i)));
        });
        glideSettings (c, n);
        lowCutBodyAndMid (c, n);
        detectDynamics (c, n);
        driveAndShape (c, n);
        dcBlockAndSecondStage (c, n);
        cabinetAndPresence (c, n);
        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            const V voiced = voicestages::blendPresence (loadLanes<V> (c.cab + i), loadLanes<V> (c.presence + i),
                                                         loadLanes<V> (c.voiceBlend + i));
            storeLanes (io + i, voicestages::outputStage (voiced, loadLanes<V> (c.driveTrim + i),
                                                          loadLanes<V> (c.outputGain + i)));
        });
    }

    static void glide (VoiceSettings& current, const VoiceSettings& target, float coeff)
    {
        follow (current.driveGain, target.driveGain, coeff);
        follow (current.driveTrim, target.driveTrim, coeff);
        follow (current.bodyShelf, target.bodyShelf, coeff);
        follow (current.voiceBlend, target.voiceBlend, coeff);
        follow (current.bloomDepth, target.bloomDepth, coeff);
        follow (current.outputGain, target.outputGain, coeff);
    }

    static void storeSettings (Chunk& c, int i, const VoiceSettings& s)
    {
        c.driveGain[i] = s.driveGain;
        c.driveTrim[i] = s.driveTrim;
        c.bodyShelf[i] = s.bodyShelf;
        c.voiceBlend[i] = s.voiceBlend;
        c.bloomDepth[i] = s.bloomDepth;
        c.outputGain[i] = s.outputGain;
    }

    void glideSettings (Chunk& c, int n)
    {
        auto settings = currentSettings;
        // Once a glide step leaves every setting where it was, so does every
        // later one: the usual case, with the knobs at rest.
        auto next = settings;
        glide (next, targetSettings, smoothingCoeff);
        const bool resting = std::memcmp (&next, &settings, sizeof settings) == 0;
        for (int i = 0; i < n; ++i)
        {
            if (! resting)
                glide (settings, targetSettings, smoothingCoeff);
            storeSettings (c, i, settings);
        }
        currentSettings = settings;
    }

    void lowCutBodyAndMid (Chunk& c, int n)
    {
        auto low = lowCut, body = bodyFilter;
        auto midEmphasis = midFilter;
        for (int i = 0; i < n; ++i)
        {
            const float limited = c.limited[i];
            const float lowCutSignal = limited - low.process (limited);
            const float withBody = body.process (lowCutSignal) * c.bodyShelf[i] + lowCutSignal;
            c.mid[i] = midEmphasis.process (withBody);
        }
        lowCut = low;
        bodyFilter = body;
        midFilter = midEmphasis;
    }

    // A pick attack holds the bloom back, a ringing note lets it rise, and
    // heavy playing sags the drive.
    void detectDynamics (Chunk& c, int n)
    {
        float fast = fastEnvelope, average = averageEnvelope, peak = peakEnvelope;
        for (int i = 0; i < n; ++i)
        {
            const float level = magnitude (c.mid[i]);
            follow (fast, level, level > fast ? attackCoeff : releaseCoeff);
            follow (average, fast, averageCoeff);
            follow (peak, fast, fast > peak ? attackCoeff : peakReleaseCoeff);
            c.fast[i] = fast;
            c.average[i] = average;
            c.peak[i] = peak;
        }
        fastEnvelope = fast;
        averageEnvelope = average;
        peakEnvelope = peak;

        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            const V f = loadLanes<V> (c.fast + i), a = loadLanes<V> (c.average + i);
            const V transient = voicestages::transient (f, a);
            const V decay = voicestages::decay (f, loadLanes<V> (c.peak + i));
            storeLanes (c.transient + i, transient);
            storeLanes (c.bloomTarget + i, voicestages::bloomTarget (transient, decay, voicestages::signalPresent (a)));
            storeLanes (c.sagTarget + i, voicestages::sagTarget (f, loadLanes<V> (c.driveGain + i)));
        });

        float bloom = bloomEnvelope, sag = sagEnvelope;
        for (int i = 0; i < n; ++i)
        {
            const float target = c.bloomTarget[i];
            follow (bloom, target, target > bloom ? bloomRiseCoeff : bloomFallCoeff);
            follow (sag, c.sagTarget[i], sagCoeff);
            c.bloom[i] = bloom;
            c.sag[i] = sag;
        }
        bloomEnvelope = bloom;
        sagEnvelope = sag;
    }

    // Drive gain, then the drive shaper at the sample and half-way to the
    // previous one.
    void driveAndShape (Chunk& c, int n)
    {
        c.driven[0] = lastDriveInput;
        c.atSample[0] = lastShaped;
        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            const V driven = voicestages::applyDrive (loadLanes<V> (c.mid + i), loadLanes<V> (c.transient + i),
                                                      loadLanes<V> (c.bloom + i), loadLanes<V> (c.bloomDepth + i),
                                                      loadLanes<V> (c.driveGain + i), loadLanes<V> (c.sag + i));
            storeLanes (c.driven + i + 1, driven);
            const V atSample = driveShaper (driven);
            storeLanes (c.atSample + i + 1, atSample);
            // Each sample's predecessor, the first one's from before the chunk.
            const V halfWay = driveShaper ((driven + loadLanes<V> (c.driven + i)) * 0.5f);
            storeLanes (c.shaped + i, voicestages::shapedMix (halfWay, loadLanes<V> (c.atSample + i), atSample));
        });
        lastDriveInput = c.driven[n];
        lastShaped = c.atSample[n];
    }

    // The DC the asymmetric curve leaves is removed before the second stage.
    void dcBlockAndSecondStage (Chunk& c, int n)
    {
        auto dc = dcBlock;
        for (int i = 0; i < n; ++i)
            c.secondStage[i] = c.shaped[i] - dc.process (c.shaped[i]);
        dcBlock = dc;
        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            storeLanes (c.secondStage + i, voicestages::secondStage (loadLanes<V> (c.secondStage + i)));
        });
    }

    // The cabinet's first four sections, then its last two with the presence
    // peak, each group as one pipeline.
    void cabinetAndPresence (Chunk& c, int n)
    {
        auto* cab = cabinet.sections;
        SectionPipeline first ({ &cab[0], &cab[1], &cab[2], &cab[3] });
        first.run<0b1000> (c.secondStage, n, { nullptr, nullptr, nullptr, c.cab });
        first.storeState();

        SectionPipeline second ({ &cab[4], &cab[5], &presenceFilter });
        second.run<0b0110> (c.cab, n, { nullptr, c.cab, c.presence, nullptr });
        second.storeState();
    }
};
} // namespace
