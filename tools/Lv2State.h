#pragma once

#include <juce_core/juce_core.h>

// The LV2 plug-in keeps the same state blob as the VST3, base64-encoded in
// one string property of its LV2 state. A host's LV2 state text (Turtle) and
// the blob convert into each other here, so state files stay one format
// whichever plug-in format wrote or reads them.
namespace lv2state
{
// The plug-in's URI followed by the framework's name for that property.
constexpr auto blobKey = "urn:varnel:loamridge:StateString>";

inline juce::Range<int> encodedBlobRange (const juce::String& turtle)
{
    const int key = turtle.indexOf (blobKey);
    const int open = key < 0 ? -1 : turtle.indexOfChar (key, '"');
    const int close = open < 0 ? -1 : turtle.indexOfChar (open + 1, '"');
    return close < 0 ? juce::Range<int>() : juce::Range<int> (open + 1, close);
}

// The blob held by a host's LV2 state text; empty if it holds none.
inline juce::MemoryBlock blobOf (const juce::String& turtle)
{
    juce::MemoryBlock blob;
    const auto range = encodedBlobRange (turtle);
    if (! range.isEmpty() && ! blob.fromBase64Encoding (turtle.substring (range.getStart(), range.getEnd())))
        blob.reset();
    return blob;
}

// `turtle` (a state the plug-in wrote) holding `blob` instead; empty if it
// holds no blob to replace.
inline juce::String withBlob (const juce::String& turtle, const juce::MemoryBlock& blob)
{
    const auto range = encodedBlobRange (turtle);
    if (range.isEmpty())
        return {};
    return turtle.replaceSection (range.getStart(), range.getLength(), blob.toBase64Encoding());
}
} // namespace lv2state
