#pragma once

#include "core/Base64.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The checks stored state text passes before anything parses it: the
// plug-in's blob in every format and the standalone app's settings file.
// The parameter tree's type and the stored state's root tag.
inline constexpr auto stateType = "VarnelLoamridgeState";

// Far beyond any tree this plug-in writes. The framework's XML parser recurses
// once per level and pools every attribute name, so a hostile blob must not
// get to choose the depth or the number of attributes of one element.
inline constexpr int maxStateDepth = 32;
inline constexpr int maxStateAttributes = 64;

// Whether the character reference at `text[i]` ("&#...") is well formed:
// the framework's parser steps past the end of the text on a hexadecimal
// one that the text ends inside of.
inline bool isWellFormedReference (const char* text, size_t length, size_t i)
{
    i += 2;
    const bool hex = i < length && (text[i] == 'x' || text[i] == 'X');
    if (hex)
        ++i;
    size_t digits = 0;
    for (; i < length && text[i] != ';'; ++i, ++digits)
    {
        const char c = text[i];
        if (! ((c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))))
            return false;
    }
    return i < length && digits > 0;
}

// XML's five named references and the characters they stand for.
inline constexpr std::pair<std::string_view, char> namedReferences[] {
    { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&apos;", '\'' }
};

// Whether the reference at `text[i]` is one of XML's five named ones (in
// any letter case, as the framework reads them): the framework's parser
// looks any other name up as an external entity, and reads past the end of
// the text doing so.
inline bool isNamedReference (const char* text, size_t length, size_t i)
{
    for (const auto& [name, character] : namedReferences)
    {
        size_t k = 0;
        while (k < name.size() && i + k < length && (text[i + k] | 0x20) == name[k])
            ++k;
        if (k == name.size())
            return true;
    }
    return false;
}

// Reads the reference at `text[at]` (its '&'): one of the five named ones,
// or a character reference to a character other than NUL; moves `at` past
// it and appends its character, as UTF-8, to `out` if given. False for any
// other (and `at` is then anywhere inside it).
inline bool readReference (std::string_view text, size_t& at, std::string* out)
{
    for (const auto& [entity, character] : namedReferences)
        if (text.compare (at, entity.size(), entity) == 0)
        {
            at += entity.size();
            if (out != nullptr)
                *out += character;
            return true;
        }
    const auto peek = [&] { return at < text.size() ? text[at] : '\0'; };
    if (at + 1 >= text.size() || text[at + 1] != '#')
        return false;
    at += 2;
    const bool hex = peek() == 'x';
    at += hex ? 1 : 0;
    std::uint32_t code = 0;
    size_t digits = 0;
    for (; peek() != ';'; ++at, ++digits)
    {
        const char c = peek();
        const int digit = (c >= '0' && c <= '9')        ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        if (digit < 0 || code > 0x10ffff)
            return false;
        code = code * (hex ? 16u : 10u) + (std::uint32_t) digit;
    }
    ++at;
    if (digits == 0 || code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return false;
    if (out == nullptr)
        return true;
    if (code < 0x80)
        *out += (char) code;
    else if (code < 0x800)
        *out += (char) (0xc0 | (code >> 6)), *out += (char) (0x80 | (code & 0x3f));
    else if (code < 0x10000)
        *out += (char) (0xe0 | (code >> 12)), *out += (char) (0x80 | ((code >> 6) & 0x3f)),
            *out += (char) (0x80 | (code & 0x3f));
    else
        *out += (char) (0xf0 | (code >> 18)), *out += (char) (0x80 | ((code >> 12) & 0x3f)),
            *out += (char) (0x80 | ((code >> 6) & 0x3f)), *out += (char) (0x80 | (code & 0x3f));
    return true;
}

// Whether `c` may start an XML name, in ASCII: the framework's parser
// asserts on a tag or attribute named from a digit, '-' or '.', and whether
// it takes a letter beyond ASCII depends on the locale.
inline bool isXmlNameStart (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// Where a strict reader of stored XML is in its text, and the small steps
// every such reader takes: blanks, names, references and quoted values.
struct XmlCursor
{
    std::string_view text;
    size_t at = 0;

    static bool isBlank (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // ASCII only: whether the framework's parser takes a letter beyond it
    // depends on the locale.
    static bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == ':' || c == '.';
    }

    char peek (size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }

    bool skipBlanks()
    {
        const auto start = at;
        while (at < text.size() && isBlank (text[at]))
            ++at;
        return at > start;
    }

    // A name starts as XML's must (see isXmlNameStart).
    std::string_view name()
    {
        const auto start = at;
        if (! isXmlNameStart (peek()))
            return {};
        while (at < text.size() && isNameChar (text[at]))
            ++at;
        return text.substr (start, at - start);
    }

    // The reference at '&', appended to `out` if given.
    bool reference (std::string* out) { return readReference (text, at, out); }

    // A quoted attribute value, decoded into `out` if there is one to fill;
    // '<' in it is refused, as lenient parsers read it in different ways.
    bool quoted (std::string* out)
    {
        const char quote = peek();
        if (quote != '"' && quote != '\'')
            return false;
        for (++at; peek() != quote;)
        {
            const char c = peek();
            if (c == '\0' || c == '<' || (c == '&' && ! reference (out)))
                return false;
            if (c != '&')
            {
                if (out != nullptr)
                    *out += c;
                ++at;
            }
        }
        ++at;
        return true;
    }
};

// A linear scan of the XML text for nesting depth and attributes per tag.
// Comments, CDATA, DOCTYPE, processing instructions other than the leading
// declaration and malformed character references are refused too: this
// plug-in never writes them, and the framework's parser can loop forever on
// a processing instruction that follows element text. So are references
// other than the five named ones, '<' in an attribute's value, and names
// the framework's parser asserts on: inside a tag, outside its quoted
// values, only ASCII names, blanks and "=", "/", "?" and ">" may stand.
inline bool stateShapeIsReasonable (const char* text, size_t length)
{
    int depth = 0, attributes = 0;
    bool inTag = false, firstTag = true, nameNext = false;
    char quote = 0; // inside a tag's quoted value
    for (size_t i = 0; i < length && text[i] != '\0'; ++i)
    {
        const char c = text[i];
        const char next = i + 1 < length ? text[i + 1] : '\0';
        if (c == '&'
            && (next == '#' ? ! isWellFormedReference (text, length, i) : ! isNamedReference (text, length, i)))
            return false;
        if (quote != 0)
        {
            if (c == '<')
                return false;
            if (c == quote)
                quote = 0, nameNext = true;
            continue;
        }
        if (c == '<')
        {
            if (inTag || next == '!' || (next == '?' && ! firstTag))
                return false;
            firstTag = false;
            inTag = true;
            attributes = 0;
            if (next == '/')
                --depth;
            else if (next != '?' && ++depth > maxStateDepth)
                return false;
            if (next == '/' || next == '?')
                ++i;
            if (i + 1 >= length || ! isXmlNameStart (text[i + 1]))
                return false;
            nameNext = false;
        }
        else if (! inTag)
        {
            continue;
        }
        else if (c == '>')
        {
            inTag = false;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '/' || c == '?')
        {
            if (c == '/' && next == '>')
                --depth;
        }
        else if (c == '=')
        {
            if (++attributes > maxStateAttributes)
                return false;
        }
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        {
            nameNext = true;
        }
        else if (nameNext ? ! isXmlNameStart (c) : ! XmlCursor::isNameChar (c))
        {
            return false;
        }
        else
        {
            nameNext = false;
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
