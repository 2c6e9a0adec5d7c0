#pragma once

#include "dsp/Filters.h"
#include "dsp/Lanes.h"
#include "dsp/SectionPipeline.h"
#include "dsp/VoiceSettings.h"
#include "dsp/VoiceStages.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace
{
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

// The voice of one channel: its filters, envelopes and settings. VoiceKernel
// runs it, alone or beside the other channel.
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

    // A block of one channel in place, in chunks.
    void processBlock (float* samples, int numSamples);

    // Whether one glide serves both channels: the same settings now and to come.
    static bool glideAlike (const AmpChannel& a, const AmpChannel& b)
    {
        return std::memcmp (&a.currentSettings, &b.currentSettings, sizeof a.currentSettings) == 0
               && std::memcmp (&a.targetSettings, &b.targetSettings, sizeof a.targetSettings) == 0
               && std::memcmp (&a.smoothingCoeff, &b.smoothingCoeff, sizeof a.smoothingCoeff) == 0;
    }

    // Two channels that glide alike, in place: each in a lane of its own, so
    // the arithmetic of each is exactly that of processBlock.
    static void processStereoBlock (AmpChannel& left, AmpChannel& right, float* leftSamples, float* rightSamples,
                                    int numSamples);
};

// One step of a follower: `state` covers `coeff` of the way to `target`.
template <typename V>
inline void follow (V& state, V target, V coeff)
{
    state = (target - state) * coeff + state;
}

// The voice of one channel, or of two side by side, run a chunk at a time,
// stage by stage: the recursive parts (filters, envelopes) sample by sample
// with their state in registers, one lane per channel; the memoryless parts
// Width values at a time (four, or eight with AVX2). Two channels' chunks
// hold frames (left, right, left, right ...), so a frame is one load for a
// recursion. The chain has no feedback between its stages and the lanes never
// mix, so this is each channel's arithmetic, operation for operation, as one
// sample at a time.
template <int Channels, int Width>
struct VoiceKernel
{
    static_assert (Channels == 1 || Channels == 2, "one channel or a pair");
    // Per channel: a plain float, or one lane each.
    using V = std::conditional_t<Channels == 1, float, Float2>;

    AmpChannel* const (&amps)[(std::size_t) Channels];
    float* const (&io)[(std::size_t) Channels];

    // A chunk's signal between stages, and the settings each sample uses;
    // sample i of channel k is at i × Channels + k.
    struct Chunk
    {
        static constexpr int frames = 64;
        static constexpr std::size_t size = (std::size_t) (frames * Channels);
        static_assert (size % vectorLanes == 0);

        // The settings after each sample's glide step.
        float driveGain[size], driveTrim[size], bodyShelf[size];
        float voiceBlend[size], bloomDepth[size], outputGain[size];

        float limited[size], mid[size];
        float fast[size], average[size], peak[size];
        float transient[size], bloomTarget[size], sagTarget[size];
        float bloom[size], sag[size];
        // The first frame holds the previous chunk's last values, frame i is at i + 1.
        float driven[size + (std::size_t) Channels], atSample[size + (std::size_t) Channels];
        float shaped[size], secondStage[size];
        float cab[size], presence[size];
    };

    void processBlock (int numSamples)
    {
        for (int done = 0; done < numSamples; done += Chunk::frames)
            processChunk (done, std::min (Chunk::frames, numSamples - done));
    }

private:
    // The stages in the order sound goes through them.
    void processChunk (int offset, int n)
    {
        Chunk c;
        guardInput (c, offset, n);
        glideSettings (c, n);
        filterAndFollow (c, n);
        bloomAndSag (c, n);
        driveAndShape (c, n);
        dcBlockAndSecondStage (c, n);
        cabinetAndPresence (c, n);
        voiceAndOutput (c, offset, n);
    }

    // The channels' state and constants gathered into lanes, and the state
    // written back.
    template <typename ValueOf>
    V lanesOf (ValueOf&& valueOf) const
    {
        if constexpr (Channels == 1)
            return valueOf (*amps[0]);
        else
            return V { valueOf (*amps[0]), valueOf (*amps[1]) };
    }

    V gather (float AmpChannel::*field) const
    {
        return lanesOf ([field] (const AmpChannel& amp) { return amp.*field; });
    }

    void scatter (float AmpChannel::*field, V v) const
    {
        for (int k = 0; k < Channels; ++k)
            amps[k]->*field = lane (v, k);
    }

    BasicOnePole<V> gather (OnePole AmpChannel::*filter) const
    {
        BasicOnePole<V> f;
        f.coeff = lanesOf ([filter] (const AmpChannel& amp) { return (amp.*filter).coeff; });
        f.state = lanesOf ([filter] (const AmpChannel& amp) { return (amp.*filter).state; });
        return f;
    }

    void scatter (OnePole AmpChannel::*filter, const BasicOnePole<V>& f) const
    {
        for (int k = 0; k < Channels; ++k)
            (amps[k]->*filter).state = lane (f.state, k);
    }

    BasicBiquad<V> gather (Biquad AmpChannel::*filter) const
    {
        const auto field = [this, filter] (float Biquad::*coefficient) {
            return lanesOf ([filter, coefficient] (const AmpChannel& amp) { return (amp.*filter).*coefficient; });
        };
        BasicBiquad<V> f;
        f.b0 = field (&Biquad::b0);
        f.b1 = field (&Biquad::b1);
        f.b2 = field (&Biquad::b2);
        f.a1 = field (&Biquad::a1);
        f.a2 = field (&Biquad::a2);
        f.z1 = field (&Biquad::z1);
        f.z2 = field (&Biquad::z2);
        return f;
    }

    void scatter (Biquad AmpChannel::*filter, const BasicBiquad<V>& f) const
    {
        for (int k = 0; k < Channels; ++k)
        {
            (amps[k]->*filter).z1 = lane (f.z1, k);
            (amps[k]->*filter).z2 = lane (f.z2, k);
        }
    }

    void guardInput (Chunk& c, int offset, int n) const
    {
        const float* in = io[0] + offset;
        if constexpr (Channels == 2)
        {
            interleave (io[0] + offset, io[1] + offset, c.limited, n);
            in = c.limited;
        }
        forEachLanes<Width> (n * Channels, [&] (int i, auto lanes) {
            using L = decltype (lanes);
            storeLanes (c.limited + i, voicestages::guardInput (loadLanes<L> (in + i)));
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
        for (int k = 0; k < Channels; ++k)
        {
            c.driveGain[i + k] = s.driveGain;
            c.driveTrim[i + k] = s.driveTrim;
            c.bodyShelf[i + k] = s.bodyShelf;
            c.voiceBlend[i + k] = s.voiceBlend;
            c.bloomDepth[i + k] = s.bloomDepth;
            c.outputGain[i + k] = s.outputGain;
        }
    }

    // The same settings for the first n values, four at a time (the arrays'
    // size is a multiple of four).
    static void fillSettings (Chunk& c, int n, const VoiceSettings& s)
    {
        const Float4 driveGain = splat<Float4> (s.driveGain), driveTrim = splat<Float4> (s.driveTrim);
        const Float4 bodyShelf = splat<Float4> (s.bodyShelf), voiceBlend = splat<Float4> (s.voiceBlend);
        const Float4 bloomDepth = splat<Float4> (s.bloomDepth), outputGain = splat<Float4> (s.outputGain);
        for (int i = 0; i < n; i += vectorLanes)
        {
            storeLanes (c.driveGain + i, driveGain);
            storeLanes (c.driveTrim + i, driveTrim);
            storeLanes (c.bodyShelf + i, bodyShelf);
            storeLanes (c.voiceBlend + i, voiceBlend);
            storeLanes (c.bloomDepth + i, bloomDepth);
            storeLanes (c.outputGain + i, outputGain);
        }
    }

    // One glide for every channel: they glide alike.
    void glideSettings (Chunk& c, int n) const
    {
        const AmpChannel& first = *amps[0];
        auto settings = first.currentSettings;
        // Once a glide step leaves every setting where it was, so does every
        // later one: the usual case, with the knobs at rest.
        auto next = settings;
        glide (next, first.targetSettings, first.smoothingCoeff);
        if (std::memcmp (&next, &settings, sizeof settings) == 0)
            fillSettings (c, n * Channels, settings);
        else
            for (int i = 0; i < n * Channels; i += Channels)
            {
                glide (settings, first.targetSettings, first.smoothingCoeff);
                storeSettings (c, i, settings);
            }
        for (auto* amp : amps)
            amp->currentSettings = settings;
    }

    // Low cut, body and mid, then the envelopes that follow the mid's level.
    void filterAndFollow (Chunk& c, int n) const
    {
        auto low = gather (&AmpChannel::lowCut), body = gather (&AmpChannel::bodyFilter);
        auto midEmphasis = gather (&AmpChannel::midFilter);
        V fast = gather (&AmpChannel::fastEnvelope), average = gather (&AmpChannel::averageEnvelope);
        V peak = gather (&AmpChannel::peakEnvelope);
        const V attack = gather (&AmpChannel::attackCoeff), release = gather (&AmpChannel::releaseCoeff);
        const V averageCoeff = gather (&AmpChannel::averageCoeff);
        const V peakRelease = gather (&AmpChannel::peakReleaseCoeff);
        for (int i = 0; i < n * Channels; i += Channels)
        {
            const V limited = loadLanes<V> (c.limited + i);
            const V lowCutSignal = limited - low.process (limited);
            const V withBody = body.process (lowCutSignal) * loadLanes<V> (c.bodyShelf + i) + lowCutSignal;
            const V mid = midEmphasis.process (withBody);
            storeLanes (c.mid + i, mid);

            const V level = magnitude (mid);
            follow (fast, level, select (level > fast, attack, release));
            follow (average, fast, averageCoeff);
            follow (peak, fast, select (fast > peak, attack, peakRelease));
            storeLanes (c.fast + i, fast);
            storeLanes (c.average + i, average);
            storeLanes (c.peak + i, peak);
        }
        scatter (&AmpChannel::lowCut, low);
        scatter (&AmpChannel::bodyFilter, body);
        scatter (&AmpChannel::midFilter, midEmphasis);
        scatter (&AmpChannel::fastEnvelope, fast);
        scatter (&AmpChannel::averageEnvelope, average);
        scatter (&AmpChannel::peakEnvelope, peak);
    }

    // A pick attack holds the bloom back, a ringing note lets it rise, and
    // heavy playing sags the drive.
    void bloomAndSag (Chunk& c, int n) const
    {
        forEachLanes<Width> (n * Channels, [&] (int i, auto lanes) {
            using L = decltype (lanes);
            const L f = loadLanes<L> (c.fast + i), a = loadLanes<L> (c.average + i);
            const L transient = voicestages::transient (f, a);
            const L decay = voicestages::decay (f, loadLanes<L> (c.peak + i));
            storeLanes (c.transient + i, transient);
            storeLanes (c.bloomTarget + i, voicestages::bloomTarget (transient, decay, voicestages::signalPresent (a)));
            storeLanes (c.sagTarget + i, voicestages::sagTarget (f, loadLanes<L> (c.driveGain + i)));
        });

        V bloom = gather (&AmpChannel::bloomEnvelope), sag = gather (&AmpChannel::sagEnvelope);
        const V rise = gather (&AmpChannel::bloomRiseCoeff), fall = gather (&AmpChannel::bloomFallCoeff);
        const V sagCoeff = gather (&AmpChannel::sagCoeff);
        for (int i = 0; i < n * Channels; i += Channels)
        {
            const V target = loadLanes<V> (c.bloomTarget + i);
            follow (bloom, target, select (target > bloom, rise, fall));
            follow (sag, loadLanes<V> (c.sagTarget + i), sagCoeff);
            storeLanes (c.bloom + i, bloom);
            storeLanes (c.sag + i, sag);
        }
        scatter (&AmpChannel::bloomEnvelope, bloom);
        scatter (&AmpChannel::sagEnvelope, sag);
    }

    // Drive gain, then the drive shaper at the sample and half-way to the
    // previous one.
    void driveAndShape (Chunk& c, int n) const
    {
        for (int k = 0; k < Channels; ++k)
        {
            c.driven[k] = amps[k]->lastDriveInput;
            c.atSample[k] = amps[k]->lastShaped;
        }
        forEachLanes<Width> (n * Channels, [&] (int i, auto lanes) {
            using L = decltype (lanes);
            const L driven = voicestages::applyDrive (loadLanes<L> (c.mid + i), loadLanes<L> (c.transient + i),
                                                      loadLanes<L> (c.bloom + i), loadLanes<L> (c.bloomDepth + i),
                                                      loadLanes<L> (c.driveGain + i), loadLanes<L> (c.sag + i));
            storeLanes (c.driven + i + Channels, driven);
            const L atSample = driveShaper (driven);
            storeLanes (c.atSample + i + Channels, atSample);
            // Each sample's predecessor, the first one's from before the chunk.
            const L halfWay = driveShaper ((driven + loadLanes<L> (c.driven + i)) * 0.5f);
            storeLanes (c.shaped + i, voicestages::shapedMix (halfWay, loadLanes<L> (c.atSample + i), atSample));
        });
        for (int k = 0; k < Channels; ++k)
        {
            amps[k]->lastDriveInput = c.driven[n * Channels + k];
            amps[k]->lastShaped = c.atSample[n * Channels + k];
        }
    }

    // The DC the asymmetric curve leaves is removed before the second stage.
    void dcBlockAndSecondStage (Chunk& c, int n) const
    {
        auto dc = gather (&AmpChannel::dcBlock);
        for (int i = 0; i < n * Channels; i += Channels)
        {
            const V shaped = loadLanes<V> (c.shaped + i);
            storeLanes (c.secondStage + i, shaped - dc.process (shaped));
        }
        scatter (&AmpChannel::dcBlock, dc);
        forEachLanes<Width> (n * Channels, [&] (int i, auto lanes) {
            using L = decltype (lanes);
            storeLanes (c.secondStage + i, voicestages::secondStage (loadLanes<L> (c.secondStage + i)));
        });
    }

    // Each channel's cabinet, its first four sections and then its last two
    // with the presence peak, each group as one pipeline.
    void cabinetAndPresence (Chunk& c, int n) const
    {
        for (int k = 0; k < Channels; ++k)
        {
            auto* cab = amps[k]->cabinet.sections;
            SectionPipeline first ({ &cab[0], &cab[1], &cab[2], &cab[3] });
            first.run<Channels> (c.secondStage + k, n, nullptr, nullptr, nullptr, c.cab + k);
            first.storeState();

            SectionPipeline second ({ &cab[4], &cab[5], &amps[k]->presenceFilter });
            second.run<Channels> (c.cab + k, n, nullptr, c.cab + k, c.presence + k);
            second.storeState();
        }
    }

    // Voice blends in the presence peak, then the output saturates and sets the level.
    void voiceAndOutput (Chunk& c, int offset, int n) const
    {
        float* out = Channels == 1 ? io[0] + offset : c.cab;
        forEachLanes<Width> (n * Channels, [&] (int i, auto lanes) {
            using L = decltype (lanes);
            const L voiced = voicestages::blendPresence (loadLanes<L> (c.cab + i), loadLanes<L> (c.presence + i),
                                                         loadLanes<L> (c.voiceBlend + i));
            storeLanes (out + i, voicestages::outputStage (voiced, loadLanes<L> (c.driveTrim + i),
                                                           loadLanes<L> (c.outputGain + i)));
        });
        if constexpr (Channels == 2)
            deinterleave (c.cab, io[0] + offset, io[1] + offset, n);
    }
};

#if defined(VARNEL_WIDE_LANES)
// The kernel compiled for AVX2, everything it calls inlined into it.
template <std::size_t Channels>
VARNEL_WIDE_CODE __attribute__ ((flatten)) void runWideVoices (AmpChannel* const (&amps)[Channels],
                                                               float* const (&io)[Channels], int numSamples)
{
    VoiceKernel<(int) Channels, wideLanes> { amps, io }.processBlock (numSamples);
}
#endif

template <std::size_t Channels>
void runVoices (AmpChannel* const (&amps)[Channels], float* const (&io)[Channels], int numSamples)
{
#if defined(VARNEL_WIDE_LANES)
    if (wideLanesInUse)
        return runWideVoices (amps, io, numSamples);
#endif
    VoiceKernel<(int) Channels, vectorLanes> { amps, io }.processBlock (numSamples);
}

inline void AmpChannel::processBlock (float* samples, int numSamples)
{
    AmpChannel* const amps[] { this };
    float* const io[] { samples };
    runVoices (amps, io, numSamples);
}

inline void AmpChannel::processStereoBlock (AmpChannel& left, AmpChannel& right, float* leftSamples,
                                            float* rightSamples, int numSamples)
{
    AmpChannel* const amps[] { &left, &right };
    float* const io[] { leftSamples, rightSamples };
    runVoices (amps, io, numSamples);
}

} // namespace
