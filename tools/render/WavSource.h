#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "tools/render/Console.h"
#include "tools/render/Failure.h"
#include "tools/render/OutputFiles.h"
#include "tools/render/RiffBytes.h"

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

// WAV files in (RIFF, RF64 and BW64), read from files or pipes in one pass,
// with everything a file says about itself kept for the output.
namespace
{
// Bytes from a file or a pipe, read front to back.
class InputBytes
{
public:
    InputBytes (int descriptor, const juce::String& what) : fd (descriptor), name (what)
    {
        struct stat st = {};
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
        if (formatTag != 1 && formatTag != 3)
        {
            const auto format = "format " + juce::String (formatTag), known = compressedFormatName (formatTag);
            throw Failure { shortName + ": " + (known.isEmpty() ? format : known + " (" + format + ")")
                            + " is not supported: convert it to PCM first" };
        }
        const char* const supported = "supported are 16-, 24- and 32-bit integer and 32- and 64-bit float WAV";
        const bool isFloat = formatTag == 3;
        if (! ((formatTag == 1 && (bits == 16 || bits == 24 || bits == 32)) || (isFloat && (bits == 32 || bits == 64))))
            throw Failure { "input is " + juce::String (bits) + "-bit " + (isFloat ? "float" : "integer") + ": "
                            + supported };
        if (numChannels < 1 || numChannels > 2)
            throw Failure { "input has " + juce::String (numChannels) + " channels: supported are mono and stereo" };
        if (! (sampleRate >= 1.0 && sampleRate <= 1.0e6))
            throw Failure { "input has a sample rate of " + juce::String ((juce::int64) sampleRate)
                            + " Hz: supported are 1 to 1000000 Hz" };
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
            // Past the part frame a data size may end on, and the pad byte.
            if (bytes.skip (declaredBytes - position * frameBytes + (declaredBytes & 1)))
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

    // The compressed formats WAV files are met in; "" for any other.
    static juce::String compressedFormatName (int tag)
    {
        switch (tag)
        {
            case 0x2:
                return "ADPCM";
            case 0x6:
                return "A-law";
            case 0x7:
                return "mu-law";
            case 0x11:
                return "IMA ADPCM";
            case 0x31:
                return "GSM 6.10";
            case 0x40:
                return "G.721 ADPCM";
            case 0x50:
                return "MPEG audio";
            case 0x55:
                return "MP3";
            case 0x64:
                return "G.726 ADPCM";
            case 0xff:
                return "AAC";
            case 0xf1ac:
                return "FLAC";
            default:
                return {};
        }
    }

    [[noreturn]] void notAWav() const { throw Failure { name + " is not a WAV file" }; }

    void readHeader()
    {
        char head[12];
        if (bytes.read (head, 12) != 12 || std::memcmp (head + 8, "WAVE", 4) != 0)
            notAWav();
        if (std::memcmp (head, "RIFF", 4) != 0 && std::memcmp (head, "RF64", 4) != 0
            && std::memcmp (head, "BW64", 4) != 0)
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
                        throw Failure { name
                                        + " gives its format after its samples, which a pipe cannot: "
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
        // Grown as the bytes come: a size no input holds must not reserve it.
        std::vector<char> body;
        while (body.size() < size)
        {
            const auto had = body.size();
            body.resize (std::min<size_t> (size, std::max<size_t> (4096, 2 * had)));
            if (bytes.read (body.data() + had, body.size() - had) != body.size() - had)
                return false;
        }
        bytes.skip (padded - size);
        if (id == "fmt " && size >= 16 && ! formatRead)
        {
            // The first one counts, as it must from a pipe, where one after the samples comes too late.
            formatRead = true;
            formatTag = le16 (body.data());
            numChannels = le16 (body.data() + 2);
            sampleRate = (double) le32 (body.data() + 4);
            bits = le16 (body.data() + 14);
            if (formatTag == 0xfffe && size >= 26)
                formatTag = le16 (body.data() + 24); // the sub-format GUID starts with the tag
        }
        else if (id == "ds64" && size >= 16)
        {
            // A size beyond any file (it would overflow the offsets) says as little as all ones.
            const auto stated = le64 (body.data() + 8);
            ds64DataBytes = stated < (juce::uint64) 1 << 62 ? (juce::int64) stated : -1;
        }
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
    bool lengthKnown = true, atEnd = false, trailingRead = false, formatRead = false;
    std::vector<Chunk> before, after;
    std::vector<char> raw;
};
} // namespace
