#pragma once

#include "dsp/Filters.h"
#include "dsp/Lanes.h"
#include "dsp/SectionPipeline.h"
#include "dsp/VoiceSettings.h"
#include "dsp/VoiceStages.h"

#include <algorithm>
#include <cstring>

namespace
{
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
        guardInput (c, io, n);
        glideSettings (c, n);
        lowCutBodyAndMid (c, n);
        detectDynamics (c, n);
        driveAndShape (c, n);
        dcBlockAndSecondStage (c, n);
        cabinetAndPresence (c, n);
        voiceAndOutput (c, io, n);
    }

    static void guardInput (Chunk& c, const float* in, int n)
    {
        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            storeLanes (c.limited + i, voicestages::guardInput (loadLanes<V> (in + i)));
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
        first.run (c.secondStage, n, nullptr, nullptr, nullptr, c.cab);
        first.storeState();

        SectionPipeline second ({ &cab[4], &cab[5], &presenceFilter });
        second.run (c.cab, n, nullptr, c.cab, c.presence);
        second.storeState();
    }

    // Voice blends in the presence peak, then the output saturates and sets the level.
    static void voiceAndOutput (const Chunk& c, float* out, int n)
    {
        forEachLanes (n, [&] (int i, auto lanes) {
            using V = decltype (lanes);
            const V voiced = voicestages::blendPresence (loadLanes<V> (c.cab + i), loadLanes<V> (c.presence + i),
                                                         loadLanes<V> (c.voiceBlend + i));
            storeLanes (out + i, voicestages::outputStage (voiced, loadLanes<V> (c.driveTrim + i),
                                                           loadLanes<V> (c.outputGain + i)));
        });
    }
};
} // namespace
