// The built VST3 through a host of the SDK's hosting code
// (tests/hosts/Vst3BusHost.cpp) that arranges its buses as Ardour does and
// plays them with the host's own channel counts: what comes out is what the
// processor plays in the arrangement the plug-in took.
#include "harness/Signals.h"
#include "tests/helpers/Scratch.h"
#include "tests/helpers/WavFiles.h"
#include "tests/render/RenderRuns.h"

#include <gtest/gtest.h>

namespace
{
using Channels = std::vector<std::vector<float>>;

struct Case
{
    const char* what;
    const char* asked;    // the arrangement the host sets, in/out
    int hostIn, hostOut;  // the channels it then passes on each bus
    bool sameOnBoth;      // its one input fed to both of the plug-in's inputs
    const char* inactive; // a bus it deactivates, or none
    int arrangedIn, arrangedOut;
    int askedResult; // setBusArrangements: 0 taken, 1 refused
};

// The arrangement (what the plug-in reports after it) and the host's output.
struct Played
{
    int arrangedIn = 0, arrangedOut = 0, asked = -1;
    Channels output;
};

Played playedByBusHost (const scratch::Folder& f, const Case& c, const Channels& input)
{
    const auto in = f / "in.raw", out = f / "out.raw";
    wavfiles::writePlanar (in, input);
    juce::StringArray command { VARNEL_VST3_BUS_HOST,
                                VARNEL_VST3_BUNDLE,
                                in.getFullPathName(),
                                out.getFullPathName(),
                                "48000",
                                "256",
                                c.asked,
                                "--channels",
                                juce::String (c.hostIn),
                                juce::String (c.hostOut) };
    if (c.inactive != nullptr)
        command.addArray ({ "--inactive", c.inactive });
    const auto result = scratch::run (command);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    Played played;
    for (const auto& line : juce::StringArray::fromLines (result.output))
    {
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        if (fields.size() == 3 && fields[0] == "arranged")
        {
            played.arrangedIn = fields[1].getIntValue();
            played.arrangedOut = fields[2].getIntValue();
        }
        if (fields.size() == 2 && fields[0] == "asked")
            played.asked = fields[1].getIntValue();
    }
    played.output = wavfiles::readPlanar (out, (size_t) c.hostOut);
    return played;
}
} // namespace

// Each arrangement a host sets for a mono or stereo track, played with the
// channel counts it passes: Ardour reads the buses' counts once (stereo, the
// default) and keeps passing them after it arranges a track's plug-in mono;
// a host may pass fewer channels than the arrangement the plug-in kept, or
// deactivate a bus. Every output channel the arrangement has plays the
// processor's output for the input channels the host gave (those it lacks,
// or a deactivated input, are silence); a channel only the host has is
// silent, and a deactivated output is left as the host filled it.
TEST (HostedModule, PlaysEachArrangementAtTheHostsChannelCounts)
{
    const Case cases[] = {
        { "strict I/O, mono track: mono arranged, two channels passed", "mono/mono", 2, 2, false, nullptr, 1, 1, 0 },
        { "no strict I/O, mono track: its input on both", "stereo/stereo", 2, 2, true, nullptr, 2, 2, 0 },
        { "stereo track", "stereo/stereo", 2, 2, false, nullptr, 2, 2, 0 },
        { "mono in and out at one channel each", "mono/mono", 1, 1, false, nullptr, 1, 1, 0 },
        { "mono in and stereo out: refused, played stereo from one channel", "mono/stereo", 1, 2, false, nullptr, 2, 2,
          1 },
        { "mono arranged, one channel in and two out", "mono/mono", 1, 2, false, nullptr, 1, 1, 0 },
        { "input bus deactivated", "mono/mono", 2, 2, false, "input", 1, 1, 0 },
        { "output bus deactivated", "stereo/stereo", 2, 2, false, "output", 2, 2, 0 },
    };
    const int frames = 12000; // not a whole number of blocks
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        scratch::Folder f;
        Channels input { testsignals::pluckedPhrase (48000.0, frames) };
        while ((int) input.size() < c.hostIn)
            input.push_back (c.sameOnBoth ? input[0] : std::vector<float> ((size_t) frames, 0.0f));
        if (c.hostIn == 2 && ! c.sameOnBoth && c.arrangedIn == 2)
            input[1] = testsignals::noise (0.3, frames);

        const auto played = playedByBusHost (f, c, input);
        EXPECT_EQ (played.asked, c.askedResult);
        ASSERT_EQ (played.arrangedIn, c.arrangedIn);
        ASSERT_EQ (played.arrangedOut, c.arrangedOut);
        ASSERT_EQ (played.output.size(), (size_t) c.hostOut);

        // What the processor hears in that arrangement.
        Channels heard ((size_t) c.arrangedIn, std::vector<float> ((size_t) frames, 0.0f));
        const bool inputActive = c.inactive == nullptr || juce::String (c.inactive) != "input";
        const bool outputActive = c.inactive == nullptr || juce::String (c.inactive) != "output";
        for (int ch = 0; ch < std::min (c.arrangedIn, c.hostIn) && inputActive; ++ch)
            heard[(size_t) ch] = input[(size_t) ch];
        ASSERT_TRUE (wavfiles::write (f / "heard.wav", heard, 48000.0, 32));
        const auto ours = rendertest::reference (f / "heard.wav", 256, {});
        ASSERT_EQ (ours.size(), heard.size());

        for (int ch = 0; ch < c.hostOut; ++ch)
        {
            SCOPED_TRACE (testing::Message() << "output channel " << ch);
            const auto& out = played.output[(size_t) ch];
            size_t differing = 0, first = (size_t) frames;
            float peak = 0.0f;
            for (size_t i = 0; i < (size_t) frames; ++i)
            {
                // A deactivated bus is the host's: nothing is written there.
                const float expected = ! outputActive ? 9.0f : ch < c.arrangedOut ? ours[(size_t) ch][i] : 0.0f;
                peak = std::max (peak, std::abs (out[i]));
                if (out[i] != expected)
                {
                    ++differing;
                    first = std::min (first, i);
                }
            }
            EXPECT_EQ (differing, 0u) << "of " << frames << " frames, from frame " << first << "; peak " << peak;
            if (ch < c.arrangedOut && ch < c.hostIn && inputActive && outputActive)
                EXPECT_GT (peak, 0.05f);
        }
    }
}
