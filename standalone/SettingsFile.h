#pragma once

// The app's settings file as found on the disk, made safe for the
// framework's parser before it reads it.
#include "plugin/StateLoader.h"

#include <juce_data_structures/juce_data_structures.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace settingsfile
{
constexpr auto linksKey = "jackLinks";

// The text without its XML comments (which a user may add by hand and the
// app drops at its next save anyway); an unterminated one stays.
inline std::string withoutComments (std::string text)
{
    for (auto start = text.find ("<!--"); start != std::string::npos; start = text.find ("<!--", start))
    {
        const auto end = text.find ("-->", start + 4);
        if (end == std::string::npos)
            break;
        text.erase (start, end + 3 - start);
    }
    return text;
}

// Text beside elements inside a stored value: the framework's properties
// file reads each value by writing it out on one line, and its writer
// crashes on such an element (a null line break) once its attributes run long.
inline bool holdsMixedContent (const juce::XmlElement& element)
{
    bool text = false, elements = false;
    for (auto* child : element.getChildIterator())
    {
        if (child->isTextElement())
            text = true;
        else if (holdsMixedContent (*child))
            return true;
        else
            elements = true;
    }
    return text && elements;
}

inline bool storesMixedContent (const juce::XmlElement& properties)
{
    for (auto* value : properties.getChildWithTagNameIterator ("VALUE"))
        for (auto* child : value->getChildIterator())
            if (! child->isTextElement() && holdsMixedContent (*child))
                return true;
    return false;
}

// The framework's parser is given only text the plug-in's own loader would
// accept. Comments are taken out first; anything else unusable is moved
// aside under a name of its own (an earlier copy stays) and the app starts
// from defaults. Returns what the user should be told, if anything.
inline juce::String prepare (const juce::File& settingsFile)
{
    if (settingsFile.isDirectory())
        return "'" + settingsFile.getFullPathName()
               + "' is a folder, so the app cannot keep its settings: move the folder away and start it again";
    if (! settingsFile.existsAsFile())
        return {};
    juce::MemoryBlock contents;
    const bool loaded = settingsFile.loadFileAsData (contents);
    const std::string original (static_cast<const char*> (contents.getData()), contents.getSize());
    const auto text = withoutComments (original);
    const auto xml = loaded && isSafeXmlText (text.data(), text.size())
                         ? juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()))
                         : nullptr;
    if (xml == nullptr || ! xml->hasTagName ("PROPERTIES") || storesMixedContent (*xml))
    {
        const auto aside = settingsFile.withFileExtension (".settings.unreadable").getNonexistentSibling (false);
        settingsFile.moveFileTo (aside);
        return "the settings file could not be read and was kept as '" + aside.getFullPathName()
               + "'; starting from the defaults";
    }
    if (text != original)
        settingsFile.replaceWithData (text.data(), text.size());
    return {};
}

// Values of a file read in that would stop the app at every start: the
// framework parses the XML ones unchecked (and can loop forever on one that
// arrived escaped in an attribute), and sizes the stored tone's block from
// the number before its dot (a negative one asks for all memory). Such a
// value goes, and the app starts as if it had never been set.
inline void dropUnusableValues (juce::PropertySet& settings)
{
    for (const char* key : { "audioSetup", "inputLive", linksKey })
    {
        const auto text = settings.getValue (key).toStdString();
        if (! isSafeXmlText (text.data(), text.size()))
            settings.removeValue (key);
    }
    const auto tone = settings.getValue ("filterState");
    if (tone.isNotEmpty() && ! hasUsableBase64Size (tone))
        settings.removeValue ("filterState");
}

// The JACK links kept with the settings as (source port, destination port);
// none when it keeps none at all.
inline std::optional<std::set<std::pair<std::string, std::string>>> storedLinks (const juce::PropertySet& settings)
{
    const auto stored = settings.getXmlValue (linksKey);
    if (stored == nullptr)
        return {};
    std::set<std::pair<std::string, std::string>> links;
    for (auto* link : stored->getChildWithTagNameIterator ("LINK"))
        if (link->hasAttribute ("from") && link->hasAttribute ("to"))
            links.emplace (link->getStringAttribute ("from").toStdString(),
                           link->getStringAttribute ("to").toStdString());
    return links;
}
} // namespace settingsfile
