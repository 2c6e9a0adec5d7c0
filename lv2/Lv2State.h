#pragma once

#include "lv2/Lv2Ports.h"
#include "core/StateBlob.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

// How LV2 sessions saved by the framework-built LV2 hold the plug-in's state
// blob: in the framework's own base64, as one string property. The
// control-port LV2 reads such a session's values from it, and writes them
// back the same way while they are not yet in the host's ports.
namespace
{
// In port order, which is table order.
using PortValues = ParameterValues;
static_assert (numControlPorts == parameterCount);

// The property the framework-built LV2 stored the blob under.
constexpr auto lv2BlobProperty = VARNEL_LV2_URI ":StateString";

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

} // namespace
