// Threads as hosts use them: an audio thread processing without pause while
// other threads automate every parameter and save and restore state, and the
// message thread opens and closes the editor. Built with ThreadSanitizer in CI.
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace pluginhelpers;

// Five threads share one processor: this one, the audio thread, two that automate and one for
// state. The final values depend on timing, so the checks cover only finite output and that blocks
// and openings took place.
TEST (Stress, AudioAutomationStateAndEditorAtOnce)
{
    // A longer run needs only the environment variable; text that is no number reads as 0, which
    // leaves no time for an opening and fails the last check.
    const double seconds = juce::SystemStats::getEnvironmentVariable ("VARNEL_STRESS_SECONDS", "2").getDoubleValue();
    auto p = createProcessor();
    p->prepareToPlay (48000.0, 256);
    const auto& params = p->getParameters();

    std::atomic<bool> stop { false };
    std::atomic<bool> allFinite { true };
    std::atomic<long> blocks { 0 }, changes { 0 }, restores { 0 };

    std::thread audio ([&] {
        const auto phrase = testsignals::pluckedPhrase (48000.0, 48000);
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        for (int b = 0; ! stop; ++b)
        {
            // Steps through the phrase and wraps so that a whole block always fits: block 186
            // starts at 47616, and block 187 at 47872 - 47744 = 128.
            const int offset = (b * 256) % (48000 - 256);
            // processBlock works in place, so the input is copied in afresh for every block.
            buffer.copyFrom (0, 0, phrase.data() + offset, 256);
            buffer.copyFrom (1, 0, phrase.data() + offset, 256);
            p->processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    if (! std::isfinite (buffer.getSample (ch, i)))
                        allFinite = false;
            ++blocks;
        }
    });

    std::vector<std::thread> automation;
    for (unsigned seed = 1; seed <= 2; ++seed)
        automation.emplace_back ([&, seed] {
            // Each thread owns its generator, seeded 1 or 2, so its sequence of choices repeats
            // between runs though the interleaving does not.
            std::mt19937 random (seed);
            std::uniform_real_distribution<float> unit (0.0f, 1.0f);
            while (! stop)
            {
                auto* param = params[(int) (random() % (unsigned) params.size())];
                param->beginChangeGesture();
                param->setValueNotifyingHost (unit (random));
                param->endChangeGesture();
                ++changes;
            }
        });

    std::thread state ([&] {
        while (! stop)
        {
            juce::MemoryBlock blob;
            p->getStateInformation (blob);
            p->setStateInformation (blob.getData(), (int) blob.getSize());
            ++restores;
        }
    });

    int openings = 0;
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        OpenedEditor editor (*p);
        ASSERT_NE (editor.get(), nullptr);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        editor->createComponentSnapshot (editor->getLocalBounds());
        editor.close();
        ++openings;
    }
    // Must come before the joins, since the other threads loop until they see it; joining them all
    // keeps the processor alive for as long as they use it.
    stop = true;
    audio.join();
    for (auto& t : automation)
        t.join();
    state.join();

    std::cout << blocks << " blocks, " << changes << " parameter changes, " << restores << " state round trips, "
              << openings << " editor openings\n";
    EXPECT_TRUE (allFinite);
    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (openings, 0);
}
