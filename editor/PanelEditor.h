/*
 * Wraps the panel in an editor and ties each control to the tree's parameter with the same id. The
 * framework's attachments then carry values both ways, and live as long as the panel holds them.
 */
#pragma once

// The panel as the framework's editor, on the processor's parameter tree: the
// VST3's and the app's.
#include "editor/Panel.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
class TreeBinding final : public PanelBinding
{
public:
    explicit TreeBinding (juce::AudioProcessorValueTreeState& stateIn) : state (stateIn) {}

    std::unique_ptr<Attachment> attach (const ParameterInfo& info, juce::Slider& slider) override
    {
        return std::make_unique<Held<juce::AudioProcessorValueTreeState::SliderAttachment>> (state, info.id, slider);
    }

    std::unique_ptr<Attachment> attach (const ParameterInfo& info, juce::Button& button) override
    {
        return std::make_unique<Held<juce::AudioProcessorValueTreeState::ButtonAttachment>> (state, info.id, button);
    }

private:
    // Gives the unrelated framework attachment types a common base, so that the panel can own and
    // delete either through Attachment's virtual destructor.
    template <typename FrameworkAttachment>
    struct Held final : Attachment
    {
        template <typename Control>
        Held (juce::AudioProcessorValueTreeState& s, const char* id, Control& control) : held (s, id, control)
        {}

        FrameworkAttachment held;
    };

    juce::AudioProcessorValueTreeState& state;
};

class PanelEditor final : public juce::AudioProcessorEditor
{
public:
    PanelEditor (juce::AudioProcessor& owner, juce::AudioProcessorValueTreeState& state)
        : AudioProcessorEditor (owner), binding (state), panel (binding)
    {
        addAndMakeVisible (panel);
        // The panel has already sized itself in its constructor, so the editor takes that size.
        setSize (panel.getWidth(), panel.getHeight());
    }

private:
    // Must stay ahead of the panel, whose constructor attaches through it.
    TreeBinding binding;
    Panel panel;
};
} // namespace
