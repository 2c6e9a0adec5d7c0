#pragma once

// The app's settings file as found on the disk, made safe for the
// framework's parser before it reads it.
#include "plugin/StateLoader.h"

#include <juce_core/juce_core.h>

#include <string>

namespace settingsfile
{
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
    if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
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
} // namespace settingsfile
