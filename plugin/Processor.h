#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"
#include "plugin/StateLoader.h"
#include "plugin/Tail.h"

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

// Adds a "PARAM" child for `id` unless the tree already has a child with that id.
void ensureParamChild (juce::ValueTree& tree, const juce::String& id, float value)
{
    if (tree.getChildWithProperty ("id", id).isValid())
        return;
    juce::ValueTree child ("PARAM");
    child.setProperty ("id", id, nullptr);
    child.setProperty ("value", (double) value, nullptr);
    tree.appendChild (child, nullptr);
}

bool isFiniteNumber (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return true;
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (! value.isString())
        return false;
    const auto text = value.toString().trim();
    return text.isNotEmpty() && text.containsOnly ("0123456789+-.eE") && std::isfinite (text.getDoubleValue());
}

// A stored "value" that isn't a finite number ("nan", "inf", "1e999", text)
// would reach the audio thread as NaN or infinity: such a parameter takes its
// default instead. Returns the ids of the parameters the tree mentions.
juce::StringArray replaceUnusableValues (juce::ValueTree& tree)
{
    juce::StringArray mentioned;
    for (auto child : tree)
    {
        const auto id = child.getProperty ("id").toString();
        for (const auto& info : floatParameters)
            if (id == info.id && child.hasProperty ("value") && ! isFiniteNumber (child.getProperty ("value")))
                child.setProperty ("value", (double) info.defaultValue, nullptr);
        if (id == "roomOn" && child.hasProperty ("value") && ! isFiniteNumber (child.getProperty ("value")))
            child.setProperty ("value", 0.0, nullptr);
        if (child.hasType ("PARAM"))
            mentioned.add (id);
    }
    return mentioned;
}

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
        const auto settings = computeVoiceSettings (knobs);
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

        // The channels share nothing, so running both side by side gives each
        // exactly what running it alone would.
        if (ampChannels == 2)
            AmpChannel::processStereoBlock (amps[0], amps[1], buffer.getWritePointer (0), buffer.getWritePointer (1),
                                            numSamples);
        else if (ampChannels == 1)
            amps[0].processBlock (buffer.getWritePointer (0), numSamples);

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
        const auto xml = acceptedState (data, sizeInBytes);
        if (xml == nullptr)
            return;

        auto tree = juce::ValueTree::fromXml (*xml);
        ensureParamChild (tree, "roomOn", 0.0f);
        ensureParamChild (tree, "roomAmount", 25.0f);
        const auto mentioned = replaceUnusableValues (tree);
        parameters.replaceState (tree);

        // The tree keeps the current value of a parameter it doesn't mention;
        // a restored project must not depend on what was set before it.
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                if (! mentioned.contains (ranged->paramID))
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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};
} // namespace
