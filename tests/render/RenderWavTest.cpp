// render's WAV files, run as a user runs it: what it reads, what of the
// input it keeps, and what it writes however the disk fails.
#include "tests/render/RenderRuns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace rendertest;

// The chunks of a RIFF file in order, read without the framework.
std::vector<std::pair<std::string, juce::MemoryBlock>> chunksOf (const juce::File& file)
{
    // A file that cannot be loaded leaves the block empty. The loop condition then fails at once
    // and the caller gets an empty list, which shows up as missing chunks.
    juce::MemoryBlock b;
    file.loadFileAsData (b);
    std::vector<std::pair<std::string, juce::MemoryBlock>> found;
    const auto* p = static_cast<const char*> (b.getData());
    // Starts at 12, past the RIFF id, its size and the form type. The condition asks for a whole
    // 8-byte chunk header, so the id and size can be read and the subtraction below cannot go
    // under zero.
    for (size_t at = 12; at + 8 <= b.getSize();)
    {
        // Goes through juce::uint32 so that a size of 0x80000000 or more is not sign-extended when
        // it widens to size_t: 0xffffffff stays 4294967295.
        const auto size = (size_t) (juce::uint32) juce::ByteOrder::littleEndianInt (p + at + 4);
        // A chunk is cut to what the file holds: one that claims 100 bytes with 40 left gives a
        // block of 40. Its id is kept even when it is not printable text.
        found.emplace_back (std::string (p + at, 4),
                            juce::MemoryBlock (p + at + 8, std::min (size, b.getSize() - at - 8)));
        // RIFF pads a chunk of odd size with one byte that the size does not count: a body of 25
        // moves on by 8 + 25 + 1 = 34. The step uses the stated size, not the cut one, so a chunk
        // that runs past the end also ends the loop.
        at += 8 + size + (size & 1);
    }
    return found;
}

// Turns one vector per channel into the byte layout of a WAV data chunk: frame by frame, each
// channel's sample in turn, little-endian. Integers are scaled by 2 to the power of bits - 1 and
// not clamped, so samples for an integer format must lie below 1.0: at 16 bits 1.0 would become
// 32768, one more than a short holds. Float samples pass unscaled, so NaN and infinity survive.
// Any float width but 64 is written as 32-bit, any integer width but 32 and 24 as 16-bit.
juce::MemoryBlock interleaved (const std::vector<std::vector<float>>& channels, int bits, bool isFloat)
{
    juce::MemoryOutputStream out;
    // The first channel sets the number of frames, so there must be at least one channel and the
    // others must be no shorter.
    for (size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& channel : channels)
        {
            const float x = channel[i];
            if (isFloat && bits == 64)
                out.writeDouble (x);
            else if (isFloat)
                out.writeFloat (x);
            else if (bits == 32)
                out.writeInt ((int) std::lround ((double) x * 2147483648.0));
            else if (bits == 24)
            {
                // The scale is 2^23: 0.5 becomes 4194304, or 0x400000, and -0.5 becomes -4194304.
                const auto v = (int) std::lround ((double) x * 8388608.0);
                // The stream has no 24-bit write, so the low 16 bits go first and the top byte
                // after them. 0.5 gives the bytes 00 00 40 and -0.5 gives 00 00 c0, the sign being
                // kept by the arithmetic shift.
                out.writeShort ((short) (v & 0xffff));
                out.writeByte ((char) (v >> 16));
            }
            else
                out.writeShort ((short) std::lround ((double) x * 32768.0));
        }
    return out.getMemoryBlock();
}
} // namespace

// 32-bit integer, 64-bit float, extensible and RF64 headers and files
// streamed with unknown sizes all render to what the same samples in 32-bit float give; a
// header that promises more than the file holds is a warning with both lengths.
TEST (Render, ReadsWhatAStudioWritesAndSaysWhatItCannot)
{
    Folder f;
    const int n = 6240; // 0.13 s
    // Outputs are compared for equality further down, so these samples have to be exact at each
    // width tried, down to the 16-bit cases. A value that needed rounding there would make the
    // render differ from the float one.
    const auto samples = exactSamples (n);
    RawWav plain { 3, 2, 32, 48000.0, interleaved (samples, 32, true), {} };
    plain.writeTo (f / "float.wav");
    // The yardstick is render's own output for the 32-bit float file. The test therefore shows
    // that the input formats agree with each other, not that the sound itself is right.
    const auto expectedRun = render ({ (f / "float.wav").getFullPathName(), (f / "expected.wav").getFullPathName() });
    ASSERT_EQ (expectedRun.exitCode, 0) << expectedRun.output;
    const auto expected = wavfiles::read (f / "expected.wav").channels;
    // The output is longer than the input by the tail. Checking the length here keeps a short or
    // empty yardstick from matching equally short outputs below.
    ASSERT_EQ (expected[0].size(), (size_t) (n + tailFrames (48000)));

    struct Case
    {
        const char* name;
        RawWav wav;
    };
    // The same samples in five containers. An empty sixth field leaves the data size as it is,
    // while the streamed case puts 0xffffffff there.
    const Case cases[] = {
        { "32-bit integer", { 1, 2, 32, 48000.0, interleaved (samples, 32, false), {} } },
        { "64-bit float", { 3, 2, 64, 48000.0, interleaved (samples, 64, true), {} } },
        { "extensible 24-bit", { 0xfffe, 2, 24, 48000.0, interleaved (samples, 24, false), {} } },
        { "streamed, size unknown", { 1, 2, 16, 48000.0, interleaved (samples, 16, false), 0xffffffffu } },
        { "RF64", { 1, 2, 24, 48000.0, interleaved (samples, 24, false), {}, true } },
    };
    for (const auto& c : cases)
    {
        // Each round overwrites in.wav and renders to the same out.wav, so from the second round
        // on the run needs -f to replace the output of the one before.
        c.wav.writeTo (f / "in.wav");
        const auto run = render ({ (f / "in.wav").getFullPathName(), (f / "out.wav").getFullPathName(), "-f" });
        ASSERT_EQ (run.exitCode, 0) << c.name << "\n" << run.output;
        // An unknown size counts as ordinary input: the streamed case has to pass as quietly as
        // the others, unlike the cut file further down.
        EXPECT_FALSE (run.output.contains ("warning")) << c.name << "\n" << run.output;
        EXPECT_EQ (wavfiles::read (f / "out.wav").channels, expected) << c.name;
    }

    // The header says a second; the file holds 0.13 s.
    RawWav truncated { 1, 2, 16, 48000.0, interleaved (samples, 16, false), {} };
    truncated.writeTo (f / "cut.wav");
    {
        // Opening an existing file this way keeps its contents, so only the four bytes written
        // here change. The enclosing block closes the stream, which puts the patch on disk before
        // render reads the file.
        juce::FileOutputStream patch (f / "cut.wav");
        // Byte 40 is the data size of a plain header: 12 bytes of RIFF header, 24 of format chunk
        // and the 4 of the data id. A longer format chunk or another chunk before the samples
        // would move it.
        patch.setPosition (40);
        // One second of 16-bit stereo is 48000 frames of 4 bytes, 192000 in all. The file holds
        // 6240 frames, 24960 bytes, which is the 0.13 s in the message.
        patch.writeInt (48000 * 4);
    }
    const auto cut = render ({ (f / "cut.wav").getFullPathName(), (f / "cut-out.wav").getFullPathName() });
    ASSERT_EQ (cut.exitCode, 0) << cut.output;
    EXPECT_TRUE (cut.output.contains ("'cut.wav' says it is 1.00 s long but holds 0.13 s")) << cut.output;
    // The warning costs no audio: the samples that are there render as they do from an undamaged
    // file.
    EXPECT_EQ (wavfiles::read (f / "cut-out.wav").channels, expected);
}

// Broadcast WAV timing and cue points survive, so a re-amped take lines up
// where the DI sat; the output's header is the extensible one.
TEST (Render, OutputKeepsTimingAndCuePoints)
{
    Folder f;
    juce::StringPairArray metadata;
    // Counted in samples since midnight: 172800000 / 48000 is 3600 s, so the take starts at one
    // o'clock. The number fits 32 bits, but the field itself has 64.
    metadata.set ("bwav time reference", "172800000");
    metadata.set ("NumCuePoints", "1");
    metadata.set ("Cue0Identifier", "1");
    // Frame 2400 is 0.05 s into the take at 48 kHz.
    metadata.set ("Cue0Offset", "2400");
    {
        juce::WavAudioFormat wav;
        // The writer owns the stream and completes the header when it is destroyed. The enclosing
        // block makes that happen before render opens the file.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (f / "take.wav"), 48000.0, 1, 24, metadata, 0));
        ASSERT_NE (writer, nullptr);
        const auto x = testsignals::pluckedPhrase (48000.0, 4800);
        const float* channels[] = { x.data() };
        ASSERT_TRUE (writer->writeFromFloatArrays (channels, 1, (int) x.size()));
    }
    const auto run = render ({ (f / "take.wav").getFullPathName(), (f / "amped.wav").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    juce::WavAudioFormat wav;
    // The second argument has the stream deleted if no reader can be made; otherwise the reader
    // owns it.
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::FileInputStream (f / "amped.wav"), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->metadataValues["bwav time reference"], "172800000");
    EXPECT_EQ (reader->metadataValues["NumCuePoints"], "1");
    EXPECT_EQ (reader->metadataValues["Cue0Offset"], "2400");
    // The framework's reader gives the decoded format but not the tag in the header, so the check
    // goes to the raw bytes.
    juce::MemoryBlock bytes;
    ASSERT_TRUE ((f / "amped.wav").loadFileAsData (bytes));
    const auto* b = static_cast<const unsigned char*> (bytes.getData());
    const auto fmt = std::search (b, b + bytes.getSize(), "fmt ", "fmt " + 4);
    ASSERT_NE (fmt, b + bytes.getSize());
    // The chunk's id and size take 8 bytes, so the format tag is the two bytes after them, low
    // byte first.
    EXPECT_EQ (fmt[8] | (fmt[9] << 8), 0xfffe);
}

// Files go through in blocks: a long take needs no more memory than a short one.
TEST (Render, LongFilesStreamInFlatMemory)
{
    Folder f;
    // 300 s at 48 kHz are 14.4 million frames, long enough for a buffer that grows with the take
    // to stand out from the fixed cost of the process.
    const int rate = 48000, seconds = 300;
    {
        juce::WavAudioFormat wav;
        // As in the test above, the block ends the writer, so the header is complete before the
        // run.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (f / "long.wav"), rate, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        const auto phrase = testsignals::pluckedPhrase (rate, rate);
        const float* channels[] = { phrase.data(), phrase.data() };
        // One second of sound is written 300 times to both channels, so the test does not build
        // the long take in memory itself.
        for (int s = 0; s < seconds; ++s)
            ASSERT_TRUE (writer->writeFromFloatArrays (channels, 2, rate));
    }
    // The factor for --normalize is known only after the last sample is rendered, which makes it
    // an option that invites holding the whole take. The plot is asked for in the same run, so its
    // memory counts too.
    const auto run = render ({ (f / "long.wav").getFullPathName(), (f / "out.wav").getFullPathName(), "--plot",
                               (f / "plot.png").getFullPathName(), "--normalize", "-1" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // Flat memory would be easy for a run that stopped early, so the full length is checked first.
    // This read loads the whole output, but into the test's process, which the figure below does
    // not include.
    EXPECT_EQ (wavfiles::read (f / "out.wav").channels[0].size(), (size_t) (rate * seconds + tailFrames (rate)));

    // Held in memory, input and output alone would take 230 MB.
    rusage usage {};
    // RUSAGE_CHILDREN gives the peak of the largest child waited for so far, not of the last one.
    // Other programs started earlier by the same test process count as well, so a failure here can
    // come from one of them.
    ASSERT_EQ (getrusage (RUSAGE_CHILDREN, &usage), 0);
    // Linux counts ru_maxrss in kilobytes, hence the division for MB.
    std::cout << "render's peak memory for " << seconds << " s of stereo: " << usage.ru_maxrss / 1024 << " MB\n";
#ifndef VARNEL_SANITIZED
    // 120 MB is about half of what holding the take would need: 14.4 million frames of two 4-byte
    // samples are 115 MB, once for the input and once for the output. A sanitized build is left
    // out because the sanitizer's own memory adds to the figure.
    EXPECT_LT (usage.ru_maxrss, 120 * 1024);
#endif
}

// A mono take at 44.1 kHz must come out mono and at the same rate, with the samples that the
// reference gives. The 24 bits are asked for with --bits, since a run without it writes float,
// whatever the input's width.
TEST (Render, MonoAnd24BitKeepTheirLayout)
{
    Folder f;
    const auto in = f / "mono.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (44100.0, 20000) }, 44100.0, 24));
    const auto run = render ({ in.getFullPathName(), (f / "out.wav").getFullPathName(), "--bits", "24" });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const auto out = wavfiles::read (f / "out.wav");
    EXPECT_FALSE (out.isFloat);
    EXPECT_EQ (out.bits, 24u);
    EXPECT_EQ (out.rate, 44100.0);
    ASSERT_EQ (out.channels.size(), 1u);
    // The tail is spelled out here rather than taken from tailFrames: 7056 frames are 0.16 s at
    // 44100 Hz.
    ASSERT_EQ (out.channels[0].size(), 20000u + 7056u);
    const auto expected = reference (in, 512, {});
    // The tolerance is 2^-22, two steps of a 24-bit sample, which leaves room for rounding to the
    // file's format. The assertion stops at the first sample that is off instead of reporting
    // thousands, and the index it prints tells where the two part.
    for (size_t i = 0; i < out.channels[0].size(); ++i)
        ASSERT_NEAR (out.channels[0][i], expected[0][i], 1.0f / 4194304.0f) << i;
}

// An integer file holds nothing beyond full scale: the run says how much is
// cut off there, and --normalize keeps all of it.
TEST (Render, IntegerOutputSaysWhatClipsAndNormalizeKeepsIt)
{
    Folder f;
    const auto in = f / "di.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (48000.0, 20000), testsignals::noise (0.3, 20000) },
                                  48000.0, 32));
    // Both values are the top of their ranges, to drive the output past full scale. The three runs
    // below share them, so they render the same signal and differ in what happens to its peaks.
    const juce::StringArray hot { "--level", "6", "--drive", "100" };

    auto args = juce::StringArray { in.getFullPathName(), (f / "hot.wav").getFullPathName(), "--bits", "24" };
    args.addArray (hot);
    const auto clipping = render (args);
    ASSERT_EQ (clipping.exitCode, 0) << clipping.output;
    EXPECT_TRUE (clipping.output.contains ("samples clip in the 24-bit output (peak ")) << clipping.output;
    // Takes the digits right after the first "warning: ", so "warning: 57 samples clip" gives 57.
    // Without a warning, or with another one first, the result is 0 and the check for a count
    // above 0 fails.
    const auto count = clipping.output.fromFirstOccurrenceOf ("warning: ", false, false).getIntValue();
    const auto written = wavfiles::read (f / "hot.wav");
    int atFullScale = 0;
    // Adds up both channels, as the count in the message covers the whole file. The threshold sits
    // just under 1 because the highest positive 24-bit value is 8388607 / 8388608, not 1.0.
    for (const auto& ch : written.channels)
        for (float x : ch)
            atFullScale += std::abs (x) >= 0.9999f ? 1 : 0;
    EXPECT_GT (count, 0);
    // At least, not exactly: a sample may come close enough to full scale to be counted here
    // without having been cut off.
    EXPECT_GE (atFullScale, count); // the samples it counted are the ones the file holds at full scale

    // A batch passes each file's warning on under the file's name.
    ASSERT_TRUE ((f / "batch").createDirectory());
    // The same input and options through the batch form, where -o names the folder and the output
    // takes the input's name. The count has to match that of the single run.
    auto batchArgs = juce::StringArray { "-o", (f / "batch").getFullPathName(), in.getFullPathName(), "--bits", "24" };
    batchArgs.addArray (hot);
    const auto batch = render (batchArgs);
    ASSERT_EQ (batch.exitCode, 0) << batch.output;
    EXPECT_TRUE (
        batch.output.contains ("render: warning: di.wav: " + juce::String (count) + " samples clip in the 24-bit"))
        << batch.output;

    // Scaling has to come before the conversion to 16 bits. The other way round, the peaks would
    // already be cut off and the warning would appear.
    args = { in.getFullPathName(), (f / "kept.wav").getFullPathName(), "--bits", "16", "--normalize", "-1" };
    args.addArray (hot);
    const auto kept = render (args);
    ASSERT_EQ (kept.exitCode, 0) << kept.output;
    EXPECT_FALSE (kept.output.contains ("clip")) << kept.output;
    const auto normalized = wavfiles::read (f / "kept.wav");
    EXPECT_EQ (normalized.bits, 16u);
    // One peak over both channels: normalizing aims the louder channel at the target.
    float peak = 0.0f;
    for (const auto& ch : normalized.channels)
        for (float x : ch)
            peak = std::max (peak, std::abs (x));
    // -1 dBFS is a peak of about 0.891. One 16-bit step at that height is about 0.0003 dB, so the
    // tolerance of 0.01 dB leaves ample room for rounding.
    EXPECT_NEAR (20.0 * std::log10 (peak), -1.0, 0.01);
}

// An input of only NaN or infinite samples renders as the silence the
// plug-in makes of them, with a warning on standard error (status 0: the
// take is read and rendered, and a failed run writes nothing); one finite
// sample among them is a take like any other. --normalize says it
// normalized only when the output had a peak to scale to.
TEST (Render, AnInputWithoutAFiniteSampleIsNamedAndSilenceIsNotNormalized)
{
    Folder f;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const int n = 2400;
    // 2399 NaN and a single 0.5 in the middle. The summary has to report that one sample's peak,
    // 20 log10 (0.5) = -6.0 dBFS, and count the rest as taken for silence.
    std::vector<float> oneFinite ((size_t) n, nan);
    oneFinite[1200] = 0.5f;
    // What a take should lead to. warned is for an input without any finite sample, silent for an
    // output of zeros, and the two can differ. The two texts stay empty except for the take that
    // mixes finite samples with others.
    struct Case
    {
        const char* name;
        std::vector<std::vector<float>> samples;
        bool warned, silent;
        const char* counted = ""; // the warning and summary that count the samples taken as silence
        // Follows the file's name in the summary, and is looked for only where counted is set.
        const char* inputPeak = "";
    };
    // Digital silence keeps the two conditions apart: its output is silent, but zeros are finite,
    // so the input gets no warning.
    const Case cases[] = {
        { "NaN", { std::vector<float> ((size_t) n, nan) }, true, true },
        { "infinite both ways",
          { std::vector<float> ((size_t) n, inf), std::vector<float> ((size_t) n, -inf) },
          true,
          true },
        { "one finite sample", { oneFinite }, false, false, "2399 NaN or infinite samples", "peak -6.0 dBFS" },
        { "digital silence", { std::vector<float> ((size_t) n, 0.0f) }, false, true },
    };
    const auto in = f / "take.wav", out = f / "out.wav";
    for (const auto& c : cases)
    {
        // The number of channels comes from the case, two for the infinite one. The format is
        // 32-bit float because an integer file cannot carry NaN or infinity.
        RawWav { 3, (int) c.samples.size(), 32, 48000.0, interleaved (c.samples, 32, true) }.writeTo (in);
        // The order of the redirections matters: standard error first goes to the stream the test
        // captures, then standard output is thrown away. Swapped, both would vanish. The program's
        // path arrives as $0 and its arguments as $@, so none needs quoting, and exec makes the
        // exit status render's own.
        const auto errors = scratch::run ({ "sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", VARNEL_RENDER,
                                            in.getFullPathName(), out.getFullPathName(), "-f" });
        EXPECT_EQ (errors.exitCode, 0) << c.name << ": " << errors.output;
        // Comparing with the flag checks both ways: the warning has to be there for the takes
        // without a finite sample and absent for the others.
        EXPECT_EQ (errors.output.contains ("input 'take.wav' holds no finite sample, only NaN or infinite ones: "
                                           "rendered as silence"),
                   c.warned)
            << c.name << ": " << errors.output;
        // Where counted is empty, the text searched for has a gap in place of the number and the
        // result must be false. For the mixed take it reads "2399 NaN or infinite samples (of
        // 2400)".
        EXPECT_EQ (errors.output.contains (juce::String ("input 'take.wav' holds ") + c.counted
                                           + " (of 2400): rendered as silence where they are"),
                   *c.counted != 0)
            << c.name << ": " << errors.output;
        const auto written = wavfiles::read (out);
        // An assertion, since the first channel is read on the next line.
        ASSERT_EQ (written.channels.size(), c.samples.size()) << c.name;
        EXPECT_EQ (written.channels[0].size(), (size_t) (n + tailFrames (48000))) << c.name;
        bool silent = true;
        // NaN is not equal to 0, so this also shows that none of the input's bad samples got
        // through to the output.
        for (const auto& channel : written.channels)
            silent = silent && std::all_of (channel.begin(), channel.end(), [] (float x) { return x == 0.0f; });
        EXPECT_EQ (silent, c.silent) << c.name;

        const auto normalized = render ({ in.getFullPathName(), out.getFullPathName(), "-f", "--normalize", "-1" });
        EXPECT_EQ (normalized.exitCode, 0) << c.name << ": " << normalized.output;
        // The two summaries exclude each other: " s rendered and normalized in " for an output
        // with a peak, " s rendered in " for a silent one, even though --normalize was given both
        // times.
        EXPECT_EQ (normalized.output.contains (" s rendered and normalized in "), ! c.silent)
            << c.name << ": " << normalized.output;
        EXPECT_EQ (normalized.output.contains (" s rendered in "), c.silent) << c.name << ": " << normalized.output;
        if (*c.counted != 0)
        {
            EXPECT_TRUE (normalized.output.contains (juce::String ("take.wav: ") + c.inputPeak)) << normalized.output;
            EXPECT_TRUE (normalized.output.contains (juce::String ("(") + c.counted + " taken as silence)"))
                << normalized.output;
        }
        EXPECT_EQ (normalized.output.contains ("warning: the output is silent: --normalize had nothing to scale"),
                   c.silent)
            << c.name << ": " << normalized.output;
    }

    // A batch passes the warning on under the file's name.
    RawWav { 3, 1, 32, 48000.0, interleaved ({ std::vector<float> ((size_t) n, nan) }, 32, true) }.writeTo (in);
    ASSERT_TRUE ((f / "batch").createDirectory());
    const auto batch = render ({ "-o", (f / "batch").getFullPathName(), in.getFullPathName() });
    EXPECT_EQ (batch.exitCode, 0) << batch.output;
    EXPECT_TRUE (batch.output.contains ("render: warning: take.wav: input 'take.wav' holds no finite sample"))
        << batch.output;
    // One file renders one at a time, however many cores: its first line and its summary say so alike.
    int sayingAtOnce = 0, sayingOne = 0;
    // Collects the lines that mention a number at once, and among them those that end in exactly
    // one file. Both counts must be 2, so a further such line fails the test as much as a wrong
    // number does.
    for (const auto& line : juce::StringArray::fromLines (batch.output))
        if (line.contains (" at once"))
            ++sayingAtOnce, sayingOne += line.endsWith (", 1 file at once") ? 1 : 0;
    EXPECT_EQ (sayingAtOnce, 2) << batch.output;
    EXPECT_EQ (sayingOne, 2) << batch.output;
}

// Every message render gives a user, each provoked as a user would: a
// failure is one line naming the cause, with status 1 and no file; a warning
// comes with the output and status 0.
TEST (Render, EachMessageNamesItsCause)
{
    Folder f;
    const auto good = f / "good.wav";
    ASSERT_TRUE (wavfiles::write (good, { testsignals::noise (0.1, 1000) }, 48000.0, 16));
    const auto text = f / "notes.wav";
    // Named .wav all the same, so that the contents and not the name are what render refuses.
    text.replaceWithText ("not audio at all");
    const auto eightBit = f / "eight.wav";
    ASSERT_TRUE (wavfiles::write (eightBit, { testsignals::noise (0.1, 1000) }, 48000.0, 8));
    const auto threeChannels = f / "three.wav";
    ASSERT_TRUE (wavfiles::write (
        threeChannels, { testsignals::noise (0.1, 100), testsignals::noise (0.1, 100), testsignals::noise (0.1, 100) },
        48000.0, 16));
    const auto headerOnly = f / "header.wav";
    // One channel without samples: the header is whole, but there is nothing to render.
    ASSERT_TRUE (wavfiles::write (headerOnly, { std::vector<float>() }, 48000.0, 24));
    // Compressed WAVs, as recorders, phones and old tools write them.
    const std::pair<const char*, RawWav> compressed[] = {
        { "adpcm.wav", { 0x2, 1, 4, 8000.0, juce::MemoryBlock (256, true) } },
        { "ima.wav", { 0x11, 1, 4, 8000.0, juce::MemoryBlock (256, true) } },
        { "gsm.wav", { 0x31, 1, 0, 8000.0, juce::MemoryBlock (260, true) } },
        { "alaw.wav", { 0x6, 1, 8, 8000.0, juce::MemoryBlock (800, true) } },
        { "mulaw.wav", { 0x7, 1, 8, 8000.0, juce::MemoryBlock (800, true) } },
        { "mp3.wav", { 0x55, 1, 0, 8000.0, juce::MemoryBlock (260, true) } },
        { "odd.wav", { 0x1234, 1, 16, 8000.0, juce::MemoryBlock (260, true) } },
    };
    for (const auto& [name, wav] : compressed)
        wav.writeTo (f / name);
    // A sound header but for its rate, which is twice the highest that render takes.
    RawWav { 1, 1, 16, 2000000.0, juce::MemoryBlock (400, true) }.writeTo (f / "fast.wav");
    const auto nanOnly = f / "nan.wav";
    RawWav { 3, 1, 32, 48000.0, interleaved ({ std::vector<float> (2400, std::nanf ("")) }, 32, true) }.writeTo (
        nanOnly);
    // Folders where files go, and files not to be read or written.
    const auto stateFolder = f / "rig.state", outputFolder = f / "folder.wav";
    // The two folders differ in who may write to them, batch takes the outputs of batch runs, and
    // cluttered has a folder just where such a run would put its file.
    const auto locked = f / "locked", open = f / "open", batch = f / "batch", cluttered = f / "cluttered";
    const auto secret = f / "secret.state", unreadable = f / "unreadable.wav";
    // The folder inside cluttered is named good.wav because a batch gives the output its input's
    // name: rendering good.wav there runs into it.
    ASSERT_TRUE (stateFolder.createDirectory() && outputFolder.createDirectory() && locked.createDirectory()
                 && open.createDirectory() && batch.createDirectory()
                 && cluttered.getChildFile ("good.wav").createDirectory() && secret.replaceWithText ("a saved rig")
                 && good.copyFileTo (unreadable));
    // 0555 lets a user list and enter the folder but not create a file in it.
    ASSERT_EQ (chmod (locked.getFullPathName().toRawUTF8(), 0555), 0);
    // The runs without privileges write here, so that the input or state file is what stops them.
    // The mode is set explicitly because the umask would take away the write permission for others
    // that a new folder might get.
    ASSERT_EQ (chmod (open.getFullPathName().toRawUTF8(), 0777), 0);
    // Mode 0 leaves nobody but root able to read the file.
    ASSERT_EQ (chmod (secret.getFullPathName().toRawUTF8(), 0), 0);
    ASSERT_EQ (chmod (unreadable.getFullPathName().toRawUTF8(), 0), 0);
    const auto out = (f / "out.wav").getFullPathName(), missing = (f / "none").getFullPathName();
    const auto path = [&f] (const char* name) { return (f / name).getFullPathName(); };
    // The arguments of a batch with good.wav as its single input, followed by whatever the case
    // adds.
    const auto batchOfOne = [&good] (const juce::File& folder, const juce::StringArray& extra) {
        auto args = juce::StringArray { "-o", folder.getFullPathName(), good.getFullPathName() };
        args.addArray (extra);
        return args;
    };

    // One run and what it must say. The message is a part of the output, so a case can leave out
    // the text around it. Most cases expect a failure, so the status defaults to 1.
    struct Case
    {
        const char* name;
        juce::StringArray args;
        juce::String message;
        int status = 1;
        bool unprivileged = false; // permissions hold back only users other than root
    };
    // Messages name a format by its decimal number while the files above are built from
    // hexadecimal ones: 0x11 is 17, 0x31 is 49, 0x55 is 85 and 0x1234 is 4660. Cases that run
    // without privileges and could otherwise succeed write into the open folder, not to out.
    const Case cases[] = {
        { "missing input", { missing + ".wav", out }, "does not exist" },
        { "folder as input", { f.dir.getFullPathName(), out }, "is a folder" },
        { "unreadable input",
          { unreadable.getFullPathName(), open.getChildFile ("out.wav").getFullPathName() },
          "cannot read input '" + unreadable.getFullPathName() + "': permission denied",
          1,
          true },
        { "not a WAV", { text.getFullPathName(), out }, "is not a WAV file" },
        { "8-bit",
          { eightBit.getFullPathName(), out },
          "input is 8-bit integer: supported are 16-, 24- and 32-bit integer and 32- and 64-bit float" },
        { "ADPCM",
          { path ("adpcm.wav"), out },
          "'adpcm.wav': ADPCM (format 2) is not supported: convert it to PCM first" },
        { "IMA ADPCM",
          { path ("ima.wav"), out },
          "'ima.wav': IMA ADPCM (format 17) is not supported: convert it to PCM first" },
        { "GSM",
          { path ("gsm.wav"), out },
          "'gsm.wav': GSM 6.10 (format 49) is not supported: convert it to PCM first" },
        { "A-law",
          { path ("alaw.wav"), out },
          "'alaw.wav': A-law (format 6) is not supported: convert it to PCM first" },
        { "mu-law",
          { path ("mulaw.wav"), out },
          "'mulaw.wav': mu-law (format 7) is not supported: convert it to PCM first" },
        { "MP3 in a WAV",
          { path ("mp3.wav"), out },
          "'mp3.wav': MP3 (format 85) is not supported: convert it to PCM first" },
        { "a format without a name",
          { path ("odd.wav"), out },
          "'odd.wav': format 4660 is not supported: convert it to PCM first" },
        { "3 channels", { threeChannels.getFullPathName(), out }, "supported are mono and stereo" },
        { "no samples", { headerOnly.getFullPathName(), out }, "header.wav' holds no samples" },
        { "no finite sample",
          { nanOnly.getFullPathName(), out },
          "warning: input 'nan.wav' holds no finite sample, only NaN or infinite ones: rendered as silence",
          0 },
        { "nothing to normalize",
          { nanOnly.getFullPathName(), out, "--normalize", "-1" },
          "warning: the output is silent: --normalize had nothing to scale",
          0 },
        { "output is input", { good.getFullPathName(), good.getFullPathName() }, "is the input" },
        { "no output folder", { good.getFullPathName(), (f / "missing/out.wav").getFullPathName() }, "does not exist" },
        { "output is a folder",
          { good.getFullPathName(), outputFolder.getFullPathName() },
          "cannot write '" + outputFolder.getFullPathName() + "': is a folder" },
        { "output in a folder not to be written",
          { good.getFullPathName(), locked.getChildFile ("out.wav").getFullPathName() },
          "cannot write '" + locked.getChildFile ("out.wav").getFullPathName() + "': permission denied",
          1,
          true },
        { "batch output is a folder", batchOfOne (cluttered, {}),
          "cannot write '" + cluttered.getChildFile ("good.wav").getFullPathName() + "': is a folder" },
        { "missing state file",
          { good.getFullPathName(), out, "--state", missing + ".state" },
          "cannot read state file '" + missing + ".state': no such file" },
        { "state file is a folder",
          { good.getFullPathName(), out, "--state", stateFolder.getFullPathName() },
          "cannot read state file '" + stateFolder.getFullPathName() + "': is a folder" },
        { "state file not to be read",
          { good.getFullPathName(), open.getChildFile ("out.wav").getFullPathName(), "--state",
            secret.getFullPathName() },
          "cannot read state file '" + secret.getFullPathName() + "': permission denied",
          1,
          true },
        { "missing state file in a batch", batchOfOne (batch, { "--state", missing + ".state" }),
          "cannot read state file '" + missing + ".state': no such file" },
        { "missing plug-in",
          { good.getFullPathName(), out, "--plugin", missing + ".vst3" },
          "cannot load plug-in '" + missing + ".vst3': no such file" },
        { "missing plug-in in a batch", batchOfOne (batch, { "--plugin", missing + ".lv2" }),
          "cannot load plug-in '" + missing + ".lv2': no such file" },
        { "not a plug-in",
          { good.getFullPathName(), out, "--plugin", text.getFullPathName() },
          "is neither a loadable VST3 plug-in nor an LV2 bundle" },
        { "unknown option", { good.getFullPathName(), out, "--gain", "3" }, "unknown option --gain" },
        { "out of range",
          { good.getFullPathName(), out, "--drive", "150" },
          "--drive must be from 0 to 100, not '150'" },
        { "level out of range", { good.getFullPathName(), out, "--level", "-30" }, "--level must be from -18 to 6" },
        { "not a number", { good.getFullPathName(), out, "--body", "loud" }, "--body must be from 0 to 100" },
        { "bad block size",
          { good.getFullPathName(), out, "--block-size", "0" },
          "--block-size must be a whole number" },
        { "bad bit depth", { good.getFullPathName(), out, "--bits", "20" }, "--bits must be 16, 24 or 32" },
        { "normalize above full scale",
          { good.getFullPathName(), out, "--normalize", "3" },
          "--normalize must be a peak from -60 to 0 dBFS" },
        { "missing value", { good.getFullPathName(), out, "--drive" }, "--drive needs a value" },
        // Which of two the user meant is not for render to guess.
        { "an option twice",
          { good.getFullPathName(), out, "--drive", "10", "--drive", "90" },
          "--drive is given twice: give each option once" },
        { "a switch both ways",
          { good.getFullPathName(), out, "--room-on", "--room-off" },
          "--room-off is given twice (--room-on came first): give each option once" },
        { "a flag in both spellings",
          { good.getFullPathName(), out, "-f", "--force" },
          "--force is given twice (-f came first): give each option once" },
        { "a sample rate out of range",
          { path ("fast.wav"), out },
          "input has a sample rate of 2000000 Hz: supported are 1 to 1000000 Hz" },
        { "an MP3 name", { good.getFullPathName(), (f / "out.mp3").getFullPathName() }, "'out.mp3' is not named .wav" },
        { "standard output", { good.getFullPathName(), "-" }, "render writes a file, not standard output" },
    };
    // Counted after all the fixtures exist, so any difference at the end comes from the runs. It
    // covers the files directly in the folder; open and batch are searched separately.
    const auto filesBefore = f.dir.getNumberOfChildFiles (juce::File::findFiles);
    const bool root = geteuid() == 0;
    for (const auto& c : cases)
    {
        juce::StringArray command;
        // Root is not held back by file modes, so as root the permission cases would succeed.
        // Setting the user and group ids and clearing the extra groups makes the modes count; any
        // other user is held back already.
        if (c.unprivileged && root) // as the unprivileged user nobody
            command.addArray ({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });
        command.add (VARNEL_RENDER);
        command.addArray (c.args);
        const auto run = scratch::run (command);
        EXPECT_EQ (run.exitCode, c.status) << c.name << ": " << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << c.name << ": expected '" << c.message << "' in\n"
                                                      << run.output;
        if (c.status != 0)
        {
            // Trimmed first, so the final line break does not count as a second line.
            EXPECT_EQ (juce::StringArray::fromLines (run.output.trim()).size(), 1) << c.name << ": " << run.output;
            // These are the two places where the single-file cases would put an output. Checking
            // after each run ties a stray file to the case that wrote it.
            EXPECT_FALSE ((f / "out.wav").exists() || open.getChildFile ("out.wav").exists()) << c.name;
        }
        else
            EXPECT_TRUE ((f / "out.wav").deleteFile()) << c.name; // the output it warned about
    }
    // Nothing half-written was left behind either.
    EXPECT_EQ (f.dir.getNumberOfChildFiles (juce::File::findFiles), filesBefore);
    for (const auto& folder : { open, batch })
        EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false).isEmpty()) << folder.getFullPathName();
}

// Sizes a writer that could not go back left in the header, a format chunk
// after the samples, and pipes: each renders what the same samples in a
// plain file give.
TEST (Render, ReadsStreamsPipesAndHeadersWithoutSizes)
{
    Folder f;
    const auto samples = exactSamples (5000);
    // The samples are encoded once, and the variants below copy them, so the headers are the only
    // difference between the files.
    const auto pcm = interleaved (samples, 24, false);
    RawWav plain { 1, 2, 24, 48000.0, pcm };
    plain.writeTo (f / "plain.wav");
    // This calls the helper function. Further down a local string of the same name hides it, so a
    // call like this has to stay above that declaration.
    ASSERT_EQ (render ({ (f / "plain.wav").getFullPathName(), (f / "expected.wav").getFullPathName() }).exitCode, 0);
    const auto expected = wavfiles::read (f / "expected.wav").channels;
    ASSERT_EQ (expected[0].size(), (size_t) (5000 + tailFrames (48000)));

    // Copies of the plain file, each with one thing changed about how its header describes the
    // samples.
    auto riffZero = plain, recorderCrashed = plain, streamingTool = plain, fmtLast = plain, rf64Stream = plain;
    riffZero.riffSize = 0;
    // A data size of 0 although samples follow. render has to go by the bytes that are there,
    // since taking the size at its word would give an input without samples.
    recorderCrashed.riffSize = recorderCrashed.dataSize = 0;
    // The two sizes fit together: the RIFF size is 0x24, or 36, more than the data size, for the 4
    // bytes of form type, 24 of format chunk and 8 of data header. They promise nearly 2 GB, and
    // still the run must not warn of a cut file.
    streamingTool.riffSize = 0x7ffff024u, streamingTool.dataSize = 0x7ffff000u;
    fmtLast.fmtAfterData = true;
    rf64Stream.rf64 = rf64Stream.ds64Unknown = true;
    // The paths are fixed before any file exists, so the commands can be put together in the table
    // while the loop writes each case's in.wav later.
    const auto in = (f / "in.wav").getFullPathName(), out = (f / "out.wav").getFullPathName();
    // Single quotes keep spaces and other special characters in a path from the shell. The path
    // must not contain a single quote itself.
    const auto quoted = [] (const juce::String& path) { return "'" + path + "'"; };
    // From here to the end of the test, render is the program's path, for use inside shell
    // commands, and no longer the helper that runs it.
    const auto render = juce::String (VARNEL_RENDER);
    struct Case
    {
        const char* name;
        RawWav wav;
        juce::StringArray command;
    };
    // The pipe cases make render read from something it cannot seek in. Process substitution is a
    // feature of bash, which is why that case does not use sh. The last case changes into the
    // folder first, so that the argument really starts with a dash.
    const Case cases[] = {
        { "RIFF size 0", riffZero, { render, in, out } },
        { "RIFF and data sizes 0", recorderCrashed, { render, in, out } },
        { "a streaming tool's sizes", streamingTool, { render, in, out } },
        { "format after the samples", fmtLast, { render, in, out } },
        { "RF64 with its sizes still 0", rf64Stream, { render, in, out } },
        { "standard input", plain, { "sh", "-c", "cat " + quoted (in) + " | " + render + " - " + quoted (out) } },
        { "RF64 streamed through a pipe",
          rf64Stream,
          { "sh", "-c", "cat " + quoted (in) + " | " + render + " - " + quoted (out) } },
        { "sizes unknown through /dev/stdin",
          streamingTool,
          { "sh", "-c", "cat " + quoted (in) + " | " + render + " /dev/stdin " + quoted (out) } },
        { "process substitution", plain, { "bash", "-c", render + " <(cat " + quoted (in) + ") " + quoted (out) } },
        { "a name that looks like an option, after --",
          plain,
          { "sh", "-c",
            "cp " + quoted (in) + " " + quoted ((f / "-take.wav").getFullPathName()) + " && cd "
                + quoted (f.dir.getFullPathName()) + " && " + render + " -- -take.wav " + quoted (out) } },
    };
    for (const auto& c : cases)
    {
        (f / "out.wav").deleteFile();
        // The old output was deleted just before because these commands do not pass -f. It also
        // means that the file read below can only come from this run.
        c.wav.writeTo (f / "in.wav");
        const auto run = scratch::run (c.command);
        ASSERT_EQ (run.exitCode, 0) << c.name << "\n" << run.output;
        EXPECT_FALSE (run.output.contains ("warning")) << c.name << "\n" << run.output;
        EXPECT_EQ (wavfiles::read (f / "out.wav").channels, expected) << c.name;
    }

    // What a pipe cannot give, and a pipe with nothing in it, in one line each.
    RawWav empty { 1, 2, 24, 48000.0, {} };
    // The size is 0 as in the crashed recorder's file, but here no samples follow, which is the
    // difference between a take to render and nothing to render.
    empty.dataSize = 0;
    // The file with its format last renders when it is opened by name, as the cases above show.
    // Through a pipe the samples come by before their format is known, and there is no going back.
    const std::pair<RawWav, const char*> refused[] = {
        { fmtLast, "gives its format after its samples, which a pipe cannot: save it to a file first" },
        { empty, "standard input holds no samples" },
    };
    for (const auto& [wav, message] : refused)
    {
        wav.writeTo (f / "in.wav");
        (f / "out.wav").deleteFile();
        // The shell returns the status of the last command in a pipe, which is render's and not
        // that of cat.
        const auto run = scratch::run ({ "sh", "-c", "cat " + quoted (in) + " | " + render + " - " + quoted (out) });
        EXPECT_EQ (run.exitCode, 1) << message;
        EXPECT_TRUE (run.output.contains (message)) << run.output;
        EXPECT_EQ (juce::StringArray::fromLines (run.output.trim()).size(), 1) << run.output;
        EXPECT_FALSE ((f / "out.wav").exists());
    }
}

// What a recorder writes about a take: Broadcast WAV (description, time
// reference, UMID, loudness, coding history), LIST INFO with a comment and
// its own software tag, and two cue points with labels.
struct TakeMetadata
{
    // Bodies of chunks, without id and size. info and labels both go into chunks named LIST and
    // begin with the type that tells them apart, INFO and adtl.
    juce::MemoryBlock bext, info, cue, labels;

    // Builds the chunks byte by byte, not through the framework, so a field that the framework
    // would drop or rewrite is there to be missed. Integers are little-endian, as RIFF wants them.
    static TakeMetadata make()
    {
        juce::MemoryOutputStream bext;
        bext.write ("DI take 3", 9); // description
        // The description field is 256 bytes wide whatever the text, so 247 zeros follow the 9
        // characters.
        bext.writeRepeatedByte (0, 256 - 9);
        bext.writeRepeatedByte ('o', 32);      // originator
        bext.writeRepeatedByte ('r', 32);      // originator reference
        // 10 characters of date and 8 of time, next to each other and without a terminator.
        bext.write ("2026-12-1512:03:04", 18); // date, time
        bext.writeInt64 (172800000);           // time reference
        bext.writeShort (1);                   // version
        // The bytes are 1, 8, 15 and so on, wrapping at 256. Within 64 steps none repeats and none
        // is 0, so a shifted, shortened or blanked field cannot pass for the right one.
        for (int i = 0; i < 64; ++i)           // UMID
            bext.writeByte ((char) (i * 7 + 1));
        for (short loudness : { -2300, 700, -100, -1200, -2600 })
            bext.writeShort (loudness);
        // Reserved bytes that end the fixed part: 256 + 32 + 32 + 18 + 8 + 2 + 64 + 10 + 180 =
        // 602.
        bext.writeRepeatedByte (0, 180);
        // The coding history runs to the end of the chunk, without a terminator. Its 29 characters
        // make the body 631 bytes, an odd size, so the chunk also needs its padding byte.
        bext << "A=PCM,F=48000,W=24,M=stereo\r\n";
        juce::MemoryOutputStream info;
        info << "INFO";
        for (const auto& [id, text] :
             { std::pair { "ICMT", "bridge pickup, no pedals" }, { "ISFT", "AnotherRecorder 2.1" } })
        {
            info.write (id, 4);
            // The size counts the terminating zero but not the padding: the comment's 24
            // characters give 25.
            info.writeInt ((int) std::strlen (text) + 1);
            info.write (text, std::strlen (text) + 1);
            // The two texts cover both cases: the comment takes 25 bytes and gets a padding byte,
            // the software tag takes 20 and gets none.
            if ((std::strlen (text) + 1) % 2 != 0)
                info.writeByte (0);
        }
        juce::MemoryOutputStream cue, labels;
        cue.writeInt (2);
        labels << "adtl";
        for (int id : { 1, 2 })
        {
            // Six fields of 4 bytes for each cue point: its id, its position, the chunk it refers
            // to, two starts that stay 0 and the offset in samples. The points sit at frames 1000
            // and 2000.
            cue.writeInt (id);
            cue.writeInt (id * 1000);
            cue.write ("data", 4);
            cue.writeInt (0);
            cue.writeInt (0);
            cue.writeInt (id * 1000);
            const auto label = "verse " + juce::String (id);
            labels.write ("labl", 4);
            // The size covers the cue's id, the text and its zero: "verse 1" gives 4 + 7 + 1 = 12.
            // That is even, so no padding is written; a label with an even number of characters
            // would need it.
            labels.writeInt (4 + label.length() + 1);
            labels.writeInt (id);
            labels.write (label.toRawUTF8(), (size_t) label.length() + 1);
        }
        return { bext.getMemoryBlock(), info.getMemoryBlock(), cue.getMemoryBlock(), labels.getMemoryBlock() };
    }
};

// What a take says about itself (Broadcast WAV, LIST INFO, cue points and
// their labels, before or after its samples) reaches the output as it was,
// in every input format and through a pipe; the output names render as its
// software and gains no chunk but its own header and a float file's fact.
TEST (Render, KeepsWhatTheInputSaysAboutItself)
{
    Folder f;
    const auto take = TakeMetadata::make();
    const auto softwareTag = juce::String (VARNEL_PRODUCT_NAME) + " render " + VARNEL_VERSION;

    const auto samples = exactSamples (6000);
    // One input format and way in. extra holds further options for render; as the test stands, any
    // extra option is taken to mean integer output.
    struct Case
    {
        const char* name;
        int format, bits;
        juce::StringArray extra;
        bool throughAPipe;
        int partFrameBytes = 0; // a data size that ends there, and pads to even
    };
    const Case cases[] = {
        { "24-bit", 1, 24, {}, false },
        { "32-bit float", 3, 32, {}, false },
        { "64-bit float", 3, 64, {}, false },
        { "64-bit float through a pipe", 3, 64, {}, true },
        { "24-bit into 16-bit", 1, 24, { "--bits", "16" }, false },
        { "24-bit ending on part of a frame", 1, 24, {}, false, 3 },
        { "24-bit ending on part of a frame, through a pipe", 1, 24, {}, true, 3 },
    };
    for (const auto& c : cases)
    {
        auto frames = interleaved (samples, c.bits, c.format == 3);
        // Appends the first bytes of the literal, 0 or 3 of them. A 24-bit stereo frame has 6
        // bytes, so 3 are half a frame and make the data 6000 * 6 + 3 = 36003 bytes, an odd size.
        // A reader that forgets the padding then misses the chunks after the samples.
        frames.append ("\x11\x22\x33\x44\x55", (size_t) c.partFrameBytes);
        RawWav wav { c.format, 2, c.bits, 48000.0, frames };
        // The chunks are spread over both sides of the samples, so render has to collect some
        // before it reads the audio and some after it.
        wav.before = { { "bext", take.bext }, { "LIST", take.info } };
        wav.after = { { "cue ", take.cue }, { "LIST", take.labels } };
        wav.writeTo (f / "take.wav");
        const auto out = (f / "out.wav").getFullPathName();
        juce::StringArray command;
        if (c.throughAPipe)
            command = { "sh", "-c",
                        "cat '" + (f / "take.wav").getFullPathName() + "' | " + VARNEL_RENDER + " - '" + out + "' -f" };
        else
            command = { VARNEL_RENDER, (f / "take.wav").getFullPathName(), out, "-f" };
        // For a command line through sh these would become arguments of the shell and not of
        // render, so a case through a pipe must leave extra empty.
        command.addArray (c.extra);
        const auto run = scratch::run (command);
        ASSERT_EQ (run.exitCode, 0) << c.name << "\n" << run.output;

        // Chunks by id, those with the same id in file order. LIST occurs twice, and the checks
        // below expect the info first and the labels second.
        std::map<std::string, std::vector<juce::MemoryBlock>> found;
        for (const auto& [id, body] : chunksOf (f / "out.wav"))
            found[id].push_back (body);
        const bool floatOutput = c.extra.isEmpty();
        std::set<std::string> ids;
        for (const auto& entry : found)
            ids.insert (entry.first);
        // The sets are compared as a whole, so an extra chunk fails the test as a missing one
        // does. A set does not show repeats; the comparisons below do that for the chunks that
        // were carried over.
        const std::set<std::string> expectedIds = floatOutput ? std::set<std::string> { "fmt ", "fact", "bext",
                                                                                        "LIST", "data", "cue " }
                                                              : std::set<std::string> { "fmt ", "bext", "LIST", "data",
                                                                                        "cue " };
        EXPECT_EQ (ids, expectedIds) << c.name;
        // Compared with a list of one, so there must be exactly one such chunk and it must match
        // byte for byte.
        EXPECT_EQ (found["bext"], std::vector { take.bext }) << c.name;
        EXPECT_EQ (found["cue "], std::vector { take.cue }) << c.name;
        ASSERT_EQ (found["LIST"].size(), 2u) << c.name;
        EXPECT_EQ (found["LIST"][1], take.labels) << c.name;
        // Built with its length, as the list has zeros inside and would otherwise end at the
        // first.
        const std::string infoOut (static_cast<const char*> (found["LIST"][0].getData()), found["LIST"][0].getSize());
        // The comment whole: its id, its size (25, with the zero) and its text.
        EXPECT_NE (infoOut.find (std::string ("ICMT\x19\0\0\0bridge pickup, no pedals", 32)), std::string::npos)
            << c.name;
        EXPECT_NE (infoOut.find ("ISFT"), std::string::npos) << c.name;
        // The software tag is the one entry that may change: render's name takes the place of the
        // recorder's, which must be gone.
        EXPECT_NE (infoOut.find (softwareTag.toStdString()), std::string::npos) << c.name;
        EXPECT_EQ (infoOut.find ("AnotherRecorder"), std::string::npos) << c.name;
        // The framework's reader sees the same timing.
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (
            format.createReaderFor (new juce::FileInputStream (f / "out.wav"), true));
        ASSERT_NE (reader, nullptr) << c.name;
        EXPECT_EQ (reader->metadataValues["bwav time reference"], "172800000") << c.name;
        // The framework counts cue points from 0, so this is the second one, at frame 2000.
        EXPECT_EQ (reader->metadataValues["Cue1Offset"], "2000") << c.name;
        // Half a frame at the end of the samples adds nothing: the length stays at 6000 plus the
        // tail.
        EXPECT_EQ (reader->lengthInSamples, 6000 + tailFrames (48000)) << c.name;
    }
}

// A disk that fills while an output is written, up to its last bytes and its
// header's sizes, fails the run in one line naming the file and the reason;
// the file it would have replaced stays as it was and no temporary remains.
TEST (Render, AFullDiskFailsTheRunAndKeepsTheOldFile)
{
    Folder f;
    const auto in = f / "in.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (48000.0, 9000) }, 48000.0, 24));
    // The same run on a disk with room: the sizes of what it writes (the plot
    // names the files, so they are named alike).
    ASSERT_TRUE ((f / "roomy").createDirectory());
    ASSERT_EQ (render ({ in.getFullPathName(), (f / "roomy/out.wav").getFullPathName(), "--plot",
                         (f / "roomy/plot.png").getFullPathName() })
                   .exitCode,
               0);
    // The room given to the runs below is measured from these sizes, so both runs have to render
    // the same input with the same settings.
    const auto wavBytes = (f / "roomy/out.wav").getSize(), pngBytes = (f / "roomy/plot.png").getSize();
    const int headerSizes = 3 * 4; // RIFF, data and fact sizes, written once the samples are

    // room is the number of bytes that can be written before the disk is full, and failing is the
    // output that must be named when it is.
    struct Case
    {
        const char* name;
        juce::int64 room;
        bool plot;
        const char* failing;
    };
    // The first case runs out 10 bytes before the end of the samples. The second has room for the
    // whole file and 2 bytes more, too few for the 12 bytes of sizes written again at the end. The
    // third has room for all of that and fails 10 bytes before the end of the plot.
    const Case cases[] = {
        { "the samples' last bytes", wavBytes - 10, false, "out.wav" },
        { "the header's sizes", wavBytes + 2, false, "out.wav" },
        { "the plot", wavBytes + headerSizes + pngBytes - 10, true, "plot.png" },
    };
    // Options already set for the test run are passed on, with the one that the preload needs
    // added after them.
    juce::String asanOptions = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
    for (const auto& c : cases)
    {
        (f / "out.wav").replaceWithText ("the take rendered yesterday");
        (f / "plot.png").replaceWithText ("yesterday's plot");
        // The variables are set through env, so the full disk exists for render alone and not for
        // the test, which has to write its own files. -f is needed because the old output is there
        // to be replaced.
        juce::StringArray command { "env", "LD_PRELOAD=" VARNEL_FULL_DISK,
                                    "VARNEL_TEST_DISK_BYTES=" + juce::String (c.room),
                                    // a sanitized render takes the preload after its runtime
                                    "ASAN_OPTIONS=" + asanOptions + ":verify_asan_link_order=0", VARNEL_RENDER,
                                    in.getFullPathName(), (f / "out.wav").getFullPathName(), "-f" };
        if (c.plot)
            command.addArray ({ "--plot", (f / "plot.png").getFullPathName() });
        const auto run = scratch::run (command);
        EXPECT_EQ (run.exitCode, 1) << c.name << ": " << run.output;
        EXPECT_TRUE (
            run.output.contains ("cannot write '" + (f / c.failing).getFullPathName() + "': no space left on device"))
            << c.name << ": " << run.output;
        EXPECT_EQ (juce::StringArray::fromLines (run.output.trim()).size(), 1) << c.name << ": " << run.output;
        // The old text must still be there in full, which shows that the failed output did not
        // touch the file under its final name.
        EXPECT_EQ ((f / c.failing).loadFileAsString(),
                   juce::String (c.plot ? "yesterday's plot" : "the take rendered yesterday"))
            << c.name;
        EXPECT_TRUE (partFiles (f.dir).isEmpty()) << c.name;
    }
}
