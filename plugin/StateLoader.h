#pragma once

#include "core/Parameters.h"
#include "core/StateText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

// What the plug-in accepts as stored state: which blobs it takes (checked
// before the framework's XML parser sees them; the standalone app's settings
// file goes through the same text checks), and the repairs an accepted tree
// gets before the parameters adopt it.
namespace
{
// The framework's XML-in-binary wrapper, refusing blobs whose shape alone
// would make parsing them expensive or unsafe.
inline std::unique_ptr<juce::XmlElement> parseStateBlob (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return {};
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return {};
    const auto textLength = (size_t) std::min (sizeInBytes - 8, length);
    const auto* text = static_cast<const char*> (data) + 8;
    if (! isSafeXmlText (text, textLength))
        return {};
    return juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
}

inline bool hasUsableBase64Size (const juce::String& text)
{
    return hasUsableBase64Size (std::string_view (text.toRawUTF8()));
}

// The framework's value tree decodes an attribute named "base64:..." with
// that decoder; this plug-in writes none.
inline bool holdsUnusableBase64 (const juce::XmlElement& element)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (element.getAttributeName (i).startsWith ("base64:") && ! hasUsableBase64Size (element.getAttributeValue (i)))
            return true;
    for (auto* child : element.getChildIterator())
        if (holdsUnusableBase64 (*child))
            return true;
    return false;
}

// The state tree in a blob the plug-in takes as its state; null for one it
// ignores.
inline std::unique_ptr<juce::XmlElement> acceptedState (const void* data, int sizeInBytes)
{
    auto xml = parseStateBlob (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (stateType) || holdsUnusableBase64 (*xml))
        return {};
    return xml;
}

// Adds a "PARAM" child for `id` unless the tree already has a child with that id.
inline void ensureParamChild (juce::ValueTree& tree, const juce::String& id, float value)
{
    if (tree.getChildWithProperty ("id", id).isValid())
        return;
    juce::ValueTree child ("PARAM");
    child.setProperty ("id", id, nullptr);
    child.setProperty ("value", (double) value, nullptr);
    tree.appendChild (child, nullptr);
}

inline bool isFiniteNumber (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return true;
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (! value.isString())
        return false;
    const auto text = value.toString().trim();
    return text.isNotEmpty() && text.containsOnly ("0123456789+-.eE") && std::isfinite (text.getDoubleValue());
}

// A stored "value" that isn't a finite number ("nan", "inf", "1e999", text)
// would reach the audio thread as NaN or infinity: such a parameter takes its
// default instead. Returns the ids of the parameters the tree mentions.
inline juce::StringArray replaceUnusableValues (juce::ValueTree& tree)
{
    juce::StringArray mentioned;
    for (auto child : tree)
    {
        const auto id = child.getProperty ("id").toString();
        const auto* info = parameterWithId (id.toStdString());
        if (info != nullptr && child.hasProperty ("value") && ! isFiniteNumber (child.getProperty ("value")))
            child.setProperty ("value", (double) info->defaultValue, nullptr);
        if (child.hasType ("PARAM"))
            mentioned.add (id);
    }
    return mentioned;
}

// Adds, at their defaults, the parameters of later releases that a tree
// saved before them lacks: switches first, then the amounts they turn on,
// which is the order the room's two have always been added in.
inline void addLaterParameters (juce::ValueTree& tree)
{
    for (const bool switches : { true, false })
        for (const auto* info : parameterTable)
            if (info->since > 1 && info->isSwitch == switches)
                ensureParamChild (tree, info->id, info->defaultValue);
}

struct RestoredState
{
    juce::ValueTree tree;         // repaired, for the parameters to adopt
    juce::StringArray mentioned;  // ids of its "PARAM" children
};

inline std::optional<RestoredState> restoredState (const void* data, int sizeInBytes)
{
    const auto xml = acceptedState (data, sizeInBytes);
    if (xml == nullptr)
        return {};
    auto tree = juce::ValueTree::fromXml (*xml);
    addLaterParameters (tree);
    auto mentioned = replaceUnusableValues (tree);
    return RestoredState { std::move (tree), std::move (mentioned) };
}

} // namespace
