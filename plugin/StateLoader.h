#pragma once

#include "plugin/Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

// What the plug-in accepts as stored state: which blobs it takes (checked
// before the framework's XML parser sees them; the standalone app's settings
// file goes through the same text checks), and the repairs an accepted tree
// gets before the parameters adopt it.
namespace
{
// The parameter tree's type and the stored state's root tag.
constexpr auto stateType = "VarnelLoamridgeState";

// Far beyond any tree this plug-in writes. The framework's XML parser recurses
// once per level and pools every attribute name, so a hostile blob must not
// get to choose the depth or the number of attributes of one element.
constexpr int maxStateDepth = 32;
constexpr int maxStateAttributes = 64;

// A linear scan of the XML text for nesting depth and attributes per tag.
// Comments, CDATA, DOCTYPE and processing instructions other than the
// leading declaration are refused too: this plug-in never writes them, and
// the framework's parser can loop forever on a processing instruction that
// follows element text.
inline bool stateShapeIsReasonable (const char* text, size_t length)
{
    int depth = 0, attributes = 0;
    bool inTag = false, firstTag = true;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i)
    {
        const char c = text[i];
        const char next = i + 1 < length ? text[i + 1] : '\0';
        if (c == '<')
        {
            if (next == '!' || (next == '?' && ! firstTag))
                return false;
            firstTag = false;
            inTag = true;
            attributes = 0;
            if (next == '/')
                --depth;
            else if (next != '?' && ++depth > maxStateDepth)
                return false;
        }
        else if (c == '>')
        {
            inTag = false;
        }
        else if (inTag && c == '/' && next == '>')
        {
            --depth;
        }
        else if (inTag && c == '=' && ++attributes > maxStateAttributes)
        {
            return false;
        }
    }
    return true;
}

// Well-formed UTF-8 up to the first zero byte (where the text ends). The
// framework's UTF-8 reader trusts a lead byte's count of continuation bytes
// and can step over the terminator of a malformed sequence, so only strictly
// valid text may reach its XML parser; malformed text isn't XML anyway.
inline bool isStrictUtf8 (const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    for (size_t i = 0; i < length && bytes[i] != 0;)
    {
        const unsigned lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        size_t extra;
        std::uint32_t smallest;
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1, smallest = 0x80;
        else if (lead >= 0xe0 && lead <= 0xef)
            extra = 2, smallest = 0x800;
        else if (lead >= 0xf0 && lead <= 0xf4)
            extra = 3, smallest = 0x10000;
        else
            return false;
        if (length - i <= extra)
            return false;
        std::uint32_t codePoint = lead & (0x3fu >> extra);
        for (size_t k = 1; k <= extra; ++k)
        {
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3fu);
        }
        if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// Text the framework's XML parser may be given: strictly valid UTF-8 of a
// harmless shape.
inline bool isSafeXmlText (const char* text, size_t length)
{
    return isStrictUtf8 (text, length) && stateShapeIsReasonable (text, length);
}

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

// The state tree in a blob the plug-in takes as its state; null for one it
// ignores.
inline std::unique_ptr<juce::XmlElement> acceptedState (const void* data, int sizeInBytes)
{
    auto xml = parseStateBlob (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (stateType))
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

// Projects saved before the room existed restore with it at its defaults,
// added in this order.
constexpr const ParameterInfo* addedAfterFirstRelease[] = { &params::roomOn, &params::roomAmount };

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
    for (const auto* info : addedAfterFirstRelease)
        ensureParamChild (tree, info->id, info->defaultValue);
    auto mentioned = replaceUnusableValues (tree);
    return RestoredState { std::move (tree), std::move (mentioned) };
}

} // namespace
