#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "tools/render/Failure.h"

#include <algorithm>
#include <iostream>
#include <memory>

// WAV files in and out.
namespace
{
// The sample data of a WAV file as its chunk headers describe it (RIFF or RF64).
struct DataChunk
{
    int formatTag = 0; // 1 integer, 3 float, 6 A-law, 7 µ-law (the sub-format of an extensible header)
    int channels = 0, bits = 0;
    double rate = 0.0;
    juce::int64 start = -1;
    juce::int64 declaredBytes = 0;
    bool lengthKnown = true; // false for a file streamed with 0xFFFFFFFF as its size
};

DataChunk findDataChunk (juce::InputStream& in)
{
    DataChunk d;
    char riff[4], wave[4];
    if (in.read (riff, 4) != 4)
        return d;
    in.skipNextBytes (4); // the RIFF size, 0 or -1 in files streamed or too long for it
    if (in.read (wave, 4) != 4 || std::memcmp (wave, "WAVE", 4) != 0)
        return d;
    const bool rf64 = std::memcmp (riff, "RF64", 4) == 0;
    juce::int64 ds64DataBytes = -1;
    while (! in.isExhausted())
    {
        char id[4];
        if (in.read (id, 4) != 4)
            break;
        const auto size = (juce::uint32) in.readInt();
        const auto body = in.getPosition();
        if (std::memcmp (id, "ds64", 4) == 0)
        {
            in.readInt64(); // the whole file's size
            ds64DataBytes = in.readInt64();
        }
        else if (std::memcmp (id, "fmt ", 4) == 0)
        {
            d.formatTag = (juce::uint16) in.readShort();
            d.channels = in.readShort();
            d.rate = (double) (juce::uint32) in.readInt();
            in.skipNextBytes (4 + 2); // bytes per second, block align
            d.bits = in.readShort();
            if (d.formatTag == 0xfffe && size >= 40)
            {
                in.skipNextBytes (2 + 2 + 4); // extension size, valid bits, channel mask
                d.formatTag = (juce::uint16) in.readShort(); // the sub-format GUID starts with the tag
            }
        }
        else if (std::memcmp (id, "data", 4) == 0)
        {
            d.start = body;
            if (rf64 && size == 0xffffffffu && ds64DataBytes >= 0)
                d.declaredBytes = ds64DataBytes;
            else
                d.declaredBytes = size;
            d.lengthKnown = ! (size == 0xffffffffu && ! rf64);
            return d;
        }
        if (! in.setPosition (body + size + (size & 1u)))
            break;
    }
    return d;
}

juce::String secondsText (juce::int64 frames, double rate)
{
    return juce::String ((double) frames / rate, 2) + " s";
}

// An input read block by block, so memory stays the same for any length.
class WavSource
{
public:
    explicit WavSource (const juce::File& f) : file (f)
    {
        if (file.isDirectory())
            throw Failure { "input '" + file.getFullPathName() + "' is a folder, not a WAV file" };
        if (! file.existsAsFile())
            throw Failure { "input '" + file.getFullPathName() + "' does not exist" };
        const char* const supported = "supported are 16-, 24- and 32-bit integer and 32- and 64-bit float WAV";
        {
            juce::FileInputStream scan (file);
            if (! scan.openedOk())
                throw Failure { "cannot read input '" + file.getFullPathName() + "'" };
            chunk = findDataChunk (scan);
        }
        if (chunk.formatTag == 6 || chunk.formatTag == 7)
            throw Failure { juce::String ("input is ") + (chunk.formatTag == 6 ? "A-law" : "mu-law") + " WAV: "
                            + supported };
        if (chunk.start < 0)
            throw Failure { "input '" + file.getFullPathName() + "' is not a WAV file" };
        const bool isFloat = chunk.formatTag == 3;
        if (! ((chunk.formatTag == 1 && (chunk.bits == 16 || chunk.bits == 24 || chunk.bits == 32))
               || (isFloat && (chunk.bits == 32 || chunk.bits == 64))))
            throw Failure { "input is " + juce::String (chunk.bits) + "-bit "
                            + (isFloat ? juce::String ("float")
                                       : chunk.formatTag == 1 ? juce::String ("integer")
                                                              : "format " + juce::String (chunk.formatTag)) + ": "
                            + supported };
        if (chunk.channels < 1 || chunk.channels > 2)
            throw Failure { "input has " + juce::String (chunk.channels) + " channels: supported are mono and stereo" };

        if (! (chunk.rate >= 1.0 && chunk.rate <= 1.0e6))
            throw Failure { "input has an unusable sample rate of " + juce::String (chunk.rate) + " Hz" };
        // The framework reads everything but 64-bit float (which is read here).
        if (chunk.bits != 64)
        {
            juce::WavAudioFormat wav;
            reader.reset (wav.createReaderFor (new juce::FileInputStream (file), true));
            if (reader == nullptr)
                throw Failure { "input '" + file.getFullPathName() + "' is not a WAV file" };
        }

        // The frames the file holds, whatever its header says.
        const juce::int64 bytesPerFrame = (juce::int64) chunk.channels * chunk.bits / 8;
        const auto held = std::max<juce::int64> (0, file.getSize() - chunk.start) / bytesPerFrame;
        const auto declared = chunk.declaredBytes / bytesPerFrame;
        length = chunk.lengthKnown ? std::min (declared, held) : held;
        if (held == 0)
            throw Failure { "input '" + file.getFullPathName() + "' holds no samples" };
        if (chunk.lengthKnown && declared > held)
            std::cerr << "render: warning: input '" << file.getFileName() << "' says it is "
                      << secondsText (declared, chunk.rate) << " long but holds " << secondsText (held, chunk.rate)
                      << "; rendering the " << secondsText (held, chunk.rate) << " it holds\n";
        if (reader != nullptr)
            reader->lengthInSamples = length;
        else
        {
            doubles = std::make_unique<juce::BufferedInputStream> (new juce::FileInputStream (file), 1 << 16, true);
            doubles->setPosition (chunk.start);
        }
    }

    int channels() const { return chunk.channels; }
    double rate() const { return chunk.rate; }
    juce::int64 frames() const { return length; }
    // What the output keeps: Broadcast WAV timing, cue points.
    juce::StringPairArray metadata() const { return reader != nullptr ? reader->metadataValues : juce::StringPairArray(); }

    // The next n frames into the start of `buffer`; past the end, silence.
    void read (juce::AudioBuffer<float>& buffer, int n)
    {
        const int available = (int) std::clamp<juce::int64> (length - position, 0, n);
        if (doubles != nullptr)
        {
            for (int i = 0; i < available; ++i)
                for (int ch = 0; ch < chunk.channels; ++ch)
                    buffer.setSample (ch, i, (float) doubles->readDouble());
        }
        else if (available > 0 && ! reader->read (&buffer, 0, available, position, true, true))
        {
            throw Failure { "input '" + file.getFullPathName() + "' is truncated or damaged" };
        }
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, available, n - available);
        position += n;
    }

private:
    juce::File file;
    DataChunk chunk;
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::InputStream> doubles;
    juce::int64 length = 0, position = 0;
};

// The framework writes plain WAVE_FORMAT_PCM or IEEE_FLOAT headers for mono
// and stereo, with no fact chunk, behind 60 bytes of JUNK kept for a later
// RF64 header. That room takes the extensible format header and the fact
// chunk instead, so the data stays where it is.
void completeHeader (const juce::File& file, juce::int64 frames, int channels)
{
    juce::FileInputStream in (file);
    char head[96];
    if (! in.openedOk() || in.read (head, sizeof head) != (int) sizeof head)
        return;
    const auto le32 = [&head] (int at) { return (juce::uint32) juce::ByteOrder::littleEndianInt (head + at); };
    if (std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 12, "JUNK", 4) != 0 || le32 (16) != 52
        || std::memcmp (head + 72, "fmt ", 4) != 0 || le32 (76) != 16 || frames > 0xffffffffLL)
        return; // RF64, or not the framework's layout: leave it as it is
    const char* fmt = head + 80;
    const int formatTag = juce::ByteOrder::littleEndianShort (fmt);

    juce::MemoryOutputStream region;
    region.write ("fmt ", 4);
    region.writeInt (40);
    region.writeShort ((short) (juce::uint16) 0xfffe);
    region.write (fmt + 2, 14); // channels, rate, bytes per second, block align, bits
    region.writeShort (22);
    region.write (fmt + 14, 2); // all bits valid
    region.writeInt (channels == 1 ? 4 : 3); // front centre, or front left and right
    region.writeShort ((short) formatTag); // the sub-format GUID: the old tag, then the fixed part
    const unsigned char guidTail[14] = { 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
    region.write (guidTail, sizeof guidTail);
    region.write ("fact", 4);
    region.writeInt (4);
    region.writeInt ((int) (juce::uint32) frames);
    region.write ("JUNK", 4);
    region.writeInt (16);
    region.writeRepeatedByte (0, 16);
    jassert (region.getDataSize() == 84);

    juce::FileOutputStream out (file);
    if (out.openedOk() && out.setPosition (12))
        out.write (region.getData(), region.getDataSize());
}

// An output written block by block beside its target, with a complete
// (extensible) header, and moved into place only once it is whole.
class WavSink
{
public:
    WavSink (const juce::File& target, double rate, int channels, int bits, const juce::StringPairArray& metadata)
        : destination (target), temp (target)
    {
        auto stream = temp.getFile().createOutputStream();
        if (stream == nullptr)
            throw Failure { "cannot write '" + target.getFullPathName() + "'" };
        juce::WavAudioFormat wav;
        const auto layout = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        writer.reset (wav.createWriterFor (stream.get(), rate, layout, bits, metadata, 0));
        if (writer == nullptr)
            throw Failure { "cannot write a " + juce::String (bits) + "-bit WAV at " + juce::String (rate) + " Hz" };
        stream.release(); // the writer owns it now
    }

    const juce::File& file() const { return temp.getFile(); }

    void write (const juce::AudioBuffer<float>& buffer, int n)
    {
        if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
            throw Failure { "writing '" + destination.getFullPathName() + "' failed" };
        frames += n;
        numChannels = buffer.getNumChannels();
    }

    // Complete, left where it is.
    void close()
    {
        if (writer == nullptr)
            return;
        if (! writer->flush())
            throw Failure { "writing '" + destination.getFullPathName() + "' failed" };
        writer.reset();
        completeHeader (temp.getFile(), frames, numChannels);
    }

    // Complete, and moved over the target.
    void finish()
    {
        close();
        if (! temp.overwriteTargetFileWithTemporary())
            throw Failure { "cannot move the output into place at '" + destination.getFullPathName() + "'" };
    }

private:
    juce::File destination;
    juce::TemporaryFile temp;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::int64 frames = 0;
    int numChannels = 1;
};

// A whole buffer at once (the demo's dry file).
void writeWav (const juce::File& target, const juce::AudioBuffer<float>& samples, double rate, int bits)
{
    WavSink sink (target, rate, samples.getNumChannels(), bits, {});
    sink.write (samples, samples.getNumSamples());
    sink.finish();
}
} // namespace
