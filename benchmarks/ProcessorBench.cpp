// processBlock through the in-process processor at 48 kHz, 512-sample blocks.
// Reports ns per sample and channel and the real-time factor.
#include "support/PluginHelpers.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
constexpr int blockSize = 512;
constexpr double rate = 48000.0;

enum class Scenario
{
    mono,
    stereo,
    stereoRoom,
    stereoMovingKnob,
    stereoSilenceAfterLoud
};

void runScenario (benchmark::State& state, Scenario scenario)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    auto p = pluginhelpers::createProcessor();
    const bool mono = scenario == Scenario::mono;
    pluginhelpers::setLayout (*p, mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    if (scenario == Scenario::stereoRoom)
        pluginhelpers::setParameter (*p, "roomOn", 1.0f);
    p->prepareToPlay (rate, blockSize);

    const int channels = mono ? 1 : 2;
    const auto phrase = testsignals::pluckedPhrase (rate, (int) rate * 4);
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    auto* drive = pluginhelpers::parameter (*p, "drive");

    if (scenario == Scenario::stereoSilenceAfterLoud)
        for (int b = 0; b < 200; ++b) // loud playing leaves every memory busy
        {
            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom (ch, 0, phrase.data() + b * blockSize, blockSize);
            buffer.applyGain (4.0f);
            p->processBlock (buffer, midi);
        }

    int block = 0;
    double processingSeconds = 0.0;
    for (auto _ : state)
    {
        if (scenario == Scenario::stereoSilenceAfterLoud)
            buffer.clear();
        else
            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom (ch, 0, phrase.data() + (block * blockSize) % ((int) phrase.size() - blockSize),
                                 blockSize);
        if (scenario == Scenario::stereoMovingKnob)
            drive->setValueNotifyingHost ((float) (block % 100) * 0.01f);
        const auto start = std::chrono::steady_clock::now();
        p->processBlock (buffer, midi);
        processingSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[0]);
        ++block;
    }

    // Timed around processBlock alone, so the buffer filling above doesn't count.
    const double samples = (double) state.iterations() * blockSize * channels;
    state.counters["ns_per_sample_ch"] = processingSeconds * 1e9 / samples;
    state.counters["realtime_x"] = (double) state.iterations() * blockSize / rate / processingSeconds;
}
} // namespace

BENCHMARK_CAPTURE (runScenario, mono, Scenario::mono);
BENCHMARK_CAPTURE (runScenario, stereo, Scenario::stereo);
BENCHMARK_CAPTURE (runScenario, stereo_room, Scenario::stereoRoom);
BENCHMARK_CAPTURE (runScenario, stereo_moving_knob, Scenario::stereoMovingKnob);
BENCHMARK_CAPTURE (runScenario, stereo_silence_after_loud, Scenario::stereoSilenceAfterLoud);

BENCHMARK_MAIN();
