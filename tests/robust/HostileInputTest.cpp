// Hostile audio, odd hosts and a long soak: the output stays finite and
// bounded, and the plug-in recovers at once.
#include "core/Parameters.h"
#include "dsp/AmpChannel.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/helpers/StateBlobs.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <iostream>
#include <limits>
#include <random>

#if defined(__x86_64__) || defined(__SSE__)
    #include <xmmintrin.h>
#endif
#ifndef VARNEL_SANITIZED
    #include "tests/robust/RealtimeHooks.h"
#endif

using namespace pluginhelpers;

namespace
{
// What a denormal costs is paid by every operation that meets one, so the
// cost is counted as those operations: there must be none. With the
// denormal-operand exception unmasked, the first SSE operation on a denormal
// traps; on the audio thread the processor's flush-to-zero and
// denormals-are-zero keep any from arising or being met. False if one was met.
sigjmp_buf denormalMet;

template <typename Work>
bool meetsNoDenormal (Work&& work)
{
#if defined(__x86_64__) || defined(__SSE__)
    struct sigaction trap = {}, previous = {};
    trap.sa_handler = [] (int) { siglongjmp (denormalMet, 1); };
    sigaction (SIGFPE, &trap, &previous);
    const unsigned saved = _mm_getcsr();
    volatile bool met = true;
    if (sigsetjmp (denormalMet, 1) == 0)
    {
        _mm_setcsr (saved & ~(unsigned) (_MM_MASK_DENORM | _MM_EXCEPT_MASK));
        work();
        met = false;
    }
    _mm_setcsr (saved);
    sigaction (SIGFPE, &previous, nullptr);
    return ! met;
#else
    work();
    return true;
#endif
}

const float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

// Amp output never exceeds outputGain / 1.2, plus the one float step saturate may add.
float ampBound (float levelDb)
{
    const float limit = computeVoiceSettings ({ 0, 0, 0, 0, levelDb }).outputGain / 1.2f;
    return std::nextafter (limit, 2.0f * limit) * (1.0f + 1e-6f);
}

struct Stats
{
    bool finite = true;
    float peak = 0.0f;

    void add (const std::vector<std::vector<float>>& out)
    {
        for (const auto& ch : out)
            for (float x : ch)
            {
                finite = finite && std::isfinite (x);
                peak = std::max (peak, std::abs (x));
            }
    }
};
} // namespace

TEST (HostileInput, NonFiniteAndHugeSamplesActAsZeroAndEight)
{
    struct Case
    {
        const char* name;
        float hostile, equivalent;
    };
    const Case cases[] = { { "NaN", qnan, 0.0f },   { "+inf", inf, 0.0f },      { "-inf", -inf, 0.0f },
                           { "1e30", 1e30f, 8.0f }, { "-1e30", -1e30f, -8.0f }, { "denormal", 1e-40f, 0.0f } };
    const auto before = testsignals::pluckedPhrase (48000.0, 4800);
    const auto after = testsignals::pluckedPhrase (48000.0, 9600);
    for (const auto& c : cases)
    {
        std::vector<float> outs[2];
        for (int variant = 0; variant < 2; ++variant)
        {
            auto p = createProcessor();
            setParameter (*p, params::drive, 100.0f);
            setParameter (*p, params::level, 6.0f);
            p->prepareToPlay (48000.0, 480);
            process (*p, { before, before }, 480);
            const std::vector<float> burst (960, variant == 0 ? c.hostile : c.equivalent);
            process (*p, { burst, burst }, 480);
            outs[variant] = process (*p, { after, after }, 480)[0];
        }
        // Playing after the burst sounds exactly as after its harmless equivalent.
        EXPECT_EQ (outs[0], outs[1]) << c.name;
    }
}

TEST (HostileInput, OutputStaysFiniteAndBoundedThenDecaysWithoutDenormals)
{
    for (bool roomOn : { false, true })
    {
        auto p = createProcessor();
        setParameter (*p, params::drive, 100.0f);
        setParameter (*p, params::level, 6.0f);
        setParameter (*p, params::roomOn, roomOn ? 1.0f : 0.0f);
        setParameter (*p, params::roomAmount, 100.0f);
        p->prepareToPlay (48000.0, 256);

        Stats stats;
        const int n = 24000;
        const std::vector<std::vector<float>> hostile[] = {
            { std::vector<float> ((size_t) n, qnan), std::vector<float> ((size_t) n, inf) },
            { std::vector<float> ((size_t) n, 1.0f), std::vector<float> ((size_t) n, -1.0f) }, // full-scale DC
            { testsignals::noise (1e30, n), testsignals::noise (8.0, n) },
            { std::vector<float> ((size_t) n, 1e-40f), std::vector<float> ((size_t) n, -1e-39f) },
            { testsignals::pluckedPhrase (48000.0, n), testsignals::noise (1.0, n) },
        };
        for (const auto& block : hostile)
            stats.add (process (*p, block, 256));
        EXPECT_TRUE (stats.finite);
        // The room adds at most 0.58 × Σ|gain| of the band-limited signal on top.
        const float bound = roomOn ? ampBound (6.0f) * 3.0f : ampBound (6.0f);
        EXPECT_LE (stats.peak, bound) << (roomOn ? "room on" : "room off");
        std::cout << "worst output " << stats.peak << " (room " << (roomOn ? "on" : "off") << ")\n";

        // Silence after loud playing decays into nothing, and never through
        // denormals. Under flush-to-zero a one-pole whose state is within a few
        // hundred times FLT_MIN stops moving (its step underflows to 0), so the
        // output may rest at a normal ~1e-38 rather than at an exact 0.
        const std::vector<float> silence (48000 * 3, 0.0f);
        const auto out = process (*p, { silence, silence }, 256);
        for (const auto& ch : out)
            for (size_t i = 0; i < ch.size(); ++i)
            {
                ASSERT_NE (std::fpclassify (ch[i]), FP_SUBNORMAL) << i;
                if (i >= 48000 * 2)
                {
                    ASSERT_LT (std::abs (ch[i]), 1e-35f) << i;
                }
            }
    }
}

// Silence right after loud playing is where the room's and the filters'
// tails decay through the denormal range: no operation meets one.
TEST (HostileInput, SilenceAfterLoudPlayingMeetsNoDenormal)
{
    auto p = createProcessor();
    setParameter (*p, params::roomOn, 1.0f);
    p->prepareToPlay (48000.0, 512);
    const auto loud = testsignals::pluckedPhrase (48000.0, 48000 * 2);
    const std::vector<float> silence (48000 * 4, 0.0f);
    EXPECT_TRUE (meetsNoDenormal ([&] {
        process (*p, { loud, loud }, 512);
        process (*p, { silence, silence }, 512);
    })) << "a denormal reached an operation on the audio thread";
}

TEST (HostBehaviour, OddRatesBlockSizesAndLayoutsNeverCrashOrMisbehave)
{
    const double rates[] = { 0.0,      std::numeric_limits<double>::quiet_NaN(),
                             -48000.0, 1.0,
                             8000.0,   22050.0,
                             44100.0,  48000.0,
                             88200.0,  96000.0,
                             192000.0, 384000.0 };
    std::mt19937 random (11);
    for (double rate : rates)
    {
        SCOPED_TRACE (rate);
        auto p = createProcessor();
        setParameter (*p, params::roomOn, 1.0f);
        juce::MidiBuffer midi;
        Stats stats;

        // Before any prepare: silence.
        juce::AudioBuffer<float> early (2, 64);
        early.clear();
        early.setSample (0, 3, 0.9f);
        p->processBlock (early, midi);
        EXPECT_EQ (early.getMagnitude (0, 64), 0.0f);

        for (int round = 0; round < 3; ++round)
        {
            // Prepared again without releaseResources, with the layout switched in between.
            setLayout (*p, round == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
            p->prepareToPlay (rate, 512);
            const int channels = p->getTotalNumInputChannels();
            for (int block = 0; block < 12; ++block)
            {
                const int n = block == 0 ? 0 : std::uniform_int_distribution<int> (1, 8192) (random);
                auto input = testsignals::noise (0.8, std::max (n, 1), (std::uint32_t) block);
                input.resize ((size_t) n);
                juce::AudioBuffer<float> buffer (channels, n);
                for (int ch = 0; ch < channels; ++ch)
                    buffer.copyFrom (ch, 0, input.data(), n);
                p->processBlock (buffer, midi);
                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < n; ++i)
                    {
                        stats.finite = stats.finite && std::isfinite (buffer.getSample (ch, i));
                        stats.peak = std::max (stats.peak, std::abs (buffer.getSample (ch, i)));
                    }
            }
            // A buffer wider than the layout (a host's scratch channels) is cleared beyond two.
            juce::AudioBuffer<float> wide (4, 32);
            wide.clear();
            p->processBlock (wide, midi);
        }
        EXPECT_TRUE (stats.finite);
        EXPECT_LE (stats.peak, ampBound (0.0f) * 3.0f);
        p->releaseResources();
    }
}

// Ten minutes of stereo 48 kHz with every parameter automated at random:
// finite, bounded, and no operation ever meets a denormal (what would make
// the time per block creep up through stretches of silence).
TEST (Soak, TenMinutesOfRandomAutomation)
{
    const int block = 512, rate = 48000;
    const int blocks = 10 * 60 * rate / block;
    auto p = createProcessor();
    p->prepareToPlay (rate, block);
    std::mt19937 random (3);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    const auto phrase = testsignals::pluckedPhrase (rate, rate * 6);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    Stats stats;
    const auto play = [&] {
        for (int b = 0; b < blocks; ++b)
        {
            for (const auto* info : parameterTable)
                if (unit (random) < 0.3f)
                    parameter (*p, info->id)->setValueNotifyingHost (unit (random));
            const int offset = (b * block) % (int) (phrase.size() - block);
            buffer.copyFrom (0, 0, phrase.data() + offset, block);
            buffer.copyFrom (1, 0, phrase.data() + (offset + 7919) % (int) (phrase.size() - block), block);
            if ((b / 200) % 5 == 4)
                buffer.clear(); // stretches of silence between phrases

            p->processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
            {
                const auto range = buffer.findMinMax (ch, 0, block);
                stats.finite = stats.finite && std::isfinite (range.getStart()) && std::isfinite (range.getEnd());
                stats.peak = std::max ({ stats.peak, std::abs (range.getStart()), std::abs (range.getEnd()) });
            }
        }
    };
    const bool clean = meetsNoDenormal (play);
    std::cout << "soak: peak " << stats.peak << "\n";
    EXPECT_TRUE (stats.finite);
    EXPECT_LE (stats.peak, ampBound (6.0f) * 3.0f);
    EXPECT_TRUE (clean) << "a denormal reached an operation on the audio thread";
}

// State blobs shaped to make parsing expensive are refused before the parser
// sees them; a large but flat one still loads, in work that grows with its
// size. The work is counted as heap allocations (a parsed element costs
// several): the count, unlike a time, is the same on a busy machine.
TEST (HostileState, HugeShapesAreRefusedBeforeTheyCost)
{
    // Allocations while restoring (or refusing) `text`; -1 where the
    // sanitizers' allocators leave nothing to count.
    const auto restore = [] (juce::AudioProcessor& p, const std::string& text) -> long {
        const auto blob = stateblobs::withText (text);
#ifdef VARNEL_SANITIZED
        p.setStateInformation (blob.getData(), (int) blob.getSize());
        return -1;
#else
        const long before = realtimehooks::allocations;
        {
            const realtimehooks::Scope counted;
            p.setStateInformation (blob.getData(), (int) blob.getSize());
        }
        const long allocations = realtimehooks::allocations - before;
        std::cout << blob.getSize() << " bytes restored or refused with " << allocations << " allocations\n";
        return allocations;
#endif
    };

    // Four megabytes of nesting, and two hundred thousand attributes on one element.
    std::string deep = "<VarnelLoamridgeState>";
    for (int i = 0; i < 1400000; ++i)
        deep += "<a>";
    deep += "</VarnelLoamridgeState>";
    std::string attributes = "<VarnelLoamridgeState x=\"1\"><PARAM id=\"drive\" value=\"1\"";
    for (int i = 0; i < 200000; ++i)
        attributes += " a" + std::to_string (i) + "=\"1\"";
    attributes += "/></VarnelLoamridgeState>";
    for (const auto* text : { &deep, &attributes })
    {
        auto p = createProcessor();
        setParameter (*p, params::drive.id, 71.0f);
        EXPECT_LT (restore (*p, *text), 100); // parsed, either would take hundreds of thousands
        EXPECT_EQ (parameterValue (*p, params::drive.id), 71.0f);
    }

    // Two and four megabytes of unknown siblings: twice the size, twice the work.
    const auto wide = [] (int siblings) {
        std::string text = "<VarnelLoamridgeState><PARAM id=\"drive\" value=\"64\"/>";
        for (int i = 0; i < siblings; ++i)
            text += "<PARAM id=\"x" + std::to_string (i) + "\" value=\"1\"/>";
        return text + "</VarnelLoamridgeState>";
    };
    auto half = createProcessor(), whole = createProcessor();
    const long halfWork = restore (*half, wide (75000)), wholeWork = restore (*whole, wide (150000));
    EXPECT_EQ (parameterValue (*whole, params::drive.id), 64.0f);
    EXPECT_LT (wholeWork, 2 * halfWork + 1000);
}
