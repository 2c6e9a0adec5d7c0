#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/Parameters.h"
#include "core/Sound.h"
#include "plugin/ParameterLayout.h"
#include "plugin/StateLoader.h"
#include "core/Tail.h"

namespace
{
class Processor final : public juce::AudioProcessor
{
public:
    Processor()
        : AudioProcessor (BusesProperties()
                              .withInput ("Guitar In", juce::AudioChannelSet::stereo(), true)
                              .withOutput ("Amp Out", juce::AudioChannelSet::stereo(), true)),
          parameters (*this, nullptr, stateType, createParameterLayout())
    {
        for (std::size_t i = 0; i < parameterCount; ++i)
        {
            rawValues[i] = parameters.getRawParameterValue (parameterTable[i]->id);
            jassert (rawValues[i] != nullptr);
        }

        // The tree seeds each raw value with the unsnapped round trip of its
        // default (Response would read 54.0000038 until first moved); start
        // them on the step grid the parameter itself holds.
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                parameters.getRawParameterValue (ranged->paramID)->store (ranged->convertFrom0to1 (ranged->getValue()));
    }

    const juce::String getName() const override { return VARNEL_PRODUCT_NAME; }

    void prepareToPlay (double sampleRate, int) override { engine.prepare (sampleRate, readControls()); }

    void releaseResources() override {}

    // Double precision stays the framework's (unsupported) default.
    using AudioProcessor::processBlock;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        juce::ScopedNoDenormals noDenormals;

        playInPlace (engine, buffer.getArrayOfWritePointers(), buffer.getNumChannels(), getTotalNumInputChannels(),
                     buffer.getNumSamples(), readControls());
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
        auto state = parameters.copyState();
        // A switch plays 0 or 1 but holds whatever a host gave it; stored as
        // held, the host reads the same value from the reloaded project.
        forEachParameter ([&] (const ParameterInfo& info, juce::RangedAudioParameter& parameter) {
            auto child = state.getChildWithProperty ("id", parameter.paramID);
            if (info.isSwitch && child.isValid())
                child.setProperty ("value", (double) parameter.getValue(), nullptr);
        });
        if (const auto xml = state.createXml())
            copyXmlToBinary (*xml, destData);
    }

    void setStateInformation (const void* data, int sizeInBytes) override
    {
        const auto restored = restoredState (data, sizeInBytes);
        if (! restored.has_value())
            return;
        parameters.replaceState (restored->tree);

        // The tree leaves a parameter it doesn't mention where it was, and
        // gives a switch only the value it plays: every parameter takes the
        // value read instead, so a restored project depends on nothing set
        // before it, and a host reads back the switch value it gave.
        forEachParameter ([&] (const ParameterInfo& info, juce::RangedAudioParameter& parameter) {
            const float stored = restored->values[indexOf (info)];
            // Not a switch's own conversion, which would snap it.
            const float target = info.isSwitch ? normalisedFromPlain (info, stored) : parameter.convertTo0to1 (stored);
            if (! juce::exactlyEqual (parameter.getValue(), target))
                parameter.setValueNotifyingHost (target);
        });
    }

    // Accepts mono to mono and stereo to stereo; mono to stereo fails the first test, and a
    // disabled pair of buses the second.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        const auto out = layouts.getMainOutputChannelSet();
        if (in != out)
            return false;
        return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
    }

    // One atomic load per parameter, played as every format plays it.
    EngineControls readControls() const
    {
        ParameterValues values;
        for (std::size_t i = 0; i < parameterCount; ++i)
            values[i] = rawValues[i]->load();
        return controlsFrom (playedValues (values));
    }

    juce::AudioProcessorValueTreeState parameters;

private:
    template <typename Visit>
    void forEachParameter (Visit&& visit)
    {
        for (const auto* info : parameterTable)
            if (auto* parameter = parameters.getParameter (info->id))
                visit (*info, *parameter);
    }

    std::array<std::atomic<float>*, parameterCount> rawValues {}; // in table order
    Engine engine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};
} // namespace
