/*
 * Draws the badge as vector shapes in fixed panel coordinates, back to front: a filled teal shape,
 * cream strokes over it, then two letters in the same cream.
 */
#pragma once

#include "editor/Palette.h"

#include <juce_graphics/juce_graphics.h>

namespace
{
// The badge at the panel's top left, in panel coordinates: it also makes the
// app's icon.
const juce::Rectangle<float> badgeBounds { 18.0f, 13.0f, 87.0f, 78.0f };

void drawBadge (juce::Graphics& g)
{
    // A cubic stays within the hull of its points, which here span x 18 to 105 and y 13 to 91:
    // exactly badgeBounds, so the two must change together.
    juce::Path badge;
    badge.startNewSubPath (32.0f, 29.0f);
    badge.cubicTo (47.0f, 13.0f, 77.0f, 13.0f, 91.0f, 29.0f);
    badge.cubicTo (105.0f, 47.0f, 83.0f, 72.0f, 62.0f, 91.0f);
    badge.cubicTo (41.0f, 73.0f, 18.0f, 47.0f, 32.0f, 29.0f);
    badge.closeSubPath();
    g.setColour (tealColour);
    g.fillPath (badge);

    // Start and end of each stroke; they meet at (62, 35) or (62, 50), mirrored about x = 62.
    constexpr float markLines[][4] = {
        { 62, 19, 62, 35 }, { 36, 25, 62, 35 }, { 88, 25, 62, 35 }, { 30, 37, 62, 35 },
        { 94, 37, 62, 35 }, { 30, 37, 62, 50 }, { 94, 37, 62, 50 }, { 62, 35, 62, 50 },
    };
    juce::Path mark;
    for (const auto& l : markLines)
    {
        mark.startNewSubPath (l[0], l[1]);
        mark.lineTo (l[2], l[3]);
    }
    g.setColour (creamColour);
    g.strokePath (mark, juce::PathStrokeType (1.2f, juce::PathStrokeType::curved, juce::PathStrokeType::butt));

    g.setFont (juce::Font (juce::FontOptions().withHeight (25.0f).withStyle ("Bold")));
    g.drawText ("VD", 42, 49, 42, 32, juce::Justification::centred, true);
}
} // namespace
