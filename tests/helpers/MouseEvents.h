#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A mouse event on `target` as the user's mouse gives it, inside the
// control, for driving a component's handlers directly in a test.
inline juce::MouseEvent mouseEventOn (juce::Component& target, juce::ModifierKeys mods, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> pos (10.0f, 10.0f);
    return { juce::Desktop::getInstance().getMainMouseSource(),
             pos,
             mods,
             0.0f,
             0.0f,
             0.0f,
             0.0f,
             0.0f,
             &target,
             &target,
             now,
             pos,
             now,
             clicks,
             false };
}
