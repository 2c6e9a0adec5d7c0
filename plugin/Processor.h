#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"

namespace
{
struct FloatParameterInfo
{
    const char* id;
    const char* name;
    float defaultValue;
};

// Layout order is the order hosts list the parameters in; the IDs are stored in projects.
constexpr FloatParameterInfo floatParameters[] = {
    { "drive", "Drive", 35.0f },   { "body", "Body", 50.0f },  { "voice", "Voice", 47.0f },
    { "response", "Response", 54.0f }, { "level", "Level", 0.0f }, { "roomAmount", "Room", 25.0f },
};
constexpr int levelParameterIndex = 4;
constexpr auto stateType = "VarnelLoamridgeState";

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (int i = 0; i < (int) std::size (floatParameters); ++i)
    {
        const auto& info = floatParameters[i];
        const auto range = i == levelParameterIndex ? juce::NormalisableRange<float> (-18.0f, 6.0f, 0.1f)
                                                    : juce::NormalisableRange<float> (0.0f, 100.0f, 1.0f);
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { info.id, 1 }, info.name, range,
                                                                  info.defaultValue));
    }
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "roomOn", 1 }, "Room On", false));
    return layout;
}

class Processor final : public juce::AudioProcessor
{
public:
    Processor()
        : AudioProcessor (BusesProperties()
                              .withInput ("Guitar In", juce::AudioChannelSet::stereo(), true)
                              .withOutput ("Amp Out", juce::AudioChannelSet::stereo(), true)),
          parameters (*this, nullptr, stateType, createParameterLayout())
    {
        driveValue = parameters.getRawParameterValue ("drive");
        bodyValue = parameters.getRawParameterValue ("body");
        voiceValue = parameters.getRawParameterValue ("voice");
        responseValue = parameters.getRawParameterValue ("response");
        levelValue = parameters.getRawParameterValue ("level");
        roomAmountValue = parameters.getRawParameterValue ("roomAmount");
        roomOnValue = parameters.getRawParameterValue ("roomOn");

        // The tree seeds each raw value with the unsnapped round trip of its
        // default (Response would read 54.0000038 until first moved); start
        // them on the step grid the parameter itself holds.
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                parameters.getRawParameterValue (ranged->paramID)
                    ->store (ranged->convertFrom0to1 (ranged->getValue()));
    }

    const juce::String getName() const override { return "Varnel Loamridge"; }

    void prepareToPlay (double sampleRate, int) override
    {
        for (auto& amp : amps)
            amp.prepare (sampleRate, readKnobs());
        room.prepare (sampleRate, roomMix());
    }

    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        juce::ScopedNoDenormals noDenormals;

        const auto knobs = readKnobs();
        const int numSamples = buffer.getNumSamples();
        const int numInputs = getTotalNumInputChannels();

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            if (ch < numInputs && ch < 2)
            {
                auto& amp = amps[(size_t) ch];
                amp.targetSettings = computeVoiceSettings (knobs);
                auto* samples = buffer.getWritePointer (ch);
                for (int i = 0; i < numSamples; ++i)
                    samples[i] = amp.processSample (samples[i]);
            }
            else
            {
                buffer.clear (ch, 0, numSamples);
            }
        }

        if (buffer.getNumChannels() < 1)
            return;

        auto* left = buffer.getWritePointer (0);
        const bool stereo = buffer.getNumChannels() > 1 && numInputs > 1;
        room.mixTarget = RoomStage::limitMix (roomMix());

        if (stereo)
        {
            auto* right = buffer.getWritePointer (1);
            for (int i = 0; i < numSamples; ++i)
                room.processStereo (left[i], right[i]);
        }
        else
        {
            for (int i = 0; i < numSamples; ++i)
                room.processMono (left[i]);
        }
    }

    double getTailLengthSeconds() const override { return 0.16; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }

    // Some hosts misbehave with zero programs, so there is always exactly one.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Wirebrander Keel"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        const auto out = layouts.getMainOutputChannelSet();
        if (in != out)
            return false;
        return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
    }

    KnobSnapshot readKnobs() const
    {
        return { driveValue->load(), bodyValue->load(), voiceValue->load(), responseValue->load(),
                 levelValue->load() };
    }

    juce::AudioProcessorValueTreeState parameters;

private:
    // Strictly above one half: a NaN switch counts as off.
    float roomMix() const { return roomOnValue->load() > 0.5f ? roomAmountValue->load() * 0.01f : 0.0f; }

    std::atomic<float>* driveValue = nullptr;
    std::atomic<float>* bodyValue = nullptr;
    std::atomic<float>* voiceValue = nullptr;
    std::atomic<float>* responseValue = nullptr;
    std::atomic<float>* levelValue = nullptr;
    std::atomic<float>* roomAmountValue = nullptr;
    std::atomic<float>* roomOnValue = nullptr;
    RoomStage room;
    std::array<AmpChannel, 2> amps {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};
} // namespace
