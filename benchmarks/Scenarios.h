#pragma once

#include "core/Parameters.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"

// The workloads both benchmarks measure: processor_bench times them,
// instructions runs them for callgrind to count.
namespace scenarios
{
constexpr double rate = 48000.0;

struct Scenario
{
    const char* name;
    int channels;
    bool roomOn;
    bool movingKnob;       // Drive moves every block
    bool silenceAfterLoud; // loud playing first, then silence: the denormal path
};

constexpr Scenario all[] = {
    { "mono", 1, false, false, false },
    { "mono-room", 1, true, false, false },
    { "stereo", 2, false, false, false },
    { "stereo-room", 2, true, false, false },
    { "stereo-moving-knob", 2, false, true, false },
    { "stereo-silence", 2, false, false, true },
};

inline const Scenario* named (const juce::String& name)
{
    for (const auto& s : all)
        if (name == s.name)
            return &s;
    return nullptr;
}

// One processor running a scenario block by block. Warming up (the loud
// playing before silence) happens in the constructor, outside what is measured.
class Run
{
public:
    Run (const Scenario& s, int blockSizeToUse)
        : scenario (s), blockSize (blockSizeToUse), buffer (s.channels, blockSizeToUse)
    {
        pluginhelpers::setLayout (*processor,
                                  s.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
        if (s.roomOn)
            pluginhelpers::setParameter (*processor, params::roomOn.id, 1.0f);
        processor->prepareToPlay (rate, blockSize);
        drive = pluginhelpers::parameter (*processor, params::drive.id);

        if (s.silenceAfterLoud)
            for (int b = 0; b < 48000 / blockSize; ++b) // a second leaves every memory busy
            {
                fillFromPhrase();
                buffer.applyGain (4.0f);
                processor->processBlock (buffer, midi);
            }
    }

    // The next block's input and knob movement.
    void prepareBlock()
    {
        if (scenario.silenceAfterLoud)
            buffer.clear();
        else
            fillFromPhrase();
        if (scenario.movingKnob)
            drive->setValueNotifyingHost ((float) (block % 100) * 0.01f);
        ++block;
    }

    void process() { processor->processBlock (buffer, midi); }

    const juce::AudioBuffer<float>& output() const { return buffer; }
    int samplesPerBlock() const { return blockSize; }

private:
    void fillFromPhrase()
    {
        const int offset = (phraseBlock++ * blockSize) % ((int) phrase.size() - blockSize);
        for (int ch = 0; ch < scenario.channels; ++ch)
            buffer.copyFrom (ch, 0, phrase.data() + offset, blockSize);
    }

    const Scenario& scenario;
    const int blockSize;
    std::unique_ptr<juce::AudioProcessor> processor = pluginhelpers::createProcessor();
    const std::vector<float> phrase = testsignals::pluckedPhrase (rate, (int) rate * 4);
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    juce::RangedAudioParameter* drive = nullptr;
    int block = 0, phraseBlock = 0;
};
} // namespace scenarios
