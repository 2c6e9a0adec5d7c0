/*
 * Holds the editor's shared colours as fully opaque ARGB values, for badge, dials and panel alike.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace
{
const juce::Colour inkColour { 0xFF182E32 };
const juce::Colour creamColour { 0xFFF5F0E8 };
const juce::Colour tealColour { 0xFF3F817E };
const juce::Colour brassColour { 0xFFA88B47 };
const juce::Colour slateColour { 0xFF677775 };
const juce::Colour dustColour { 0xFFD9D1C5 };
} // namespace
