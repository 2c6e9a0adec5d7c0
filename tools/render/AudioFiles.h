#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "tools/render/Console.h"
#include "tools/render/Failure.h"
#include "tools/render/OutputFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// WAV files in and out (RIFF, RF64 and BW64), read from files or pipes in one
// pass, with everything a file says about itself carried over.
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

// Bytes from a file or a pipe, read front to back.
class InputBytes
{
public:
    InputBytes (int descriptor, const juce::String& what) : fd (descriptor), name (what)
    {
        struct stat st {};
        if (fstat (fd, &st) == 0 && S_ISREG (st.st_mode))
            fileSize = st.st_size;
    }

    ~InputBytes()
    {
        if (fd > STDERR_FILENO)
            ::close (fd);
    }

    bool seekable() const { return fileSize >= 0; }
    juce::int64 size() const { return fileSize; }
    juce::int64 position() const { return pos; }

    // Up to `bytes`; fewer only at the end of the input.
    size_t read (void* data, size_t bytes)
    {
        size_t done = 0;
        while (done < bytes)
        {
            if (next == filled)
            {
                const auto n = ::read (fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                {
                    throwIfStopped();
                    continue;
                }
                if (n < 0)
                    throw Failure { "cannot read " + name + ": " + reasonOf (errno) };
                if (n == 0)
                    break;
                filled = (size_t) n;
                next = 0;
            }
            const auto take = std::min (bytes - done, filled - next);
            std::memcpy (static_cast<char*> (data) + done, buffer.data() + next, take);
            next += take;
            done += take;
        }
        pos += (juce::int64) done;
        return done;
    }

    bool skip (juce::int64 bytes)
    {
        if (seekable())
            return seek (pos + bytes);
        char scrap[4096];
        while (bytes > 0)
        {
            const auto n = read (scrap, (size_t) std::min<juce::int64> (bytes, sizeof scrap));
            if (n == 0)
                return false;
            bytes -= (juce::int64) n;
        }
        return true;
    }

    bool seek (juce::int64 to)
    {
        if (! seekable() || ::lseek (fd, (off_t) to, SEEK_SET) < 0)
            return false;
        filled = next = 0;
        pos = to;
        return true;
    }

private:
    int fd;
    juce::String name;
    juce::int64 fileSize = -1, pos = 0;
    std::vector<char> buffer = std::vector<char> (1 << 16);
    size_t filled = 0, next = 0;
};

juce::String secondsText (juce::int64 frames, double rate)
{
    return juce::String ((double) frames / rate, 2) + " s";
}

// An input read block by block, so memory stays the same for any length:
// a file, or (named "-") standard input.
class WavSource
{
public:
    explicit WavSource (const juce::File& file, bool standardInput = false)
        : name (standardInput ? juce::String ("standard input") : "input '" + file.getFullPathName() + "'"),
          shortName (standardInput ? juce::String ("standard input") : "'" + file.getFileName() + "'"),
          bytes (openInput (file, standardInput), name)
    {
        readHeader();
        const char* const supported = "supported are 16-, 24- and 32-bit integer and 32- and 64-bit float WAV";
        if (formatTag == 6 || formatTag == 7)
            throw Failure { juce::String ("input is ") + (formatTag == 6 ? "A-law" : "mu-law") + " WAV: " + supported };
        const bool isFloat = formatTag == 3;
        if (! ((formatTag == 1 && (bits == 16 || bits == 24 || bits == 32)) || (isFloat && (bits == 32 || bits == 64))))
            throw Failure { "input is " + juce::String (bits) + "-bit "
                            + (isFloat ? juce::String ("float")
                                       : formatTag == 1 ? juce::String ("integer") : "format " + juce::String (formatTag))
                            + ": " + supported };
        if (numChannels < 1 || numChannels > 2)
            throw Failure { "input has " + juce::String (numChannels) + " channels: supported are mono and stereo" };
        if (! (sampleRate >= 1.0 && sampleRate <= 1.0e6))
            throw Failure { "input has an unusable sample rate of " + juce::String (sampleRate) + " Hz" };
        frameBytes = numChannels * bits / 8;

        if (bytes.seekable())
        {
            // The frames the file holds, whatever its header says.
            const auto held = std::max<juce::int64> (0, bytes.size() - dataStart) / frameBytes;
            const auto declared = declaredBytes / frameBytes;
            if (lengthKnown && declared > held)
                warn ("input " + shortName + " says it is " + secondsText (declared, sampleRate) + " long but holds "
                      + secondsText (held, sampleRate) + "; rendering the " + secondsText (held, sampleRate)
                      + " it holds");
            length = lengthKnown ? std::min (declared, held) : held;
            lengthKnown = true;
            if (length == 0)
                throw Failure { name + " holds no samples" };
        }
        else
        {
            length = lengthKnown ? declaredBytes / frameBytes : -1;
        }
        raw.resize ((size_t) frameBytes * 4096);
    }

    int channels() const { return numChannels; }
    double rate() const { return sampleRate; }
    // -1 until a pipe of unknown length has been read to its end.
    juce::int64 frames() const { return lengthKnown ? length : -1; }
    juce::int64 framesRead() const { return position; }
    bool ended() const { return atEnd; }

    // What the file said about itself before its samples, and after them
    // (from a pipe, known once the samples are read).
    const std::vector<Chunk>& chunksBefore() const { return before; }
    const std::vector<Chunk>& chunksAfter()
    {
        if (! bytes.seekable() && atEnd && ! trailingRead)
        {
            trailingRead = true;
            if (bytes.skip (declaredBytes & 1))
                readChunks (after);
        }
        return after;
    }

    // The next n frames into the start of `buffer`, silence after the end;
    // returns how many were samples of the input.
    int read (juce::AudioBuffer<float>& buffer, int n)
    {
        int got = 0;
        while (got < n && ! atEnd)
        {
            auto want = (juce::int64) std::min<int> (n - got, (int) (raw.size() / (size_t) frameBytes));
            if (length >= 0)
                want = std::min (want, length - position);
            const auto received = want > 0 ? bytes.read (raw.data(), (size_t) (want * frameBytes)) : 0;
            const auto whole = (int) (received / (size_t) frameBytes);
            decode (buffer, got, whole);
            got += whole;
            position += whole;
            if (whole < want || (length >= 0 && position >= length))
                finishData();
        }
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, got, n - got);
        return got;
    }

private:
    static int openInput (const juce::File& file, bool standardInput)
    {
        if (standardInput)
            return STDIN_FILENO;
        if (file.isDirectory())
            throw Failure { "input '" + file.getFullPathName() + "' is a folder, not a WAV file" };
        if (! file.exists())
            throw Failure { "input '" + file.getFullPathName() + "' does not exist" };
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Failure { "cannot read input '" + file.getFullPathName() + "': " + reasonOf (errno) };
        return fd;
    }

    [[noreturn]] void notAWav() const { throw Failure { name + " is not a WAV file" }; }

    void readHeader()
    {
        char head[12];
        if (bytes.read (head, 12) != 12 || std::memcmp (head + 8, "WAVE", 4) != 0)
            notAWav();
        if (std::memcmp (head, "RIFF", 4) != 0 && std::memcmp (head, "RF64", 4) != 0 && std::memcmp (head, "BW64", 4) != 0)
            notAWav();
        // The RIFF size says nothing the chunks do not: 0 after a recorder
        // crashed, all ones in a stream. It is not read.
        auto* list = &before;
        while (true)
        {
            const auto header = nextChunkHeader();
            if (! header)
                break;
            const auto& [id, size] = *header;
            if (id == "data" && dataStart < 0)
            {
                dataStart = bytes.position();
                lengthKnown = ! streamingSize (size);
                declaredBytes = size == 0xffffffffu && ds64DataBytes > 0 ? ds64DataBytes : size;
                if (! bytes.seekable())
                {
                    if (formatTag == 0)
                        throw Failure { name + " gives its format after its samples, which a pipe cannot: "
                                               "save it to a file first" };
                    return; // the samples come now
                }
                // A file: the chunks after the samples are read first.
                if (! lengthKnown || ! bytes.skip (declaredBytes + (declaredBytes & 1)))
                    break;
                list = &after;
                continue;
            }
            readBody (id, size, *list);
        }
        if (dataStart < 0)
            notAWav();
        if (formatTag == 0)
            throw Failure { name + " has no format chunk" };
        bytes.seek (dataStart);
    }

    // The next chunk's ID and size; none at the end, or where what follows
    // is no chunk (an ID is four printable characters).
    std::optional<std::pair<std::string, juce::uint32>> nextChunkHeader()
    {
        char h[8];
        if (bytes.read (h, 8) != 8 || ! std::all_of (h, h + 4, [] (char c) { return c >= 0x20 && c < 0x7f; }))
            return std::nullopt;
        return std::pair { std::string (h, 4), le32 (h + 4) };
    }

    // The chunks that follow the samples, to the end of a pipe.
    void readChunks (std::vector<Chunk>& into)
    {
        while (const auto header = nextChunkHeader())
            if (! readBody (header->first, header->second, into))
                break;
    }

    bool readBody (const std::string& id, juce::uint32 size, std::vector<Chunk>& into)
    {
        const juce::int64 padded = (juce::int64) size + (size & 1);
        // A chunk bigger than any metadata is skipped, not held in memory.
        const bool keep = id == "fmt " || id == "ds64" || (! describesTheSamples (id) && size <= (64u << 20));
        if (! keep)
            return bytes.skip (padded);
        std::vector<char> body (size);
        if (bytes.read (body.data(), size) != size)
            return false;
        bytes.skip (padded - size);
        if (id == "fmt " && size >= 16)
        {
            formatTag = le16 (body.data());
            numChannels = le16 (body.data() + 2);
            sampleRate = (double) le32 (body.data() + 4);
            bits = le16 (body.data() + 14);
            if (formatTag == 0xfffe && size >= 26)
                formatTag = le16 (body.data() + 24); // the sub-format GUID starts with the tag
        }
        else if (id == "ds64" && size >= 16)
            ds64DataBytes = (juce::int64) le64 (body.data() + 8);
        else if (id != "fmt " && id != "ds64")
            into.push_back ({ id, std::move (body) });
        return true;
    }

    // Sizes a writer puts in a header it cannot come back to: 0, all ones,
    // or what one streaming tool writes (just under 2 GB).
    bool streamingSize (juce::uint32 size) const
    {
        if (size == 0xffffffffu)
            return ds64DataBytes <= 0 || ds64DataBytes == -1;
        return size == 0 || size == 0x7ffff000u;
    }

    void finishData()
    {
        atEnd = true;
        if (! bytes.seekable() && lengthKnown && position < length)
            warn ("input " + shortName + " says it is " + secondsText (length, sampleRate) + " long but holds "
                  + secondsText (position, sampleRate) + "; rendered the " + secondsText (position, sampleRate)
                  + " it holds");
        if (! lengthKnown || position < length)
            trailingRead = true; // read to the end: nothing follows
        length = position;
        lengthKnown = true;
        if (position == 0)
            throw Failure { name + " holds no samples" };
    }

    void decode (juce::AudioBuffer<float>& buffer, int offset, int frames) const
    {
        const char* p = raw.data();
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < numChannels; ++ch, p += bits / 8)
            {
                float x;
                if (formatTag == 3 && bits == 64)
                {
                    double d;
                    const auto u = le64 (p);
                    std::memcpy (&d, &u, 8);
                    x = (float) d;
                }
                else if (formatTag == 3)
                {
                    const auto u = le32 (p);
                    std::memcpy (&x, &u, 4);
                }
                else if (bits == 16)
                    x = (float) ((1.0 / 32768.0) * (juce::int16) le16 (p));
                else if (bits == 24)
                    x = (float) ((1.0 / 8388608.0)
                                 * ((unsigned char) p[0] | (unsigned char) p[1] << 8 | (signed char) p[2] * 65536));
                else
                    x = (float) ((1.0 / 2147483648.0) * (juce::int32) le32 (p));
                buffer.setSample (ch, offset + i, x);
            }
    }

    juce::String name, shortName;
    InputBytes bytes;
    int formatTag = 0, numChannels = 0, bits = 0, frameBytes = 1;
    double sampleRate = 0.0;
    juce::int64 dataStart = -1, declaredBytes = 0, ds64DataBytes = -1, length = -1, position = 0;
    bool lengthKnown = true, atEnd = false, trailingRead = false;
    std::vector<Chunk> before, after;
    std::vector<char> raw;
};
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
        put16 (h, bits); // all bits valid
        put32 (h, channels == 1 ? 4 : 3); // front centre, or front left and right
        put16 (h, isFloat ? 3 : 1); // the sub-format GUID: the tag, then the fixed part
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
