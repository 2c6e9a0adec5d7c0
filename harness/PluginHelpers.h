#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/Parameters.h"

#include <map>
#include <memory>
#include <stdexcept>

// The processor in-process, driven the way a host drives it: shared by the
// tests, the benchmarks and the reference renderer.

namespace pluginhelpers
{
inline std::unique_ptr<juce::AudioProcessor> createProcessor()
{
    return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
}

// A mistyped ID is an error in every build, not a compiled-out assertion.
inline juce::RangedAudioParameter* parameter (juce::AudioProcessor& p, const juce::String& id)
{
    for (auto* param : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
            ranged != nullptr && ranged->paramID == id)
            return ranged;
    throw std::invalid_argument ("no parameter with the ID '" + id.toStdString() + "'");
}

// Sets a parameter in its own units the way a host does: normalised, with a gesture.
inline void setParameter (juce::AudioProcessor& p, const juce::String& id, float value)
{
    auto* param = parameter (p, id);
    param->beginChangeGesture();
    param->setValueNotifyingHost (param->convertTo0to1 (value));
    param->endChangeGesture();
}

inline float parameterValue (juce::AudioProcessor& p, const juce::String& id)
{
    auto* param = parameter (p, id);
    return param->convertFrom0to1 (param->getValue());
}

// The same, named by the table's entry rather than by its ID's text.
inline juce::RangedAudioParameter* parameter (juce::AudioProcessor& p, const ParameterInfo& info)
{
    return parameter (p, info.id);
}

inline void setParameter (juce::AudioProcessor& p, const ParameterInfo& info, float value)
{
    setParameter (p, juce::String (info.id), value);
}

inline float parameterValue (juce::AudioProcessor& p, const ParameterInfo& info)
{
    return parameterValue (p, juce::String (info.id));
}

// An editor opened and closed the way a host's wrapper does it: asked of the
// processor, which is told before the editor goes.
class OpenedEditor
{
public:
    explicit OpenedEditor (juce::AudioProcessor& p) : processor (p), editor (p.createEditorIfNeeded()) {}
    ~OpenedEditor() { close(); }

    void close()
    {
        if (editor == nullptr)
            return;
        processor.editorBeingDeleted (editor.get());
        editor.reset();
    }

    juce::AudioProcessorEditor* get() const { return editor.get(); }
    juce::AudioProcessorEditor* operator->() const { return editor.get(); }

private:
    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    JUCE_DECLARE_NON_COPYABLE (OpenedEditor)
};

// Runs the message loop until `condition` holds. The bound only stops a
// broken build from hanging; a busy machine just takes longer to get there.
template <typename Condition>
bool dispatchUntil (Condition&& condition, juce::uint32 boundMs = 60000)
{
    const auto end = juce::Time::getMillisecondCounter() + boundMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// The same layout in and out; false if the processor refuses it.
inline bool setLayout (juce::AudioProcessor& p, const juce::AudioChannelSet& set)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return p.setBusesLayout (layout);
}

// Runs `input` (one vector per channel) through the processor in blocks.
inline std::vector<std::vector<float>> process (juce::AudioProcessor& p, std::vector<std::vector<float>> input,
                                                int blockSize)
{
    const int numChannels = (int) input.size();
    const int numSamples = (int) input[0].size();
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::MidiBuffer midi;
    for (int start = 0; start < numSamples; start += blockSize)
    {
        const int n = std::min (blockSize, numSamples - start);
        buffer.setSize (numChannels, n, false, false, true);
        for (int ch = 0; ch < numChannels; ++ch)
            buffer.copyFrom (ch, 0, input[(size_t) ch].data() + start, n);
        p.processBlock (buffer, midi);
        for (int ch = 0; ch < numChannels; ++ch)
            std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + n, input[(size_t) ch].data() + start);
    }
    return input;
}
} // namespace pluginhelpers
