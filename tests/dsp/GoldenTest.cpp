// The engine's sound pinned to the bit: a table of cases (rates, mono and
// stereo, block sizes, automation, the room, hostile input), each output
// hashed and compared with the hashes kept in tests/dsp/golden-hashes.txt.
// Any change of sound, from the code, the compiler, its flags or the
// processor, changes a hash; every build (x86-64, its portable lanes, arm64
// under qemu) checks the same file.
//
// The file is never written by a run. After a deliberate change of sound,
// write a new one and review the cases that moved:
//   VARNEL_GOLDEN_OUT=tests/dsp/golden-hashes.txt build/tests/dsp_tests --gtest_filter='Golden.*'
#include "dsp/Engine.h"
#include "core/FlushDenormals.h"
#include "harness/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
enum class Signal
{
    quietNoise, // well below the drive's knee
    loudNoise,
    tone,    // a float oscillator: no library call, the same samples everywhere
    hostile, // NaN, infinities, huge values and denormals among loud noise
    loudThenSilence,
};

enum class Automation
{
    none,
    everyBlock, // every knob moves at every block boundary, the room switches
    roomHalfway,
};

struct GoldenCase
{
    const char* name;
    double rate;
    int channels;
    std::vector<int> blocks; // used in turn until the case's length
    int length;
    Signal signal;
    Automation automation;
    EngineControls controls;
    bool flushDenormals = true; // as every format runs the engine
};

constexpr EngineControls rest = controlsFrom (defaultParameterValues());
constexpr EngineControls roomOn { rest.knobs, 60.0f, 1.0f };
constexpr EngineControls hot { { 95.0f, 80.0f, 20.0f, 100.0f, 4.0f }, 100.0f, 1.0f };
constexpr EngineControls clean { { 0.0f, 10.0f, 90.0f, 0.0f, -12.0f }, 25.0f, 1.0f };

const std::vector<GoldenCase>& goldenCases()
{
    static const std::vector<GoldenCase> cases {
        { "stereo-44100-512-rest", 44100.0, 2, { 512 }, 22050, Signal::loudNoise, Automation::none, rest },
        { "stereo-48000-512-room", 48000.0, 2, { 512 }, 24000, Signal::loudNoise, Automation::none, roomOn },
        { "mono-48000-512-room", 48000.0, 1, { 512 }, 24000, Signal::loudNoise, Automation::none, roomOn },
        { "stereo-96000-1024-hot", 96000.0, 2, { 1024 }, 48000, Signal::tone, Automation::none, hot },
        { "mono-192000-4096-hot", 192000.0, 1, { 4096 }, 49152, Signal::loudNoise, Automation::none, hot },
        { "stereo-192000-4096-room", 192000.0, 2, { 4096 }, 49152, Signal::tone, Automation::none, roomOn },
        { "stereo-37800-333-clean", 37800.0, 2, { 333 }, 18900, Signal::quietNoise, Automation::none, clean },
        { "mono-22050-64-clean", 22050.0, 1, { 64 }, 11025, Signal::tone, Automation::none, clean },
        { "mono-48000-1-room", 48000.0, 1, { 1 }, 6000, Signal::loudNoise, Automation::none, roomOn },
        { "stereo-48000-1-hot", 48000.0, 2, { 1 }, 6000, Signal::tone, Automation::none, hot },
        { "stereo-44100-2-room", 44100.0, 2, { 2 }, 8000, Signal::loudNoise, Automation::none, roomOn },
        { "stereo-48000-3-rest", 48000.0, 2, { 3 }, 8001, Signal::quietNoise, Automation::none, rest },
        { "mono-44100-irregular-room",
          44100.0,
          1,
          { 1, 7, 64, 65, 500, 3, 4096, 13, 2 },
          30000,
          Signal::tone,
          Automation::none,
          roomOn },
        { "stereo-96000-irregular-hot",
          96000.0,
          2,
          { 4096, 1, 127, 64, 2, 999, 5 },
          40000,
          Signal::loudNoise,
          Automation::none,
          hot },
        { "stereo-48000-automated", 48000.0, 2, { 256 }, 48000, Signal::tone, Automation::everyBlock, rest },
        { "mono-48000-automated", 48000.0, 1, { 256 }, 48000, Signal::loudNoise, Automation::everyBlock, rest },
        { "stereo-44100-irregular-automated",
          44100.0,
          2,
          { 17, 300, 1, 64, 2048, 33 },
          44100,
          Signal::loudNoise,
          Automation::everyBlock,
          clean },
        { "stereo-37800-automated-1", 37800.0, 2, { 1 }, 4000, Signal::tone, Automation::everyBlock, hot },
        { "stereo-48000-room-switched", 48000.0, 2, { 480 }, 48000, Signal::tone, Automation::roomHalfway, roomOn },
        { "mono-96000-room-switched", 96000.0, 1, { 100 }, 48000, Signal::loudNoise, Automation::roomHalfway, hot },
        { "stereo-48000-hostile", 48000.0, 2, { 512 }, 24000, Signal::hostile, Automation::none, roomOn },
        { "mono-44100-hostile-1", 44100.0, 1, { 1 }, 8000, Signal::hostile, Automation::none, hot },
        { "stereo-192000-hostile-automated",
          192000.0,
          2,
          { 31, 4096, 2 },
          48000,
          Signal::hostile,
          Automation::everyBlock,
          clean },
        { "stereo-48000-tail", 48000.0, 2, { 512 }, 48000, Signal::loudThenSilence, Automation::none, roomOn },
        { "mono-44100-tail", 44100.0, 1, { 128 }, 44100, Signal::loudThenSilence, Automation::none, hot },
        // A host that leaves denormals on: the engine's own arithmetic then
        // meets them, in the decay and in the input.
        { "stereo-48000-tail-denormals-kept",
          48000.0,
          2,
          { 512 },
          48000,
          Signal::loudThenSilence,
          Automation::none,
          roomOn,
          false },
        { "mono-48000-hostile-denormals-kept",
          48000.0,
          1,
          { 64 },
          12000,
          Signal::hostile,
          Automation::none,
          clean,
          false },
    };
    return cases;
}

// The same samples on every machine: integer noise scaled by exact
// operations, and a recursive oscillator in single precision.
std::vector<float> input (Signal signal, int length, std::uint32_t seed)
{
    switch (signal)
    {
        case Signal::quietNoise:
            return testsignals::noise (0.02, length, seed);
        case Signal::loudNoise:
            return testsignals::noise (0.9, length, seed);
        case Signal::tone:
        {
            // y[n] = 2 cos(w) y[n-1] - y[n-2], cos(w) written out: about 230 Hz at 48 kHz.
            const float twoCos = 1.99818754f;
            std::vector<float> out ((size_t) length);
            float previous = 0.0f, current = 0.03f;
            for (auto& s : out)
            {
                const float next = twoCos * current - previous;
                previous = current;
                current = next;
                s = current * 9.0f;
            }
            return out;
        }
        case Signal::hostile:
        {
            auto x = testsignals::noise (1.5, length, seed);
            const float specials[] = { std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       1e30f,
                                       -1e30f,
                                       std::numeric_limits<float>::max(),
                                       1e-40f,
                                       -1e-42f,
                                       std::numeric_limits<float>::denorm_min(),
                                       -0.0f };
            constexpr int numSpecials = (int) (sizeof specials / sizeof specials[0]);
            for (int i = 0; i < length; i += 53)
                x[(size_t) i] = specials[(size_t) ((i / 53) % numSpecials)];
            // A stretch of denormals alone, where a filter's state decays into them.
            for (int i = length / 2; i < length / 2 + 300 && i < length; ++i)
                x[(size_t) i] = (i % 2 == 0 ? 1.0f : -1.0f) * 3e-39f;
            return x;
        }
        case Signal::loudThenSilence:
        {
            auto x = testsignals::noise (1.0, length, seed);
            std::fill (x.begin() + length / 8, x.end(), 0.0f);
            return x;
        }
    }
    return {};
}

EngineControls controlsAt (const GoldenCase& c, int blockIndex, int start)
{
    auto controls = c.controls;
    if (c.automation == Automation::everyBlock)
    {
        // Past both ends of each range too: hosts send what they like.
        controls.knobs.drive = (float) ((blockIndex * 7) % 121 - 10);
        controls.knobs.body = (float) ((blockIndex * 13) % 101);
        controls.knobs.voice = (float) ((blockIndex * 29) % 101);
        controls.knobs.response = (float) ((blockIndex * 3) % 101);
        controls.knobs.level = (float) ((blockIndex * 5) % 31 - 20) * 0.75f;
        controls.roomAmount = (float) ((blockIndex * 11) % 101);
        controls.roomOn = (blockIndex / 5) % 2 == 0 ? 1.0f : 0.0f;
    }
    else if (c.automation == Automation::roomHalfway && start >= c.length / 2)
    {
        controls.roomOn = 0.0f;
    }
    return controls;
}

// FNV-1a over the samples' bits, least significant byte first.
struct Fnv1a
{
    std::uint64_t hash = 14695981039346656037ull;

    void add (const std::vector<float>& samples)
    {
        for (const float s : samples)
        {
            std::uint32_t bits;
            std::memcpy (&bits, &s, sizeof bits);
            for (int byte = 0; byte < 4; ++byte)
            {
                hash ^= (bits >> (8 * byte)) & 0xffu;
                hash *= 1099511628211ull;
            }
        }
    }
};

struct Rendered
{
    std::string hash;
    float peak = 0.0f;
    bool finite = true;
};

Rendered render (const GoldenCase& c)
{
    auto left = input (c.signal, c.length, 1);
    auto right = input (c.signal, c.length, 2);
    // On the heap: the room's lines are large.
    auto engine = std::make_unique<Engine>();
    engine->prepare (c.rate, c.controls);
    {
        const auto run = [&] {
            int blockIndex = 0;
            for (int start = 0; start < c.length; ++blockIndex)
            {
                const int n = std::min (c.blocks[(size_t) blockIndex % c.blocks.size()], c.length - start);
                engine->process (left.data() + start, c.channels == 2 ? right.data() + start : nullptr, c.channels, n,
                                 controlsAt (c, blockIndex, start));
                start += n;
            }
        };
        if (c.flushDenormals)
        {
            FlushDenormals flush;
            run();
        }
        else
        {
            run();
        }
    }
    Rendered rendered;
    Fnv1a hash;
    for (const auto* channel : { &left, &right })
    {
        if (channel == &right && c.channels == 1)
            break;
        hash.add (*channel);
        for (const float s : *channel)
        {
            rendered.finite = rendered.finite && std::isfinite (s);
            rendered.peak = std::max (rendered.peak, std::abs (s));
        }
    }
    char text[17];
    std::snprintf (text, sizeof text, "%016llx", (unsigned long long) hash.hash);
    rendered.hash = text;
    return rendered;
}

std::map<std::string, std::string> keptHashes()
{
    std::ifstream file (VARNEL_GOLDEN_HASHES);
    std::map<std::string, std::string> hashes;
    std::string line;
    while (std::getline (file, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields (line);
        std::string name, hash;
        fields >> name >> hash;
        hashes[name] = hash;
    }
    return hashes;
}
} // namespace

TEST (Golden, EveryCaseSoundsAsKept)
{
    const auto kept = keptHashes();
    ASSERT_FALSE (kept.empty()) << "no hashes in " << VARNEL_GOLDEN_HASHES;

    std::ostringstream written;
    written << "# The engine's output per case of tests/dsp/GoldenTest.cpp, FNV-1a over the samples' bits.\n"
               "# Written by the test with VARNEL_GOLDEN_OUT set; never by a plain run.\n";
    std::map<std::string, std::string> caseOfHash;
    for (const auto& c : goldenCases())
    {
        const auto out = render (c);
        written << c.name << ' ' << out.hash << '\n';
        const auto found = kept.find (c.name);
        if (found == kept.end())
            ADD_FAILURE() << c.name << ": no kept hash (its output hashes to " << out.hash << ")";
        else
            EXPECT_EQ (out.hash, found->second) << c.name << " sounds otherwise than kept";

        // A hash of silence, of a stuck output or of another case's sound pins nothing.
        EXPECT_TRUE (out.finite) << c.name;
        EXPECT_GT (out.peak, 1e-3f) << c.name;
        const auto [other, fresh] = caseOfHash.emplace (out.hash, c.name);
        EXPECT_TRUE (fresh) << c.name << " sounds exactly as " << other->second;
    }

    if (const char* path = std::getenv ("VARNEL_GOLDEN_OUT"))
    {
        std::ofstream file (path, std::ios::trunc);
        file << written.str();
        ASSERT_TRUE (file.flush()) << "cannot write " << path;
        std::printf ("wrote %s\n", path);
    }
}

// Where the engine runs eight lanes, the four-lane kernel that other x86-64
// processors run must sound the same.
TEST (Golden, EveryCaseSoundsAsKeptInFourLanes)
{
    if (! wideLanesInUse)
        GTEST_SKIP() << "the test above ran the four-lane kernel";
    const auto kept = keptHashes();
    wideLanesInUse = false;
    for (const auto& c : goldenCases())
        EXPECT_EQ (render (c).hash, kept.at (c.name)) << c.name << " sounds otherwise than kept";
    wideLanesInUse = true;
}

TEST (Golden, KeepsNoHashOfACaseThatIsGone)
{
    std::map<std::string, int> names;
    for (const auto& c : goldenCases())
        EXPECT_EQ (++names[c.name], 1) << c.name << " is in the table twice";
    for (const auto& [name, hash] : keptHashes())
        EXPECT_EQ (names.count (name), 1u) << name << " is kept but no longer a case";
}
