#pragma once

#include "core/Base64.h"

#include <cstddef>
#include <cstdint>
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

// A linear scan of the XML text for nesting depth and attributes per tag.
// Comments, CDATA, DOCTYPE, processing instructions other than the leading
// declaration and malformed character references are refused too: this
// plug-in never writes them, and the framework's parser can loop forever on
// a processing instruction that follows element text. So are references
// other than the five named ones.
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
        else if (c == '&'
                 && (next == '#' ? ! isWellFormedReference (text, length, i) : ! isNamedReference (text, length, i)))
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
