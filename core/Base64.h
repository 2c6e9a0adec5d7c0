#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The framework's base64, the one form every format and tool writes a blob
// in as text (the VST3 hosting's wrapping, an LV2 session, the app's
// settings): read and written here, without the framework.

// The most a stored blob may say it holds: far beyond the few hundred bytes
// the plug-in writes.
inline constexpr size_t maxBlobSize = 1 << 16;

// Whether the framework's base64 decoder may be given `text` ("<bytes>.<characters>"):
// it sizes its block from the number before the dot (spaces around it
// allowed), and takes a negative one for all of memory.
inline bool hasUsableBase64Size (std::string_view text)
{
    const auto dot = text.find ('.');
    if (dot == text.npos)
        return false;
    auto size = text.substr (0, dot);
    const auto blank = [] (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (! size.empty() && blank (size.front()))
        size.remove_prefix (1);
    while (! size.empty() && blank (size.back()))
        size.remove_suffix (1);
    if (size.empty() || size.size() > 6)
        return false;
    size_t bytes = 0;
    for (const char c : size)
    {
        if (c < '0' || c > '9')
            return false;
        bytes = bytes * 10 + (size_t) (c - '0');
    }
    return bytes <= maxBlobSize;
}

// The framework's base64: "<bytes>.<characters>", its own alphabet, six bits
// a character from the lowest bit up.
inline constexpr std::string_view blobAlphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

inline std::optional<std::string> decodeBlobText (std::string_view text)
{
    if (! hasUsableBase64Size (text))
        return {};
    const auto dot = text.find ('.');
    size_t size = 0;
    for (const char c : text.substr (0, dot))
        if (c >= '0' && c <= '9')
            size = size * 10 + (size_t) (c - '0');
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
