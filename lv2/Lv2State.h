#pragma once

#include "lv2/Lv2Ports.h"
#include "core/Parameters.h"
#include "core/StateText.h"

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// The plug-in's state blob without the framework: what LV2 sessions saved by
// the framework-built LV2 hold (the blob, in the framework's own base64, as
// one string property) and what the control-port LV2 writes back while such
// a session's values are not yet in the host's ports.
namespace
{
using PortValues = std::array<float, numControlPorts>;

// The property the framework-built LV2 stored the blob under.
constexpr auto lv2BlobProperty = VARNEL_LV2_URI ":StateString";

// A blob is a magic word, the text's length and the XML text, zero-terminated.
constexpr unsigned char blobMagic[4] { 'V', 'C', '2', '!' };

// The framework's base64: "<bytes>.<characters>", its own alphabet, six bits
// a character from the lowest bit up.
constexpr std::string_view blobAlphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

inline std::optional<std::string> decodeBlobText (std::string_view text)
{
    const auto dot = text.find ('.');
    size_t size = 0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + (dot == text.npos ? 0 : dot), size);
    if (dot == text.npos || dot == 0 || error != std::errc() || end != text.data() + dot || size > maxBlobSize)
        return {};
    std::string bytes (size, '\0');
    size_t bit = 0;
    for (const char c : text.substr (dot + 1))
    {
        auto value = blobAlphabet.find (c);
        // As the framework's decoder reads it: what lies outside '+' to 'z'
        // is skipped, and what lies between them outside the alphabet is a 0.
        if (value == blobAlphabet.npos && (c < '+' || c > 'z'))
            continue;
        if (value == blobAlphabet.npos)
            value = 0;
        for (size_t k = 0; k < 6 && bit < size * 8; ++k, ++bit)
            if ((value >> k) & 1u)
                bytes[bit / 8] = (char) (bytes[bit / 8] | (1 << (bit % 8)));
    }
    return bytes;
}

inline std::string encodeBlobText (std::string_view bytes)
{
    std::string text = std::to_string (bytes.size()) + ".";
    const size_t bits = bytes.size() * 8;
    for (size_t bit = 0; bit < bits; bit += 6)
    {
        unsigned value = 0;
        for (size_t k = 0; k < 6 && bit + k < bits; ++k)
            value |= (((unsigned char) bytes[(bit + k) / 8] >> ((bit + k) % 8)) & 1u) << k;
        text += blobAlphabet[value];
    }
    return text;
}

inline bool equalsIgnoringCase (std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// The value of attribute `name` in a tag's text, quoted either way.
inline std::optional<std::string_view> attribute (std::string_view tag, std::string_view name)
{
    for (size_t at = tag.find (name); at != tag.npos; at = tag.find (name, at + 1))
    {
        const bool startsName = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n'
                                           || tag[at - 1] == '\r');
        size_t i = at + name.size();
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r'))
            ++i;
        if (! startsName || i + 1 >= tag.size() || tag[i] != '=')
            continue;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r'))
            ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\''))
            return {};
        const auto close = tag.find (tag[i], i + 1);
        if (close == tag.npos)
            return {};
        return tag.substr (i + 1, close - i - 1);
    }
    return {};
}

// Whether an attribute named "base64:..." in the text holds what the
// framework's decoder would size as all of memory (hasUsableBase64Size):
// the processor refuses such a blob (StateLoader.h), so the LV2 does too.
inline bool holdsUnusableBase64 (std::string_view text)
{
    const auto space = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (auto at = text.find ("base64:"); at != text.npos; at = text.find ("base64:", at + 1))
    {
        // The start of a name, which the framework lets follow a quote too.
        const auto before = at == 0 ? '\0' : text[at - 1];
        if (at == 0 || std::isalnum ((unsigned char) before) || before == '_' || before == '-' || before == ':'
            || before == '.')
            continue;
        auto i = at;
        while (i < text.size() && ! space (text[i]) && text[i] != '=' && text[i] != '>')
            ++i;
        while (i < text.size() && space (text[i]))
            ++i;
        if (i >= text.size() || text[i] != '=')
            continue;
        ++i;
        while (i < text.size() && space (text[i]))
            ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
            continue;
        const auto close = text.find (text[i], i + 1);
        if (! hasUsableBase64Size (text.substr (i + 1, (close == text.npos ? text.size() : close) - i - 1)))
            return true;
    }
    return false;
}

// A stored value as the processor reads it: a plain finite number, else the
// default.
inline float storedValue (const ParameterInfo& info, std::string_view text)
{
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix (1);
    while (! text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix (1);
    if (! text.empty() && text.front() == '+')
        text.remove_prefix (1);
    double value = 0.0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || ! std::isfinite (value)
        || ! std::isfinite ((float) value))
        return info.defaultValue;
    return snappedValue (info, (float) value);
}

// The seven values a blob restores, as the processor restores it: a value
// the blob does not mention is the default. Nothing for a blob the processor
// refuses.
inline std::optional<PortValues> valuesInBlob (std::string_view blob)
{
    if (blob.size() <= 8 || std::memcmp (blob.data(), blobMagic, 4) != 0)
        return {};
    const auto* header = reinterpret_cast<const unsigned char*> (blob.data());
    const auto length = (std::int32_t) ((std::uint32_t) header[4] | (std::uint32_t) header[5] << 8
                                        | (std::uint32_t) header[6] << 16 | (std::uint32_t) header[7] << 24);
    if (length <= 0)
        return {};
#ifdef VARNEL_FUZZ_PLANTED_FAULT
    // Only the fuzzing stage's own check builds this: the length field
    // trusted as it stands, a fault the fuzzer must find.
    auto text = std::string_view (blob.data() + 8, (size_t) length);
#else
    auto text = blob.substr (8, std::min (blob.size() - 8, (size_t) length));
#endif
    text = text.substr (0, text.find ('\0'));
    if (! isSafeXmlText (text.data(), text.size()) || holdsUnusableBase64 (text))
        return {};

    // The root: the first element after the declaration.
    size_t at = text.find ('<');
    if (at != text.npos && text.compare (at, 2, "<?") == 0)
        at = text.find ('<', at + 2);
    if (at == text.npos)
        return {};
    const auto nameEnd = text.find_first_of (" \t\r\n/>", at + 1);
    if (nameEnd == text.npos || ! equalsIgnoringCase (text.substr (at + 1, nameEnd - at - 1), stateType))
        return {};
    const auto tagEnd = text.find ('>', nameEnd);
    if (tagEnd == text.npos)
        return {};
    // An empty root (`<Root/>`) holds no values; otherwise it must be closed.
    auto rootEnd = tagEnd;
    if (text[tagEnd - 1] != '/')
    {
        rootEnd = text.rfind ("</" + std::string (text.substr (at + 1, nameEnd - at - 1)));
        if (rootEnd == text.npos || rootEnd < tagEnd)
            return {};
    }

    PortValues values;
    for (const auto* info : parameterTable)
        values[controlPortIndex (*info)] = info->defaultValue;
    for (auto tag = text.find ("<PARAM", nameEnd); tag != text.npos && tag < rootEnd;
         tag = text.find ("<PARAM", tag + 1))
    {
        const auto end = text.find ('>', tag);
        if (end == text.npos)
            return {};
        const auto element = text.substr (tag + 6, end - tag - 6);
        if (element.empty() || (element.front() != ' ' && element.front() != '\t' && element.front() != '\n'
                                && element.front() != '/'))
            continue;
        const auto id = attribute (element, "id");
        const auto* info = id.has_value() ? parameterWithId (std::string (*id)) : nullptr;
        if (info == nullptr)
            continue;
        if (const auto value = attribute (element, "value"))
            values[controlPortIndex (*info)] = storedValue (*info, *value);
    }
    return values;
}

// A blob of `values` in the form the processor writes.
inline std::string blobOfValues (const PortValues& values)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<";
    xml += stateType;
    xml += ">";
    for (const auto* info : parameterTable)
    {
        // Shortest form that reads back the same, whatever the host's locale.
        char number[32];
        const auto written = std::to_chars (number, number + sizeof number, values[controlPortIndex (*info)]);
        xml += std::string ("<PARAM id=\"") + info->id + "\" value=\"" + std::string (number, written.ptr) + "\"/>";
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
} // namespace
