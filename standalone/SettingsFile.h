#pragma once

// The app's settings file, read once, by this file alone: at most
// `maxFileSize` bytes of a regular file, taken value by value, each value
// checked for what will read it (the framework's XML parser and base64
// decoder, its file names) before anything does. What is usable is kept;
// what is not is set aside with the original file, and the user is told in
// one line. The framework's own properties file is not used: it reads the
// whole file unchecked, whatever the file is, and falls back on a "common"
// file that, with the folder this app names, is the same file.
#include "plugin/StateLoader.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace settingsfile
{
constexpr auto linksKey = "jackLinks";

// Far beyond the few kilobytes the app writes, even with hundreds of JACK links.
constexpr size_t maxFileSize = 1 << 20;
constexpr size_t maxValues = 256;

// The values the app and the framework read as XML, with the tag each holds.
constexpr std::pair<const char*, const char*> xmlValues[] {
    { "audioSetup", "DEVICESETUP" },
    { "inputLive", "INPUTS" },
    { linksKey, "JACKLINKS" },
};

// Text beside elements inside a stored value: the framework writes such an
// element out on one line with a null line break once its attributes run
// long, and crashes.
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

// The file's bytes as found, read without waiting on anything.
struct Found
{
    enum Kind
    {
        nothing,    // no file yet
        folder,     // a folder where the file goes
        notAFile,   // a device, a pipe, a socket, or a link to one
        unreadable, // a file the system would not let us read
        bytes,
    } kind = nothing;
    std::string contents; // at most the bound
    bool cut = false;     // the file holds more than the bound
    int error = 0;
};

// What is at `path`, and up to `limit` bytes of it if it is a regular
// file. Only a regular file is opened: opening a device can wait or act.
inline Found readAtMost (const juce::File& path, size_t limit)
{
    Found found;
    const auto name = path.getFullPathName();
    struct stat st = {};
    if (::stat (name.toRawUTF8(), &st) != 0)
    {
        found.error = errno;
        found.kind = errno == ENOENT ? Found::nothing : Found::unreadable;
        return found;
    }
    if (S_ISDIR (st.st_mode))
        return found.kind = Found::folder, found;
    if (! S_ISREG (st.st_mode))
        return found.kind = Found::notAFile, found;
    // Non-blocking and checked again once open: what was looked at may have
    // been replaced by a pipe meanwhile.
    const int fd = ::open (name.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode))
    {
        found.error = errno;
        found.kind = fd < 0 ? Found::unreadable : Found::notAFile;
        if (fd >= 0)
            ::close (fd);
        return found;
    }
    found.kind = Found::bytes;
    char buffer[1 << 14];
    while (found.contents.size() <= limit)
    {
        const auto n = ::read (fd, buffer, std::min (sizeof buffer, limit + 1 - found.contents.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            found.error = errno;
            found.kind = Found::unreadable;
            break;
        }
        if (n == 0)
            break;
        found.contents.append (buffer, (size_t) n);
    }
    ::close (fd);
    if (found.contents.size() > limit)
    {
        found.contents.resize (limit);
        found.cut = true;
    }
    return found;
}

// A strict reader of the properties document the app writes: <PROPERTIES>
// holding <VALUE name="..." val="..."/> or <VALUE name="...">element</VALUE>.
// A value that is not well formed is skipped (reading goes on at the next
// <VALUE>), and a document that ends early keeps the values before the end.
namespace
{
class DocumentReader : XmlCursor
{
public:
    struct Value
    {
        std::string name, val;
        std::optional<std::string_view> element; // the first child element's text
    };

    explicit DocumentReader (std::string_view document) : XmlCursor { document } {}

    // Whether `xml` is one well-formed element (blanks around it allowed)
    // whose names the framework's parser takes without an assertion.
    static bool isOneElement (std::string_view xml)
    {
        DocumentReader reader (xml);
        reader.skipBlanks();
        if (reader.peek() != '<' || ! reader.element (0))
            return false;
        reader.skipBlanks();
        return reader.at == xml.size();
    }

    bool isPropertiesDocument = false; // it starts as one
    bool damaged = false;              // a part of it that is not well formed was skipped
    bool endsEarly = false;            // no </PROPERTIES>
    std::vector<Value> values;

    void read()
    {
        if (text.compare (0, 3, "\xef\xbb\xbf") == 0)
            at = 3;
        skipMisc();
        if (text.compare (at, 5, "<?xml") == 0)
        {
            const auto end = text.find ("?>", at);
            if (end == text.npos)
                return;
            at = end + 2;
        }
        skipMisc();
        Tag root;
        if (peek() != '<' || ! startTag (root, nullptr) || root.name != "PROPERTIES")
            return;
        isPropertiesDocument = true;
        if (root.closed)
            return;
        while (at < text.size())
        {
            skipMisc();
            if (text.compare (at, 2, "</") == 0)
            {
                const auto start = at;
                at += 2;
                if (name() == "PROPERTIES" && (skipBlanks(), peek() == '>'))
                    return;
                resyncFrom (start);
                continue;
            }
            if (peek() != '<')
            {
                ++at; // text between values, which the app never writes
                continue;
            }
            const auto start = at;
            Value value;
            if (topLevelElement (value))
            {
                if (! value.name.empty())
                    values.push_back (std::move (value));
            }
            else if (at < text.size())
                resyncFrom (start); // (one that runs to the end is the file cut short)
        }
        endsEarly = true;
    }

private:
    // The last search for a comment's end: a later one from inside the span
    // it searched has the same answer, so that comments opened again and
    // again (as skipped values may hold) cost one search, not one each.
    size_t searchedFrom = std::string_view::npos, searchFound = std::string_view::npos;

    size_t commentEnd (size_t from)
    {
        if (searchedFrom == text.npos || from < searchedFrom || from > searchFound)
            searchedFrom = from, searchFound = text.find ("-->", from);
        return searchFound;
    }

    struct Tag
    {
        std::string_view name;
        bool closed = false;
    };

    // Blanks and comments.
    void skipMisc()
    {
        for (;;)
        {
            skipBlanks();
            if (text.compare (at, 4, "<!--") != 0)
                return;
            const auto end = commentEnd (at + 4);
            at = end == text.npos ? text.size() : end + 3;
        }
    }

    void resyncFrom (size_t start)
    {
        damaged = true;
        const auto next = text.find ("<VALUE", start + 1);
        at = next == text.npos ? text.size() : next;
    }

    // A start tag from its '<' to past its '>' or "/>"; the attributes named
    // "name" and "val" into `value`, if given.
    bool startTag (Tag& tag, Value* value)
    {
        ++at;
        tag.name = name();
        if (tag.name.empty())
            return false;
        std::set<std::string_view> names;
        for (;;)
        {
            const bool blank = skipBlanks();
            if (peek() == '>' || (peek() == '/' && peek (1) == '>'))
            {
                tag.closed = peek() == '/';
                at += tag.closed ? 2 : 1;
                return true;
            }
            const auto attribute = name();
            if (! blank || attribute.empty() || ! names.insert (attribute).second)
                return false;
            skipBlanks();
            if (peek() != '=')
                return false;
            ++at;
            skipBlanks();
            std::string* out = value == nullptr      ? nullptr
                               : attribute == "name" ? &value->name
                               : attribute == "val"  ? &value->val
                                                     : nullptr;
            if (! quoted (out))
                return false;
        }
    }

    // An element from its '<' to past its end, with all it holds.
    bool element (int depth)
    {
        Tag tag;
        return depth <= maxStateDepth && startTag (tag, nullptr) && content (tag, depth, nullptr);
    }

    // What an element holds, up to past its end tag; where the text of its
    // first child element starts and ends, into `firstChild` if given.
    bool content (Tag& tag, int depth, std::optional<std::string_view>* firstChild)
    {
        while (! tag.closed)
        {
            if (text.compare (at, 4, "<!--") == 0)
            {
                const auto end = commentEnd (at + 4);
                if (end == text.npos)
                    return false;
                at = end + 3;
            }
            else if (text.compare (at, 2, "</") == 0)
            {
                at += 2;
                if (name() != tag.name || (skipBlanks(), peek() != '>'))
                    return false;
                ++at;
                tag.closed = true;
            }
            else if (peek() == '<')
            {
                const auto childStart = at;
                if (! isNameChar (peek (1)) || ! element (depth + 1))
                    return false;
                if (firstChild != nullptr && ! firstChild->has_value())
                    *firstChild = text.substr (childStart, at - childStart);
            }
            else if (peek() == '&')
            {
                if (! reference (nullptr))
                    return false;
            }
            else if (peek() == '\0')
                return false;
            else
                ++at;
        }
        return true;
    }

    // A child of <PROPERTIES>: a <VALUE> is kept, any other element skipped.
    bool topLevelElement (Value& value)
    {
        Tag tag;
        if (! isNameChar (peek (1)) || ! startTag (tag, &value))
            return false;
        if (tag.name == "VALUE")
            return content (tag, 1, &value.element);
        value = {};
        return content (tag, 1, nullptr);
    }
};
} // namespace

// The tags the app and the framework look values' children up by: their
// lookup asserts on a tag that differs from the one looked for only in case.
inline bool namesATagInTheWrongCase (const juce::XmlElement& element)
{
    for (const char* looked : { "DEVICESETUP", "MIDIINPUT", "INPUTS", "DEVICE", "JACKLINKS", "LINK" })
        if (element.getTagName().equalsIgnoreCase (looked) && element.getTagName() != looked)
            return true;
    for (auto* child : element.getChildIterator())
        if (! child->isTextElement() && namesATagInTheWrongCase (*child))
            return true;
    return false;
}

// `text` as XML if the framework's parser may be given it and it is an
// element without mixed content; else nothing. (Checked as bytes first: the
// framework's UTF-8 reader can step past the end of malformed text.)
inline std::unique_ptr<juce::XmlElement> checkedXml (std::string_view text)
{
    const auto first = text.find_first_not_of (" \t\r\n");
    if (first == text.npos || text[first] != '<' || text.find ('\0') != text.npos
        || ! isSafeXmlText (text.data(), text.size()) || ! DocumentReader::isOneElement (text))
        return nullptr;
    auto xml = juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
    if (xml == nullptr || holdsMixedContent (*xml) || namesATagInTheWrongCase (*xml))
        return nullptr;
    return xml;
}

inline std::unique_ptr<juce::XmlElement> checkedXml (const juce::String& text)
{
    return checkedXml (std::string_view (text.toRawUTF8()));
}

// What a reading of the file kept, and what it set aside, in the user's words.
struct Reading
{
    std::map<juce::String, juce::String> values;
    juce::StringArray setAside; // parts of the file not kept
    juce::StringArray notes;    // kept, but the user should know
    bool wholeFileUnreadable = false;
};

constexpr auto endsEarly = "its end (it stops before its closing tag)";

// What a value is to the user.
inline juce::String describe (const juce::String& key)
{
    if (key == "audioSetup")
        return "the audio device";
    if (key == "inputLive")
        return "the inputs' mute choices";
    if (key == linksKey)
        return "the JACK connections";
    if (key == "filterState")
        return "the stored tone";
    return "the setting '" + key + "'";
}

// Whether one value may be kept; the stored tone's values that are no
// number are noted.
inline bool usable (const juce::String& key, const juce::String& value, juce::StringArray& notes)
{
    if (value.isEmpty())
        return true; // the framework's "none chosen"
    for (const auto& [xmlKey, tag] : xmlValues)
        if (key == xmlKey)
        {
            // (Exactly: the framework asserts on a tag that differs in case.)
            const auto xml = checkedXml (value);
            return xml != nullptr && xml->getTagName() == tag;
        }
    if (key == "filterState")
    {
        // The framework's decoder sizes its block from the number before
        // the dot: only one the plug-in could have written gets there.
        juce::MemoryBlock blob;
        UnreadableValues unreadable;
        if (! hasUsableBase64Size (value) || ! blob.fromBase64Encoding (value)
            || ! storedValues (bytesOf (blob), &unreadable).has_value())
            return false;
        juce::StringArray named;
        for (const auto* info : parameterTable)
            if (const auto& text = unreadable[indexOf (*info)])
                named.add (juce::String (info->name) + " ('"
                           + juce::String::fromUTF8 (text->data(), (int) std::min<size_t> (text->size(), 20)) + "')");
        if (! named.isEmpty())
            notes.add ("the stored tone's " + named.joinIntoString (", ") + (named.size() == 1 ? " is" : " are")
                       + " not a number, so " + (named.size() == 1 ? "it starts" : "they start") + " at "
                       + (named.size() == 1 ? "its" : "their") + " default");
        return true;
    }
    // The framework makes a file of it, which it takes for a mistake unless
    // the path is absolute.
    if (key == "lastStateFile")
        return juce::File::isAbsolutePath (value);
    return true;
}

// The values of a document, checked.
inline Reading readDocument (std::string_view document)
{
    Reading reading;
    DocumentReader reader (document);
    reader.read();
    if (! reader.isPropertiesDocument)
    {
        reading.wholeFileUnreadable = true;
        return reading;
    }
    if (reader.damaged)
        reading.setAside.add ("parts that are not well-formed XML");
    if (reader.endsEarly)
        reading.setAside.add (endsEarly);
    for (const auto& v : reader.values)
    {
        // (NUL or malformed UTF-8 would make another value of it.)
        const auto strict = [] (const std::string& s) {
            return s.find ('\0') == s.npos && isStrictUtf8 (s.data(), s.size());
        };
        if (! strict (v.name) || ! strict (v.val))
        {
            reading.setAside.add ("a setting whose name or value is not valid UTF-8");
            continue;
        }
        const auto key = juce::String::fromUTF8 (v.name.data(), (int) v.name.size());
        juce::String value;
        if (v.element.has_value())
        {
            // As the framework kept it: the element written out on one line.
            const auto xml = checkedXml (*v.element);
            if (xml == nullptr)
            {
                reading.setAside.addIfNotAlreadyThere (describe (key));
                continue;
            }
            value = xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        }
        else
            value = juce::String::fromUTF8 (v.val.data(), (int) v.val.size());
        // XML kept in an attribute is taken as the element too: it is saved as one.
        if (auto xml = checkedXml (value))
            value = xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        juce::StringArray notes;
        if (! usable (key, value, notes))
        {
            reading.values.erase (key); // the later of two decides, as with the framework
            reading.setAside.addIfNotAlreadyThere (describe (key));
            continue;
        }
        if (reading.values.count (key) == 0 && reading.values.size() == maxValues)
        {
            reading.setAside.addIfNotAlreadyThere ("settings past the first " + juce::String (maxValues));
            continue;
        }
        reading.values[key] = value;
        reading.notes.addArray (notes);
    }
    reading.notes.removeDuplicates (false);
    return reading;
}

// The app's settings: the values read from its file and those it sets,
// saved `millisecondsBeforeSaving` after a change (never if negative) as the
// framework's properties file writes them, so that earlier versions read
// them too.
class Settings final : public juce::PropertySet, private juce::Timer
{
public:
    Settings (const juce::File& settingsFile, int millisecondsBeforeSaving)
        : file (settingsFile), delay (millisecondsBeforeSaving)
    {}

    ~Settings() override { saveIfNeeded(); }

    const juce::File& getFile() const { return file; }

    // For a file that could be neither read nor moved aside: writing it
    // would lose what it holds.
    void neverSave() { delay = -1; }

    bool saveIfNeeded()
    {
        const juce::ScopedLock sl (getLock());
        return ! needsWriting || save();
    }

    bool save()
    {
        const juce::ScopedLock sl (getLock());
        stopTimer();
        if (delay < 0 || file.isDirectory() || ! file.getParentDirectory().createDirectory())
            return false;
        juce::XmlElement doc ("PROPERTIES");
        const auto& all = getAllProperties();
        for (int i = 0; i < all.size(); ++i)
        {
            auto* e = doc.createNewChildElement ("VALUE");
            e->setAttribute ("name", all.getAllKeys()[i]);
            if (auto xml = checkedXml (all.getAllValues()[i]))
                e->addChildElement (xml.release());
            else
                e->setAttribute ("val", all.getAllValues()[i]);
        }
        if (! doc.writeTo (file, {}))
            return false;
        needsWriting = false;
        return true;
    }

private:
    const juce::File file;
    int delay;
    bool needsWriting = false;

    void propertyChanged() override
    {
        needsWriting = true;
        if (delay > 0)
            startTimer (delay);
        else if (delay == 0)
            saveIfNeeded();
    }

    void timerCallback() override { saveIfNeeded(); }
};

// The user's settings, in the place of the framework's pair of files: no
// fallback, and one reading of the file, checked.
class Store
{
public:
    // Reads the file (setting aside what cannot be used, with the original
    // file) and returns the one line the user should be told, if any.
    juce::String open (const juce::File& file, int millisecondsBeforeSaving)
    {
        settings = std::make_unique<Settings> (file, millisecondsBeforeSaving);
        const auto path = file.getFullPathName();
        const auto found = readAtMost (file, maxFileSize);
        const juce::String notSaved = ", and the app will not save its settings over it";
        switch (found.kind)
        {
            case Found::nothing:
                return {};
            case Found::folder:
                return "'" + path
                       + "' is a folder, so the app cannot keep its settings: move the folder away and start it again";
            case Found::unreadable:
                settings->neverSave();
                return "the settings file '" + path + "' could not be read ("
                       + juce::String (std::strerror (found.error)) + "); starting from the defaults" + notSaved;
            case Found::notAFile:
            {
                const auto aside = moveAside (file);
                if (! aside.has_value())
                    settings->neverSave();
                return "the settings file '" + path
                       + "' is not a regular file (a device, a pipe or a link to one), so the app did not read it"
                       + (aside.has_value() ? "; it was moved to '" + *aside + "'" : notSaved)
                       + "; starting from the defaults";
            }
            case Found::bytes:
                break;
        }
        const auto blank = found.contents.find_first_not_of (" \t\r\n") == std::string::npos;
        if (blank && ! found.cut)
            return {};
        auto reading = readDocument (found.contents);
        if (reading.wholeFileUnreadable)
        {
            const auto aside = moveAside (file);
            if (! aside.has_value())
                settings->neverSave();
            return "the settings file could not be read and was kept as '" + aside.value_or (path)
                   + "'; starting from the defaults" + (aside.has_value() ? juce::String() : notSaved);
        }
        if (found.cut)
            reading.setAside.removeString (endsEarly),
                reading.setAside.insert (0,
                                         "what follows its first " + juce::String ((int) (maxFileSize >> 20)) + " MB");
        for (const auto& [key, value] : reading.values)
            settings->getAllProperties().set (key, value);
        juce::String line;
        if (! reading.setAside.isEmpty())
        {
            const auto aside = moveAside (file);
            line = "the settings file was partly unusable: the app kept the rest, but not "
                   + reading.setAside.joinIntoString (", ")
                   + (aside.has_value() ? "; the original is kept as '" + *aside + "'" : notSaved);
            // Written at once, so that a crash before the first change keeps them too.
            if (aside.has_value())
                settings->save();
            else
                settings->neverSave();
        }
        for (const auto& note : reading.notes)
            line += (line.isEmpty() ? "" : "; ") + note;
        return line;
    }

    Settings* getUserSettings() { return settings.get(); }

    bool saveIfNeeded() { return settings == nullptr || settings->saveIfNeeded(); }

private:
    std::unique_ptr<Settings> settings;

    // Under a name of its own beside it, never over an earlier one; the
    // link itself, if it is one, not what it points to.
    static std::optional<juce::String> moveAside (const juce::File& file)
    {
        const auto aside = file.withFileExtension (".settings.unreadable").getNonexistentSibling (false);
        if (::rename (file.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) != 0)
            return {};
        return aside.getFullPathName();
    }
};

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
