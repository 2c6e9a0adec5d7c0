#pragma once

#include "core/Parameters.h"
#include "core/StateText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The stored state's values, read and written without the framework: every
// format restores a project, a session or a --state file through
// `storedValues`, so they all take the same blobs to the same values.
//
// A blob is a magic word, the XML text's length (little-endian) and the text,
// zero-terminated:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <VarnelLoamridgeState><PARAM id="drive" value="35"/>...</VarnelLoamridgeState>
// Each "PARAM" child of the root gives one parameter's value; other children
// and attributes are kept by the framework's processor through a save but
// read by no one.
inline constexpr unsigned char blobMagic[4] { 'V', 'C', '2', '!' };

#ifdef VARNEL_FUZZ_BUILD
// Only the fuzzing build has it, and only the fuzzing stage's own check sets
// it: the length field then trusted as it stands, a fault the fuzzer must find.
inline bool plantedFault = false;
#endif

// The XML text in a blob: as long as the shorter of its length field and the
// bytes there are, up to the first zero byte.
inline std::optional<std::string_view> blobText (std::string_view blob)
{
    if (blob.size() <= 8 || std::memcmp (blob.data(), blobMagic, 4) != 0)
        return {};
    const auto* header = reinterpret_cast<const unsigned char*> (blob.data());
    const auto length = (std::int32_t) ((std::uint32_t) header[4] | (std::uint32_t) header[5] << 8
                                        | (std::uint32_t) header[6] << 16 | (std::uint32_t) header[7] << 24);
    if (length <= 0)
        return {};
    auto text = blob.substr (8, std::min (blob.size() - 8, (size_t) length));
#ifdef VARNEL_FUZZ_BUILD
    if (plantedFault)
        text = std::string_view (blob.data() + 8, (size_t) length);
#endif
    return text.substr (0, text.find ('\0'));
}

// A stored number, as numbers are read everywhere.
inline std::optional<float> storedNumber (std::string_view text)
{
    const auto number = numberInText (text);
    if (! number.has_value())
        return {};
    return (float) *number;
}

// What a stored value plays, in every format: on the parameter's steps,
// inside its range (a switch stored between 0 and 1 plays the nearer).
inline float restoredValue (const ParameterInfo& info, float stored)
{
    return info.isSwitch ? switchValue (info, stored, SwitchFrom::stored) : snappedValue (info, stored);
}

// A state's document as read: each element's name, its attributes decoded,
// in order, and its child elements; text between elements is left out.
// What the framework's processor carries through a save.
struct StoredElement
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<StoredElement> children;
};

// The text of each parameter whose stored value is no number ("nan", "abc",
// "1e39"): it plays its default, and whoever restores the blob can say so.
using UnreadableValues = std::array<std::optional<std::string>, parameterCount>;

// A strict reader of the little XML a state holds. It takes well-formed
// elements, attributes in either quote, the five named references and
// character references; it refuses mismatched tags, repeated attributes
// and '<' in a value, which no writer of ours produces and which lenient
// parsers read in different ways.
class StateXmlReader : XmlCursor
{
public:
    explicit StateXmlReader (std::string_view xml) : XmlCursor { xml } {}

    // The values a document gives, as stored; nothing for one it refuses.
    // The whole document goes into `document` if there is one to fill;
    // `unreadable`, if given, learns which values were no number.
    std::optional<ParameterValues> read (StoredElement* document = nullptr, UnreadableValues* unreadable = nullptr)
    {
        skipBlanks();
        if (text.compare (at, 5, "<?xml") == 0)
        {
            const auto end = text.find ("?>", at);
            if (end == text.npos)
                return {};
            at = end + 2;
            skipBlanks();
        }
        if (! element (0, document))
            return {};
        // What follows the root is not the state's (the framework's reader
        // stops there too).
        auto values = defaultParameterValues();
        for (std::size_t i = 0; i < parameterCount; ++i)
            if (found[i].has_value())
                values[i] = *found[i];
        if (unreadable != nullptr)
            *unreadable = notNumbers;
        return values;
    }

private:
    // A parameter's first "PARAM" child decides it: its value, or the default.
    std::array<std::optional<float>, parameterCount> found {};
    std::array<bool, parameterCount> seen {};
    UnreadableValues notNumbers {};

    // What an element's start tag says that matters here.
    struct Tag
    {
        std::string_view name;
        bool isParam = false; // a "PARAM" child of the root
        std::optional<std::string> id, value;
        bool closed = false; // written as <.../>
    };

    // The attributes of the tag being read, up to past its '>' or "/>".
    bool attributes (Tag& tag, StoredElement* into)
    {
        std::string_view names[maxStateAttributes];
        int count = 0;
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
            if (! blank || attribute.empty() || count == maxStateAttributes)
                return false;
            for (int i = 0; i < count; ++i)
                if (names[i] == attribute)
                    return false;
            names[count++] = attribute;
            skipBlanks();
            if (peek() != '=')
                return false;
            ++at;
            skipBlanks();
            std::string value;
            if (! quoted (&value))
                return false;
            // The framework's tree decodes such an attribute, and takes a
            // size it can't use for all of memory.
            if (attribute.substr (0, 7) == "base64:" && ! hasUsableBase64Size (value))
                return false;
            if (tag.isParam && attribute == "id")
                tag.id = value;
            else if (tag.isParam && attribute == "value")
                tag.value = value;
            if (into != nullptr)
                into->attributes.emplace_back (attribute, std::move (value));
        }
    }

    // One element and all it holds, from its '<' to past its end.
    bool element (int depth, StoredElement* into)
    {
        if (peek() != '<' || depth > maxStateDepth)
            return false;
        ++at;
        Tag tag;
        tag.name = name();
        tag.isParam = depth == 1 && tag.name == "PARAM";
        if (tag.name.empty() || ! attributes (tag, into))
            return false;
        if (into != nullptr)
            into->name = tag.name;
        while (! tag.closed)
        {
            const char c = peek();
            if (c == '<' && peek (1) == '/')
            {
                at += 2;
                if (name() != tag.name)
                    return false;
                skipBlanks();
                if (peek() != '>')
                    return false;
                ++at;
                tag.closed = true;
            }
            else if (c == '<')
            {
                if (! element (depth + 1, into == nullptr ? nullptr : &into->children.emplace_back()))
                    return false;
            }
            else if (c == '\0' || (c == '&' ? ! reference (nullptr) : (++at, false)))
            {
                return false;
            }
        }
        if (depth == 0)
            return equalsIgnoringCase (tag.name, stateType);
        const auto* info = tag.isParam && tag.id.has_value() ? parameterWithId (*tag.id) : nullptr;
        if (info != nullptr && ! seen[indexOf (*info)])
        {
            seen[indexOf (*info)] = true;
            found[indexOf (*info)] = tag.value.has_value() ? storedNumber (*tag.value) : std::nullopt;
            if (tag.value.has_value() && ! found[indexOf (*info)].has_value())
                notNumbers[indexOf (*info)] = *tag.value;
        }
        return true;
    }

    static bool equalsIgnoringCase (std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != (b[i] | 0x20))
                return false;
        return true;
    }
};

// The values a blob restores: as stored where a "PARAM" child gives a
// number, the default elsewhere. Nothing for a blob the plug-in refuses,
// which then changes nothing.
inline std::optional<ParameterValues> storedValues (std::string_view blob, UnreadableValues* unreadable = nullptr)
{
    const auto text = blobText (blob);
    if (! text.has_value() || ! isSafeXmlText (text->data(), text->size()))
        return {};
    return StateXmlReader (*text).read (nullptr, unreadable);
}

// What a blob restores, as every format plays it; nothing for a blob the
// plug-in refuses.
inline std::optional<ParameterValues> restoredValues (std::string_view blob)
{
    auto values = storedValues (blob);
    if (values.has_value())
        for (std::size_t i = 0; i < parameterCount; ++i)
            (*values)[i] = restoredValue (*parameterTable[i], (*values)[i]);
    return values;
}

// A blob's values as stored and its whole document, read once; nothing for a
// blob the plug-in refuses.
struct StoredState
{
    ParameterValues values;
    StoredElement document;
};

inline std::optional<StoredState> storedState (std::string_view blob)
{
    const auto text = blobText (blob);
    if (! text.has_value() || ! isSafeXmlText (text->data(), text->size()))
        return {};
    StoredState state;
    const auto values = StateXmlReader (*text).read (&state.document);
    if (! values.has_value())
        return {};
    state.values = *values;
    return state;
}

// A blob holding `values`, in the processor's form: the one writer of a
// state's bytes, for every format whose host keeps nothing else.
inline std::string blobOfValues (const ParameterValues& values)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<";
    xml += stateType;
    xml += ">";
    for (std::size_t i = 0; i < parameterCount; ++i)
    {
        // Shortest form that reads back the same, whatever the host's locale.
        char number[32];
        const auto written = std::to_chars (number, number + sizeof number, values[i]);
        xml += std::string ("<PARAM id=\"") + parameterTable[i]->id + "\" value=\"" + std::string (number, written.ptr)
               + "\"/>";
    }
    xml += std::string ("</") + stateType + ">";
    const auto length = (std::uint32_t) xml.size() + 1;
    std::string blob (reinterpret_cast<const char*> (blobMagic), 4);
    for (int shift = 0; shift < 32; shift += 8)
        blob += (char) ((length >> shift) & 0xffu);
    blob += xml;
    blob += '\0';
    return blob;
}
