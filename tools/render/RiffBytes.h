#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

// The little-endian fields and the chunks of RIFF, RF64 and BW64 files, as
// render's WAV reader and writer both see them.
namespace
{
juce::uint32 le32 (const char* p)
{
    return (juce::uint32) (unsigned char) p[0] | (juce::uint32) (unsigned char) p[1] << 8
           | (juce::uint32) (unsigned char) p[2] << 16 | (juce::uint32) (unsigned char) p[3] << 24;
}

juce::uint64 le64 (const char* p)
{
    return le32 (p) | (juce::uint64) le32 (p + 4) << 32;
}

int le16 (const char* p)
{
    return (int) ((unsigned char) p[0] | (unsigned char) p[1] << 8);
}

void put16 (std::vector<char>& out, int v)
{
    out.push_back ((char) (v & 0xff));
    out.push_back ((char) ((v >> 8) & 0xff));
}

void put32 (std::vector<char>& out, juce::uint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((char) ((v >> (8 * i)) & 0xff));
}

void put64 (std::vector<char>& out, juce::uint64 v)
{
    put32 (out, (juce::uint32) v);
    put32 (out, (juce::uint32) (v >> 32));
}

// A chunk an input holds besides its format and samples.
struct Chunk
{
    std::string id;
    std::vector<char> body;
};

// Chunks that describe the stored samples or only pad the file: the output
// writes its own or none. Everything else is the recording's (Broadcast WAV,
// LIST INFO, cue points and their labels, iXML, ...) and is kept.
bool describesTheSamples (const std::string& id)
{
    for (const char* own : { "fmt ", "data", "fact", "ds64", "JUNK", "junk", "PAD ", "FLLR", "filr", "PEAK", "levl" })
        if (id == own)
            return true;
    return false;
}
} // namespace
