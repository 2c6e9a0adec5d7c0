#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/Base64.h"
#include "plugin/StateLoader.h"

// The plug-in's own state blob and the forms the framework's hosting wraps
// it in: the VST3 hosting's XML (the blob is the component state) and the
// LV2 hosting's state text (Turtle, the blob base64-encoded in one string
// property). Converting between them lets one state file serve either format.
namespace hostedstate
{
// The plug-in's URI followed by the framework's name for that property.
constexpr auto lv2BlobKey = VARNEL_LV2_URI ":StateString>";

// The LV2 hosting's state is text; anything else (a blob, the VST3 hosting's
// binary XML) is not read as text at all.
inline bool isLv2State (const juce::MemoryBlock& hosted)
{
    const auto* text = static_cast<const char*> (hosted.getData());
    // Strictly valid: the framework's text functions can read past the end of malformed UTF-8.
    return hosted.getSize() > 0 && isStrictUtf8 (text, hosted.getSize()) && hosted.toString().contains (lv2BlobKey);
}

// The blob's bytes from its text, empty for text that is none.
inline juce::MemoryBlock fromBase64 (const juce::String& text)
{
    const auto bytes = decodeBlobText (text.toRawUTF8());
    return bytes.has_value() ? juce::MemoryBlock (bytes->data(), bytes->size()) : juce::MemoryBlock();
}

inline juce::String toBase64 (const juce::MemoryBlock& blob)
{
    return encodeBlobText (bytesOf (blob));
}

inline juce::Range<int> encodedBlobRange (const juce::String& turtle)
{
    const int key = turtle.indexOf (lv2BlobKey);
    const int open = key < 0 ? -1 : turtle.indexOfChar (key, '"');
    const int close = open < 0 ? -1 : turtle.indexOfChar (open + 1, '"');
    return close < 0 ? juce::Range<int>() : juce::Range<int> (open + 1, close);
}

// The blob inside a hosted state of either form; a blob as it is; empty for
// anything else.
inline juce::MemoryBlock blobOf (const juce::MemoryBlock& hosted)
{
    if (isLv2State (hosted))
    {
        const auto turtle = hosted.toString();
        const auto range = encodedBlobRange (turtle);
        const auto text = turtle.substring (range.getStart(), range.getEnd());
        return range.isEmpty() ? juce::MemoryBlock() : fromBase64 (text);
    }
    // A file's bytes: checked as the plug-in checks a blob before the framework parses them.
    const auto xmlText = blobText (bytesOf (hosted));
    const auto xml = xmlText.has_value() && isSafeXmlText (xmlText->data(), xmlText->size())
                         ? juce::AudioProcessor::getXmlFromBinary (hosted.getData(), (int) hosted.getSize())
                         : nullptr;
    // (Tags compared exactly: the framework's lookup asserts on another case.)
    if (xml != nullptr && xml->getTagName() == "VST3PluginState")
    {
        for (auto* child : xml->getChildIterator())
            if (child->getTagName() == "IComponent")
                return fromBase64 (child->getAllSubText());
        return {};
    }
    return hosted;
}

// `current` (a state the hosting wrote, of either form) holding `blob`
// instead; empty if it has no place for one.
inline juce::MemoryBlock withBlob (const juce::MemoryBlock& current, const juce::MemoryBlock& blob)
{
    juce::MemoryBlock result;
    if (isLv2State (current))
    {
        const auto turtle = current.toString();
        const auto range = encodedBlobRange (turtle);
        if (! range.isEmpty())
        {
            const auto replaced = turtle.replaceSection (range.getStart(), range.getLength(), toBase64 (blob));
            result.append (replaced.toRawUTF8(), replaced.getNumBytesAsUTF8());
        }
        return result;
    }
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (current.getData(), (int) current.getSize()))
        if (auto* component = xml->getChildByName ("IComponent"))
        {
            component->deleteAllTextElements();
            component->addTextElement (toBase64 (blob));
            juce::AudioProcessor::copyXmlToBinary (*xml, result);
        }
    return result;
}
} // namespace hostedstate
