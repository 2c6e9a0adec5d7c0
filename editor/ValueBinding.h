#pragma once

#include "editor/PanelBinding.h"
#include "core/Parameters.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace
{
// What the panel does, for a host to hear: a value moved (in the parameter's
// own units, as it plays), and a control grabbed and released around the
// moves, so that the host can write automation meanwhile.
struct PanelCallbacks
{
    std::function<void (const ParameterInfo&, float)> valueChanged;
    std::function<void (const ParameterInfo&)> gestureBegan, gestureEnded;
};

// The panel on values a host holds (a plug-in's ports or parameters), with
// no framework processor: show() puts the host's value on its control, and
// the callbacks tell the host what the panel did. A value the host sent is
// never sent back.
class ValueBinding final : public PanelBinding
{
public:
    ValueBinding (const ParameterValues& initial, PanelCallbacks callbacksIn)
        : values (initial), callbacks (std::move (callbacksIn))
    {}

    void show (const ParameterInfo& info, float value)
    {
        const auto i = indexOf (info);
        if (i >= parameterCount)
            return;
        values[i] = playedValue (info, value);
        if (links[i] != nullptr)
            links[i]->update();
    }

    float value (const ParameterInfo& info) const { return values[indexOf (info)]; }

    std::unique_ptr<Attachment> attach (const ParameterInfo& info, juce::Slider& slider) override
    {
        return std::make_unique<SliderLink> (*this, info, slider);
    }

    std::unique_ptr<Attachment> attach (const ParameterInfo& info, juce::Button& button) override
    {
        return std::make_unique<ButtonLink> (*this, info, button);
    }

private:
    struct Link : Attachment
    {
        Link (ValueBinding& bindingIn, const ParameterInfo& infoIn) : binding (bindingIn), info (infoIn)
        {
            binding.links[indexOf (info)] = this;
        }

        ~Link() override { binding.links[indexOf (info)] = nullptr; }

        // The held value onto the control, without a word back.
        void update()
        {
            const juce::ScopedValueSetter<bool> fromHost (updating, true);
            show (binding.values[indexOf (info)]);
        }

        // The control moved: the host hears of a changed value only.
        void moved (float value)
        {
            if (updating)
                return;
            value = playedValue (info, value);
            auto& held = binding.values[indexOf (info)];
            if (juce::exactlyEqual (value, held))
                return;
            held = value;
            if (binding.callbacks.valueChanged)
                binding.callbacks.valueChanged (info, value);
        }

        void gesture (bool starting)
        {
            if (updating)
                return;
            if (auto& call = starting ? binding.callbacks.gestureBegan : binding.callbacks.gestureEnded)
                call (info);
        }

        virtual void show (float value) = 0;

        ValueBinding& binding;
        const ParameterInfo& info;
        bool updating = false;
    };

    // As the framework's slider attachment sets a slider up for a parameter of
    // the same range: the same steps, drag and wheel, on the shared value path.
    struct SliderLink final : Link, private juce::Slider::Listener
    {
        SliderLink (ValueBinding& b, const ParameterInfo& i, juce::Slider& s) : Link (b, i), slider (s)
        {
            const auto* parameter = &info;
            juce::NormalisableRange<double> range (
                info.start, info.end,
                [parameter] (double, double, double v) { return (double) plainFromNormalised (*parameter, (float) v); },
                [parameter] (double, double, double v) { return (double) normalisedFromPlain (*parameter, (float) v); },
                [parameter] (double, double, double v) { return (double) snappedValue (*parameter, (float) v); });
            range.interval = info.interval;
            slider.textFromValueFunction = [parameter] (double v) {
                return juce::String (readoutText (*parameter, v));
            };
            slider.setNormalisableRange (range);
            slider.setDoubleClickReturnValue (true, info.defaultValue);
            update();
            slider.addListener (this);
        }

        ~SliderLink() override { slider.removeListener (this); }

        void show (float value) override { slider.setValue (value, juce::sendNotificationSync); }
        void sliderValueChanged (juce::Slider*) override { moved ((float) slider.getValue()); }
        void sliderDragStarted (juce::Slider*) override { gesture (true); }
        void sliderDragEnded (juce::Slider*) override { gesture (false); }

        juce::Slider& slider;
    };

    // A click is a whole gesture: grabbed, set, released.
    struct ButtonLink final : Link, private juce::Button::Listener
    {
        ButtonLink (ValueBinding& b, const ParameterInfo& i, juce::Button& bt) : Link (b, i), button (bt)
        {
            update();
            button.addListener (this);
        }

        ~ButtonLink() override { button.removeListener (this); }

        void show (float value) override { button.setToggleState (value > info.start, juce::sendNotificationSync); }

        void buttonClicked (juce::Button*) override
        {
            const float value = button.getToggleState() ? info.end : info.start;
            if (juce::exactlyEqual (value, binding.values[indexOf (info)]))
                return;
            gesture (true);
            moved (value);
            gesture (false);
        }

        juce::Button& button;
    };

    ParameterValues values;
    PanelCallbacks callbacks;
    std::array<Link*, parameterCount> links {};
};
} // namespace
