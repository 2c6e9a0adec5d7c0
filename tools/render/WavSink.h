#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "tools/render/Failure.h"
#include "tools/render/OutputFiles.h"
#include "tools/render/RiffBytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// WAV files out, carrying over what the input said about itself.
namespace
{
// The software that wrote the output, as LIST INFO names it.
constexpr const char* softwareTag = VARNEL_PRODUCT_NAME " render " VARNEL_VERSION;

// A LIST INFO chunk with this program as its software (ISFT); any other
// chunk as it was.
Chunk withOwnSoftwareTag (const Chunk& chunk)
{
    if (chunk.id != "LIST" || chunk.body.size() < 4 || std::memcmp (chunk.body.data(), "INFO", 4) != 0)
        return chunk;
    Chunk out { chunk.id, { chunk.body.begin(), chunk.body.begin() + 4 } };
    const auto addEntry = [&out] (const char* id, const char* text, size_t size) {
        out.body.insert (out.body.end(), id, id + 4);
        put32 (out.body, (juce::uint32) size);
        out.body.insert (out.body.end(), text, text + size);
        if ((size & 1) != 0)
            out.body.push_back (0);
    };
    for (size_t at = 4; at + 8 <= chunk.body.size();)
    {
        const char* entry = chunk.body.data() + at;
        const auto size = std::min<size_t> (le32 (entry + 4), chunk.body.size() - at - 8);
        if (std::memcmp (entry, "ISFT", 4) != 0)
            addEntry (entry, entry + 8, size);
        at += 8 + size + (size & 1);
    }
    addEntry ("ISFT", softwareTag, std::strlen (softwareTag) + 1);
    return out;
}

// An output written block by block beside its target and moved into place
// only once it is whole: an extensible format header, `fact` for float
// samples, the input's own chunks where the input had them, and the samples.
// Beyond 4 GB the header becomes RF64, in room kept for it at the start of
// any file that may grow that far.
class WavSink
{
public:
    // `frames` is how many the output will hold, or -1 if that is not known yet.
    WavSink (const juce::File& target, double rate, int channels, int bitsPerSample,
             const std::vector<Chunk>& chunksBefore, juce::int64 expectedFrames)
        : part (target), numChannels (channels), bits (bitsPerSample)
    {
        const bool isFloat = bits == 32;
        std::vector<char> h;
        h.insert (h.end(), { 'R', 'I', 'F', 'F' });
        put32 (h, 0);
        h.insert (h.end(), { 'W', 'A', 'V', 'E' });
        // Room for the ds64 chunk of an RF64 header, in a file that may
        // outgrow 4 GB (the metadata it may still gain is well under 64 MB).
        const auto bytesPerFrame = (juce::int64) channels * bits / 8;
        roomForRf64 = expectedFrames < 0 || expectedFrames * bytesPerFrame > 0xffffffffLL - (128LL << 20);
        if (roomForRf64)
        {
            h.insert (h.end(), { 'J', 'U', 'N', 'K' });
            put32 (h, 28);
            h.resize (h.size() + 28, 0);
        }
        h.insert (h.end(), { 'f', 'm', 't', ' ' });
        put32 (h, 40);
        put16 (h, 0xfffe);
        put16 (h, channels);
        put32 (h, (juce::uint32) rate);
        put32 (h, (juce::uint32) (rate * channels * bits / 8));
        put16 (h, channels * bits / 8);
        put16 (h, bits);
        put16 (h, 22);
        put16 (h, bits);                  // all bits valid
        put32 (h, channels == 1 ? 4 : 3); // front centre, or front left and right
        put16 (h, isFloat ? 3 : 1);       // the sub-format GUID: the tag, then the fixed part
        h.insert (h.end(), { 0, 0, 0, 0, 0x10, 0, (char) 0x80, 0, 0, (char) 0xaa, 0, 0x38, (char) 0x9b, 0x71 });
        if (isFloat)
        {
            h.insert (h.end(), { 'f', 'a', 'c', 't' });
            put32 (h, 4);
            factAt = (juce::int64) h.size();
            put32 (h, 0);
        }
        for (const auto& chunk : chunksBefore)
            appendChunk (h, withOwnSoftwareTag (chunk));
        h.insert (h.end(), { 'd', 'a', 't', 'a' });
        put32 (h, 0);
        dataStart = (juce::int64) h.size();
        part.write (h.data(), h.size());
        encoded.resize ((size_t) (channels * bits / 8) * 4096);
    }

    const juce::File& file() const { return part.file(); }

    void write (const juce::AudioBuffer<float>& buffer, int n)
    {
        const int bytesPerSample = bits / 8;
        for (int start = 0; start < n;)
        {
            const int count = std::min (n - start, (int) (encoded.size() / (size_t) (numChannels * bytesPerSample)));
            char* p = encoded.data();
            for (int i = start; i < start + count; ++i)
                for (int ch = 0; ch < numChannels; ++ch, p += bytesPerSample)
                    encode (buffer.getSample (ch, i), p);
            part.write (encoded.data(), (size_t) (p - encoded.data()));
            start += count;
        }
        frames += n;
    }

    // Complete: the sizes in the header, the input's trailing chunks, and
    // every byte on the disk. The file stays where it is.
    void close (const std::vector<Chunk>& chunksAfter = {})
    {
        if (closed)
            return;
        closed = true;
        const auto dataBytes = (juce::uint64) frames * (juce::uint64) (numChannels * bits / 8);
        std::vector<char> tail;
        if ((dataBytes & 1) != 0)
            tail.push_back (0);
        for (const auto& chunk : chunksAfter)
            appendChunk (tail, withOwnSoftwareTag (chunk));
        part.write (tail.data(), tail.size());

        const auto riffBytes = (juce::uint64) part.size() - 8;
        const bool rf64 = riffBytes > 0xffffffffull;
        if (rf64 && ! roomForRf64)
            throw Failure { "'" + part.file().getFileName() + "' outgrew the 4 GB its header was written for" };
        std::vector<char> v;
        put32 (v, rf64 ? 0xffffffffu : (juce::uint32) riffBytes);
        part.writeAt (4, v.data(), 4);
        if (rf64)
        {
            v.clear();
            v.insert (v.end(), { 'd', 's', '6', '4' });
            put32 (v, 28);
            put64 (v, riffBytes);
            put64 (v, dataBytes);
            put64 (v, (juce::uint64) frames);
            put32 (v, 0);
            part.writeAt (0, "RF64", 4);
            part.writeAt (12, v.data(), v.size());
        }
        v.clear();
        put32 (v, rf64 ? 0xffffffffu : (juce::uint32) dataBytes);
        part.writeAt (dataStart - 4, v.data(), 4);
        if (factAt > 0)
        {
            v.clear();
            put32 (v, (juce::uint64) frames > 0xffffffffull ? 0xffffffffu : (juce::uint32) frames);
            part.writeAt (factAt, v.data(), 4);
        }
        part.close();
    }

    // Complete, and moved over the target.
    void finish (const std::vector<Chunk>& chunksAfter = {})
    {
        close (chunksAfter);
        part.commit();
    }

private:
    static void appendChunk (std::vector<char>& out, const Chunk& chunk)
    {
        out.insert (out.end(), chunk.id.begin(), chunk.id.end());
        put32 (out, (juce::uint32) chunk.body.size());
        out.insert (out.end(), chunk.body.begin(), chunk.body.end());
        if ((chunk.body.size() & 1) != 0)
            out.push_back (0);
    }

    // As the framework's writer rounds: to the nearest step, halves to even,
    // inside full scale.
    void encode (float x, char* p) const
    {
        if (bits == 32)
        {
            juce::uint32 u;
            std::memcpy (&u, &x, 4);
            for (int b = 0; b < 4; ++b)
                p[b] = (char) (u >> (8 * b));
            return;
        }
        const double scale = bits == 16 ? 32768.0 : 8388608.0;
        const auto v = (juce::int32) std::clamp<long> (std::lrint (x * scale), (long) -(scale - 1), (long) (scale - 1));
        for (int b = 0; b < bits / 8; ++b)
            p[b] = (char) (v >> (8 * b));
    }

    PartFile part;
    int numChannels, bits;
    juce::int64 dataStart = 0, factAt = 0, frames = 0;
    std::vector<char> encoded;
    bool closed = false, roomForRf64 = true;
};

// A whole buffer at once (the demo's dry file).
void writeWav (const juce::File& target, const juce::AudioBuffer<float>& samples, double rate, int bits)
{
    WavSink sink (target, rate, samples.getNumChannels(), bits, {}, samples.getNumSamples());
    sink.write (samples, samples.getNumSamples());
    sink.finish();
}
} // namespace
