// Feeds arbitrary bytes to render's WAV reader, once as a file and once as a
// pipe: nothing may crash, each reading delivers exactly the frames it says
// the input holds (silence after them), and where both read the input they
// read the same samples and chunks, whatever the block size.
#include "tools/render/WavSource.h"
#include "tests/fuzz/AssertionsAbort.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
[[noreturn]] void fail (const char* what, long long a = 0, long long b = 0)
{
    std::fprintf (stderr, "wav_fuzzer: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

struct Reading
{
    int channels = 0;
    double rate = 0.0;
    juce::int64 frames = 0;
    std::vector<float> samples; // interleaved
    std::vector<Chunk> before, after;
};

bool operator== (const Chunk& a, const Chunk& b)
{
    return a.id == b.id && a.body == b.body;
}

// Gives nothing when the reader refuses the input by throwing Failure, which is a valid outcome; a
// broken promise aborts instead.
std::optional<Reading> readAll (const juce::File& file, bool pipe, int block, size_t inputBytes)
{
    try
    {
        WavSource source (file, pipe);
        Reading r;
        r.channels = source.channels();
        r.rate = source.rate();
        r.before = source.chunksBefore();
        // A pipe may answer with a negative count here, which turns off the comparisons with
        // promised below.
        const auto promised = source.frames();
        // The rate test is negated as a whole so that a NaN, which fails both comparisons, is
        // caught too.
        if (r.channels < 1 || r.channels > 2 || ! (r.rate >= 1.0 && r.rate <= 1.0e6))
            fail ("unusable layout accepted", r.channels, (long long) r.rate);
        if (! pipe && promised <= 0)
            fail ("a file read with no length", promised);
        // Counts two bytes as the least a frame can take: 101 bytes of input allow at most 50
        // frames.
        if (! pipe && promised > (juce::int64) inputBytes / 2)
            fail ("more frames promised than the input can hold", promised, (long long) inputBytes);

        juce::AudioBuffer<float> buffer (r.channels, block);
        juce::int64 got = 0;
        while (! source.ended())
        {
            // A value that is not silence, so that frames the reader leaves unwritten show up in
            // the check below.
            for (int ch = 0; ch < r.channels; ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 7.0f, block);
            const int n = source.read (buffer, block);
            if (n < 0 || n > block)
                fail ("read more than asked", n, block);
            // Goes through the whole block, not just the n frames read: with 10 of 64 read, frames
            // 0 to 9 are kept and 10 to 63 must be exactly zero.
            for (int i = 0; i < block; ++i)
                for (int ch = 0; ch < r.channels; ++ch)
                {
                    const float x = buffer.getSample (ch, i);
                    if (i < n)
                        r.samples.push_back (x);
                    else if (x != 0.0f)
                        fail ("no silence after the samples", i, n);
                }
            got += n;
            if (source.framesRead() != got)
                fail ("frames read miscounted", source.framesRead(), got);
            if (promised >= 0 && got > promised)
                fail ("more frames than promised", got, promised);
            if (got > (juce::int64) inputBytes)
                fail ("more frames than bytes", got, (long long) inputBytes);
        }
        // By now the count has to be exact even where it began negative. A pipe may end short of
        // its promise, say 80 frames of 100, if frames() then says 80; a file may not.
        if (source.frames() != got || (promised >= 0 && promised != got && ! pipe))
            fail ("frames said and delivered differ", source.frames(), got);
        r.frames = got;
        r.after = source.chunksAfter();
        return r;
    }
    catch (const Failure&)
    {
        return std::nullopt;
    }
}

int memoryFile()
{
    const int fd = memfd_create ("wav_fuzzer", MFD_CLOEXEC);
    if (fd < 0)
        fail ("memfd_create");
    return fd;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    static const int fd = [] {
        // Only the C++ stream is silenced; fail writes through stdio and is still seen.
        std::cerr.setstate (std::ios::badbit); // the reader's warnings
        return memoryFile();
    }();
    static const juce::File asFile ("/proc/self/fd/" + juce::String (fd));
    static const juce::File unused;
    const fuzzing::ReadingAnInput reading;

    // Emptied first, or a short input would keep the tail of a longer one before it.
    if (ftruncate (fd, 0) != 0 || pwrite (fd, data, size, 0) != (ssize_t) size)
        fail ("cannot write the memory file");
    const auto fromFile = readAll (asFile, false, 64, size);

    // Through a pipe that holds the whole input, so that no writer thread is needed.
    int ends[2];
    if (pipe2 (ends, O_CLOEXEC) != 0)
        fail ("pipe2");
    // A pipe smaller than the input, or a failed resize, skips the write, which could otherwise
    // block with nobody reading.
    const bool fits = fcntl (ends[1], F_SETPIPE_SZ, 1 << 20) >= (int) size
                      && write (ends[1], data, size) == (ssize_t) size;
    // With a write end still open the reader would wait for more instead of seeing the end.
    close (ends[1]);
    // Replaces the previous input's pipe as standard input, together with whatever was left unread
    // in it.
    if (dup2 (ends[0], STDIN_FILENO) < 0)
        fail ("dup2");
    close (ends[0]);
    if (! fits)
        return 0;
    const auto fromPipe = readAll (unused, true, 1000, size);

    if (! fromFile.has_value())
    {
        if (fromPipe.has_value())
            fail ("a pipe reads what a file refuses");
        return 0;
    }
    // A pipe cannot take a format that follows the samples; anything else reads the same.
    if (! fromPipe.has_value())
        return 0;
    const auto& a = *fromFile;
    const auto& b = *fromPipe;
    if (a.channels != b.channels || a.rate != b.rate || a.frames != b.frames)
        fail ("file and pipe differ in layout or length", a.frames, b.frames);
    // Equal frames and channels, checked above, give both vectors the same size. Comparing bytes
    // lets identical NaNs match, which == on floats would not.
    if (std::memcmp (a.samples.data(), b.samples.data(), a.samples.size() * sizeof (float)) != 0)
        fail ("file and pipe differ in samples");
    if (! (a.before == b.before) || ! (a.after == b.after))
        fail ("file and pipe differ in chunks", (long long) a.after.size(), (long long) b.after.size());
    return 0;
}
