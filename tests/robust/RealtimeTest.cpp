// processBlock must not allocate, free, lock or sleep: checked by counting
// those calls on the audio thread while realistic blocks run.
#include "core/Parameters.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/robust/RealtimeHooks.h"

#include <gtest/gtest.h>

#include <random>

using namespace pluginhelpers;

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    // Make sure the hooks see anything at all, or a zero below would prove nothing.
    {
        realtimehooks::Scope scope;
        auto probe = std::make_unique<std::vector<int>> (10);
        std::mutex m;
        std::lock_guard<std::mutex> lock (m);
    }
    ASSERT_GE (realtimehooks::allocations.load(), 2);
    ASSERT_GE (realtimehooks::locks.load(), 1);

    std::mt19937 random (5);
    long worst = 0;
    for (const auto& set : { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() })
    {
        auto p = createProcessor();
        setLayout (*p, set);
        p->prepareToPlay (48000.0, 512);
        const int channels = set.size();
        juce::AudioBuffer<float> buffer (channels, 512);
        juce::MidiBuffer midi;
        const auto signal = testsignals::pluckedPhrase (48000.0, 512 * 400);

        for (int block = 0; block < 400; ++block)
        {
            // The host moves parameters between blocks, from its own threads.
            auto* param = parameter (*p, parameterTable[(size_t) block % parameterTable.size()]->id);
            param->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));
            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom (ch, 0, signal.data() + block * 512, 512);

            const long before = realtimehooks::total();
            {
                realtimehooks::Scope scope;
                p->processBlock (buffer, midi);
            }
            worst = std::max (worst, realtimehooks::total() - before);
        }
    }
    EXPECT_EQ (worst, 0) << "allocations " << realtimehooks::allocations << ", frees " << realtimehooks::deallocations
                         << ", locks " << realtimehooks::locks << ", sleeps " << realtimehooks::sleeps;
}
