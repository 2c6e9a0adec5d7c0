#pragma once

// Running the built render as a user does, and the WAV files its tests feed it.
#include "core/Tail.h"
#include "tests/helpers/Scratch.h"
#include "harness/Signals.h"
#include "tests/helpers/WavFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <optional>
#include <vector>

namespace rendertest
{
using scratch::Folder;
using scratch::Run;

inline Run render (const juce::StringArray& args)
{
    juce::StringArray command { VARNEL_RENDER };
    command.addArray (args);
    return scratch::run (command);
}

inline std::vector<std::vector<float>> reference (const juce::File& input, int block, const juce::StringArray& settings)
{
    juce::TemporaryFile raw (".raw");
    juce::StringArray command { VARNEL_REFERENCE_RENDER, input.getFullPathName(), raw.getFile().getFullPathName(),
                                juce::String (block) };
    command.addArray (settings);
    juce::ChildProcess child;
    child.start (command);
    child.readAllProcessOutput();
    return wavfiles::readPlanar (raw.getFile(), wavfiles::read (input).channels.size());
}

// A WAV file byte by byte, for the layouts the framework's writer never
// produces. `frames` holds interleaved samples as they are to be stored.
struct RawWav
{
    int format = 1; // 1 integer, 3 float, 6 A-law, 0xfffe extensible (with an integer sub-format)
    int channels = 2, bits = 16;
    double rate = 48000.0;
    juce::MemoryBlock frames;
    std::optional<juce::uint32> sizeFields;         // written as both the RIFF and the data size
    bool rf64 = false;                              // sizes in a ds64 chunk, as files beyond 4 GB have them
    std::optional<juce::uint32> riffSize, dataSize; // as a writer that could not seek back leaves them
    bool ds64Unknown = false;                       // an RF64 stream: its ds64 sizes still 0
    bool fmtAfterData = false;
    std::vector<std::pair<std::string, juce::MemoryBlock>> before = {}, after = {}; // chunks around the samples

    juce::MemoryBlock bytes() const
    {
        juce::MemoryOutputStream out;
        const auto dataBytes = (juce::uint32) frames.getSize();
        const int fmtBytes = format == 0xfffe ? 40 : 16;
        const auto chunk = [&out] (const std::string& id, const juce::MemoryBlock& body) {
            out.write (id.data(), 4);
            out.writeInt ((int) body.getSize());
            out << body;
            if (body.getSize() % 2 != 0)
                out.writeByte (0);
        };
        out.write (rf64 ? "RF64" : "RIFF", 4);
        out.writeInt (
            (int) (rf64 ? 0xffffffffu
                        : riffSize.value_or (sizeFields.value_or (4 + 8 + (juce::uint32) fmtBytes + 8 + dataBytes))));
        out.write ("WAVE", 4);
        if (rf64)
        {
            out.write ("ds64", 4);
            out.writeInt (28);
            out.writeInt64 (ds64Unknown ? 0 : 4 + 36 + 8 + fmtBytes + 8 + (juce::int64) dataBytes);
            out.writeInt64 (ds64Unknown ? 0 : dataBytes);
            out.writeInt64 (ds64Unknown ? 0 : dataBytes / (juce::uint32) (channels * bits / 8));
            out.writeInt (0);
        }
        juce::MemoryOutputStream fmt;
        fmt.writeShort ((short) format);
        fmt.writeShort ((short) channels);
        fmt.writeInt ((int) rate);
        fmt.writeInt ((int) rate * channels * bits / 8);
        fmt.writeShort ((short) (channels * bits / 8));
        fmt.writeShort ((short) bits);
        if (format == 0xfffe)
        {
            fmt.writeShort (22);
            fmt.writeShort ((short) bits);
            fmt.writeInt (channels == 2 ? 3 : 4);
            const unsigned char pcm[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
            fmt.write (pcm, 16);
        }
        if (! fmtAfterData)
            chunk ("fmt ", fmt.getMemoryBlock());
        for (const auto& [id, body] : before)
            chunk (id, body);
        out.write ("data", 4);
        out.writeInt ((int) (rf64 ? 0xffffffffu : dataSize.value_or (sizeFields.value_or (dataBytes))));
        out << frames;
        if (dataBytes % 2 != 0)
            out.writeByte (0);
        if (fmtAfterData)
            chunk ("fmt ", fmt.getMemoryBlock());
        for (const auto& [id, body] : after)
            chunk (id, body);
        return out.getMemoryBlock();
    }

    void writeTo (const juce::File& file) const
    {
        const auto b = bytes();
        file.replaceWithData (b.getData(), b.getSize());
    }
};

inline juce::Array<juce::File> partFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "*.part");
}

// Stereo samples that every stored format below holds exactly.
inline std::vector<std::vector<float>> exactSamples (int n)
{
    auto left = testsignals::pluckedPhrase (48000.0, n), right = testsignals::noise (0.3, n);
    for (auto* channel : { &left, &right })
        for (auto& x : *channel)
            x = std::round (x * 32767.0f) / 32768.0f;
    return { left, right };
}
} // namespace rendertest
