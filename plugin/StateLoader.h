#pragma once

#include "core/Parameters.h"
#include "core/StateBlob.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string_view>

// A stored state as the framework's processor adopts it: the values and the
// document from the one reader every format shares, read once, and the
// framework's tree of that document only to carry what this version doesn't
// know (other children and attributes) through the next save.
namespace
{
inline std::string_view bytesOf (const void* data, size_t size)
{
    return data == nullptr ? std::string_view() : std::string_view (static_cast<const char*> (data), size);
}

inline std::string_view bytesOf (const juce::MemoryBlock& block)
{
    return bytesOf (block.getData(), block.getSize());
}

inline bool hasUsableBase64Size (const juce::String& text)
{
    return ::hasUsableBase64Size (std::string_view (text.toRawUTF8()));
}

// Whether a blob is one the plug-in takes as its state.
inline bool isAcceptedState (const juce::MemoryBlock& blob)
{
    return storedValues (bytesOf (blob)).has_value();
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

// Adds, at their defaults, the parameters of later releases that a tree
// saved before them lacks: switches first, then the amounts they turn on,
// which is the order the room's two have always been added in (and so the
// order a re-saved old project lists them in).
inline void addLaterParameters (juce::ValueTree& tree)
{
    for (const bool switches : { true, false })
        for (const auto* info : parameterTable)
            if (info->since > 1 && info->isSwitch == switches)
                ensureParamChild (tree, info->id, info->defaultValue);
}

// The framework's tree of a document core's reader read, as the framework
// builds one from its own parse (an attribute named "base64:..." decoded into
// a block), so the state is read once.
inline juce::ValueTree treeOf (const StoredElement& element)
{
    const auto text = [] (const std::string& s) { return juce::String::fromUTF8 (s.data(), (int) s.size()); };
    juce::ValueTree tree (text (element.name));
    for (const auto& [name, value] : element.attributes)
    {
        const auto bytes = name.rfind ("base64:", 0) == 0 ? decodeBlobText (value) : std::nullopt;
        if (bytes.has_value() && name.size() > 7)
            tree.setProperty (text (name.substr (7)), juce::MemoryBlock (bytes->data(), bytes->size()), nullptr);
        else if (! bytes.has_value())
            tree.setProperty (text (name), text (value), nullptr);
    }
    for (const auto& child : element.children)
        tree.appendChild (treeOf (child), nullptr);
    return tree;
}

struct RestoredState
{
    juce::ValueTree tree;   // for the parameters to adopt
    ParameterValues values; // as stored, in table order
};

inline std::optional<RestoredState> restoredState (const void* data, int sizeInBytes)
{
    const auto stored = storedState (bytesOf (data, (size_t) std::max (sizeInBytes, 0)));
    if (! stored.has_value())
        return {};
    const auto* values = &stored->values;
    auto tree = treeOf (stored->document);
    // The parameters bind to any child with their id, and not always the
    // first: each keeps one, the "PARAM" child that was read, holding the
    // value read, so a save writes what plays and nothing unreadable
    // reaches the audio thread even for a moment.
    for (std::size_t i = 0; i < parameterCount; ++i)
    {
        const juce::var id (parameterTable[i]->id);
        bool kept = false;
        for (int c = 0; c < tree.getNumChildren();)
        {
            auto child = tree.getChild (c);
            if (child.getProperty ("id") != id)
                ++c;
            else if (! kept && child.hasType ("PARAM"))
                kept = true, child.setProperty ("value", (double) (*values)[i], nullptr), ++c;
            else
                tree.removeChild (c, nullptr);
        }
    }
    addLaterParameters (tree);
    return RestoredState { std::move (tree), *values };
}

} // namespace
