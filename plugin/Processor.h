#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"
#include "plugin/Parameters.h"
#include "plugin/StateLoader.h"
#include "plugin/Tail.h"

namespace
{
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto* info : parameterTable)
    {
        const juce::ParameterID id { info->id, 1 };
        if (info->isSwitch)
            layout.add (std::make_unique<juce::AudioParameterBool> (id, info->name, info->defaultValue > 0.5f));
        else
            layout.add (std::make_unique<juce::AudioParameterFloat> (
                id, info->name, juce::NormalisableRange<float> (info->start, info->end, info->interval),
                info->defaultValue));
    }
    return layout;
}

// The five tone knobs where a fresh instance has them.
constexpr KnobSnapshot defaultKnobs { params::drive.defaultValue, params::body.defaultValue,
                                      params::voice.defaultValue, params::response.defaultValue,
                                      params::level.defaultValue };

// Strictly above one half, so a NaN switch counts as off. Not yet limited.
inline float roomMixFor (float roomOn, float roomAmount)
{
    return roomOn > 0.5f ? roomAmount * 0.01f : 0.0f;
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
        driveValue = rawValue (params::drive);
        bodyValue = rawValue (params::body);
        voiceValue = rawValue (params::voice);
        responseValue = rawValue (params::response);
        levelValue = rawValue (params::level);
        roomAmountValue = rawValue (params::roomAmount);
        roomOnValue = rawValue (params::roomOn);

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
        startAtNextBlock.store (true);
    }

    void releaseResources() override {}

    // Double precision stays the framework's (unsupported) default.
    using AudioProcessor::processBlock;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        juce::ScopedNoDenormals noDenormals;

        const auto knobs = readKnobs();
        const int numSamples = buffer.getNumSamples();
        const int numInputs = getTotalNumInputChannels();

        const float mix = RoomStage::limitMix (roomMix());
        const int ampChannels = std::min ({ buffer.getNumChannels(), numInputs, 2 });
        // Knobs at rest give the same settings as last time: skip the powers.
        if (! haveSettings || std::memcmp (&knobs, &settingsKnobs, sizeof knobs) != 0)
        {
            haveSettings = true;
            settingsKnobs = knobs;
            settingsForKnobs = computeVoiceSettings (knobs);
        }
        const auto settings = settingsForKnobs;
        for (int ch = 0; ch < ampChannels; ++ch)
            amps[(size_t) ch].targetSettings = settings;

        // Hosts may set parameters between preparing and the first block (an
        // LV2 plug-in is prepared as it is instantiated, before any value or
        // state reaches it): nothing has sounded yet, so start at them
        // instead of gliding from the values prepared with.
        if (startAtNextBlock.exchange (false))
        {
            for (auto& amp : amps)
                amp.currentSettings = amp.targetSettings = settings;
            room.mixCurrent = mix;
        }

        for (int ch = 0; ch < ampChannels; ++ch)
            amps[(size_t) ch].processBlock (buffer.getWritePointer (ch), numSamples);

        for (int ch = ampChannels; ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, 0, numSamples);

        if (buffer.getNumChannels() < 1)
            return;

        auto* left = buffer.getWritePointer (0);
        const bool stereo = buffer.getNumChannels() > 1 && numInputs > 1;
        room.mixTarget = mix;

        if (stereo)
            room.processStereoBlock (left, buffer.getWritePointer (1), numSamples);
        else
            room.processMonoBlock (left, numSamples);
    }

    double getTailLengthSeconds() const override { return tailLengthSeconds; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    // Some hosts misbehave with zero programs, so there is always exactly one.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Wirebrander Keel"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override
    {
        const auto state = parameters.copyState();
        if (const auto xml = state.createXml())
            copyXmlToBinary (*xml, destData);
    }

    void setStateInformation (const void* data, int sizeInBytes) override
    {
        auto restored = restoredState (data, sizeInBytes);
        if (! restored.has_value())
            return;
        parameters.replaceState (restored->tree);

        // The tree keeps the current value of a parameter it doesn't mention;
        // a restored project must not depend on what was set before it.
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                if (! restored->mentioned.contains (ranged->paramID))
                    ranged->setValueNotifyingHost (ranged->getDefaultValue());
    }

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
    std::atomic<float>* rawValue (const ParameterInfo& info)
    {
        auto* value = parameters.getRawParameterValue (info.id);
        jassert (value != nullptr);
        return value;
    }

    float roomMix() const { return roomMixFor (roomOnValue->load(), roomAmountValue->load()); }

    std::atomic<float>* driveValue = nullptr;
    std::atomic<float>* bodyValue = nullptr;
    std::atomic<float>* voiceValue = nullptr;
    std::atomic<float>* responseValue = nullptr;
    std::atomic<float>* levelValue = nullptr;
    std::atomic<float>* roomAmountValue = nullptr;
    std::atomic<float>* roomOnValue = nullptr;
    RoomStage room;
    std::array<AmpChannel, 2> amps {};
    std::atomic<bool> startAtNextBlock { false };
    // The last block's knobs and their settings; audio thread only.
    bool haveSettings = false;
    KnobSnapshot settingsKnobs;
    VoiceSettings settingsForKnobs;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};
} // namespace
