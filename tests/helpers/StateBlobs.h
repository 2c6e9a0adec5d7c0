#pragma once

#include <juce_core/juce_core.h>

#include <string>

// State blobs built byte by byte, for the cases the framework's own writer
// never produces (a wrong length field, text that isn't XML).
namespace stateblobs
{
inline juce::MemoryBlock withText (const std::string& text, int lengthField)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt (lengthField);
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock withText (const std::string& text)
{
    return withText (text, (int) text.size());
}
} // namespace stateblobs
