/*
 * Paints a rotary slider from the slider and geometry it is handed and keeps no state, so one
 * instance can serve a whole row of dials. Each layer goes over the one before: arcs, shadow,
 * knob, rim, pointer, and last the focus ring. The slider's name alone picks the dark or the light
 * look.
 */
#pragma once

#include "editor/Palette.h"
#include "core/Parameters.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// The panel's one feature dial, drawn larger and dark.
constexpr const ParameterInfo& featureParameter = params::response;

// Draws the panel's rotary dials: a light standard style, and a dark feature
// style for the feature parameter's dial (dials are named by their parameters).
class DialStyle final : public juce::LookAndFeel_V4
{
public:
    DialStyle() = default;
    ~DialStyle() override = default;

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override
    {
        // Compared as text, so a dial that was not given the parameter's name falls back to the
        // light style.
        const bool feature = slider.getName() == featureParameter.name;

        const float centreX = (float) x + (float) width * 0.5f;
        const float centreY = (float) y + (float) height * 0.5f;
        // The 9 pixel margin leaves room for the outer half of the stroke and for the focus ring:
        // a 105 pixel box gives 43.5, an 87 pixel box 34.5.
        const float radius = (float) juce::jmin (width, height) * 0.5f - 9.0f;
        const float toAngle = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle);

        juce::Path track, value;
        track.addCentredArc (centreX, centreY, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
        // At the very start the path stays empty: a round-capped stroke of no length could leave a
        // dot.
        if (sliderPosProportional > 0.0001f)
            value.addCentredArc (centreX, centreY, radius, radius, 0.0f, rotaryStartAngle, toAngle, true);

        const juce::PathStrokeType arcStroke (feature ? 4.8f : 3.0f, juce::PathStrokeType::curved,
                                              juce::PathStrokeType::rounded);
        g.setColour (dustColour);
        g.strokePath (track, arcStroke);
        g.setColour (tealColour);
        g.strokePath (value, arcStroke);

        const float diameter = radius * 1.73f;
        const float left = centreX - diameter * 0.5f;
        const float top = centreY - diameter * 0.5f;

        g.setColour (juce::Colours::black.withAlpha (0.07f));
        g.fillEllipse (left + 1.0f, top + 3.0f, diameter, diameter);

        g.setGradientFill (juce::ColourGradient (juce::Colour (feature ? 0xFF74A39E : 0xFFFAF8F1), left, top,
                                                 juce::Colour (feature ? 0xFF234C50 : 0xFFDEDED2), left + diameter,
                                                 top + diameter, false));
        g.fillEllipse (left, top, diameter, diameter);

        g.setColour (feature ? juce::Colour (0xFF98BAB2) : tealColour.withAlpha (0.6f));
        g.drawEllipse (left, top, diameter, diameter, 1.0f);

        // The pointer spans 0.44 to 0.75 of the arc radius: inside the knob, short of its rim.
        const float s = std::sin (toAngle);
        const float c = std::cos (toAngle);
        g.setColour (feature ? creamColour : tealColour);
        // Angles run clockwise from 12 o'clock and y grows downwards, hence sine for x and minus
        // cosine for y: at 2 pi the pointer stands straight up.
        g.drawLine (centreX + radius * s * 0.44f, centreY - radius * c * 0.44f, centreX + radius * s * 0.75f,
                    centreY - radius * c * 0.75f, feature ? 3.1f : 2.0f);

        if (slider.hasKeyboardFocus (false))
        {
            // An empty box gives a radius of -9 and a diameter near -15.6; the floor of 0 keeps
            // the ring's size from going negative.
            const float ring = juce::jmax (diameter + 14.0f, 0.0f);
            g.setColour (inkColour);
            g.drawEllipse (left - 7.0f, top - 7.0f, ring, ring, 1.0f);
        }
    }
};
} // namespace
