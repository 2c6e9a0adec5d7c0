// The block, stereo-lane, stereo-pair and chunked paths against the frame-by-frame oracle
// (helpers/ReferenceEngine.h): bit for bit over random settings, rates, block
// sizes and signals, including hostile samples and knob changes between blocks.
#include "tests/helpers/ReferenceEngine.h"
#include "dsp/Engine.h"
#include "harness/Signals.h"
#include "tests/helpers/OneSample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace
{
// Gives four whole-numbered knobs from -10 to 110 and an unrounded level from -24 to 10. A braced
// list is evaluated left to right, so the five draws are taken from the generator in a fixed
// order.
KnobSnapshot randomKnobs (std::mt19937& random)
{
    std::uniform_real_distribution<float> knob (-10.0f, 110.0f), level (-24.0f, 10.0f);
    return { std::round (knob (random)), std::round (knob (random)), std::round (knob (random)),
             std::round (knob (random)), level (random) };
}

// Picks one of four kinds of signal and draws on the caller's generator, so calls in the same
// order after the same seed give the same signals.
std::vector<float> randomSignal (std::mt19937& random, double rate, int n)
{
    switch (random() % 4)
    {
        case 0:
            return testsignals::pluckedPhrase (rate, n);
        case 1:
            // The exponent runs from -2 to 0.95 in steps of 0.05, so the level passed on lies
            // between 0.01 and about 8.9.
            return testsignals::noise (std::pow (10.0, (double) (random() % 60) / 20.0 - 2.0), n, random());
        case 2:
            return testsignals::sine (50.0 + random() % 5000, 0.7, rate, n);
        default:
        {
            auto x = testsignals::noise (2.0, n, random());
            const float specials[] = { std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -1e30f,
                                       0.0f,
                                       -0.0f,
                                       1e-40f };
            // 97 % 6 is 1, so the specials come up in turn: sample 0 is NaN, 97 infinity, 194
            // -1e30, and after 485 (1e-40) sample 582 is NaN again.
            for (int i = 0; i < n; i += 97)
                x[(size_t) i] = specials[(size_t) i % 6];
            return x;
        }
    }
}

// Comparing bytes tells -0 from 0 and lets a NaN equal a NaN with the same bits, neither of which
// == on floats does. The sizes are checked first, so memcmp cannot read past the shorter vector.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

// Every kernel this machine runs: four lanes, and eight where it has AVX2.
std::vector<bool> widthsToRun()
{
    return wideLanesSupported() ? std::vector<bool> { false, true } : std::vector<bool> { false };
}

// Runs the kernel of one width while in scope.
struct UsingWideLanes
{
    // Sets a flag that outlives the object, so the channels processed in this scope take the
    // chosen width.
    explicit UsingWideLanes (bool wide) { wideLanesInUse = wide; }
    // Goes back to what the machine supports, not to the value found on entry, so these scopes
    // must not be nested. As a destructor it also runs when a failed ASSERT returns from the test
    // early.
    ~UsingWideLanes() { wideLanesInUse = wideLanesSupported(); }
};
} // namespace

// Seven channels start alike and get the same targets. Two are the oracle, two run on their own,
// two run as a pair, and one switches between whole blocks and single samples.
TEST (OptimisedPath, AmpMatchesTheOracleBitForBit)
{
    for (const bool wide : widthsToRun())
    {
        const UsingWideLanes width (wide);
        SCOPED_TRACE (wide ? "eight lanes" : "four lanes");
        // Seeded anew for each width, so both kernels meet the same rates, signals, knobs and
        // block sizes.
        std::mt19937 random (2024);
        const double rates[] = { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 };
        for (int trial = 0; trial < 40; ++trial)
        {
            const double rate = rates[random() % 5];
            const int n = 3000 + (int) (random() % 3000);
            const auto inL = randomSignal (random, rate, n), inR = randomSignal (random, rate, n);

            // lanes one channel after the other, pair both in one kernel.
            AmpChannel oracle[2], lanes[2], pair[2], single;
            const auto knobs = randomKnobs (random);
            for (auto* ch : { &oracle[0], &oracle[1], &lanes[0], &lanes[1], &pair[0], &pair[1], &single })
                ch->prepare (rate, knobs);

            // The block calls work in place, so each path needs its own copy. The single channel
            // is fed the left signal and is later held against expectL.
            auto outL = inL, outR = inR, outSingle = inL, expectL = inL, expectR = inR, pairL = inL, pairR = inR;
            for (int start = 0; start < n;)
            {
                // Low-latency hosts' small blocks as often as large ones.
                const int block = std::min (n - start, 1 + (int) (random() % (random() % 2 == 0 ? 64 : 2048)));
                // Only the target changes here. The current settings stay where the last block
                // left them, so a glide can run on across block borders.
                const auto settings = computeVoiceSettings (randomKnobs (random));
                for (auto* ch : { &oracle[0], &oracle[1], &lanes[0], &lanes[1], &pair[0], &pair[1], &single })
                    ch->targetSettings = settings;
                // The oracle reads the untouched inL and inR, so its result does not depend on how
                // the signal is cut into blocks.
                for (int i = start; i < start + block; ++i)
                {
                    expectL[(size_t) i] = referenceProcessSample (oracle[0], inL[(size_t) i]);
                    expectR[(size_t) i] = referenceProcessSample (oracle[1], inR[(size_t) i]);
                }
                lanes[0].processBlock (outL.data() + start, block);
                lanes[1].processBlock (outR.data() + start, block);
                // The pair call shares one glide between both channels, so it may run only while
                // their glides agree. Here they do, as both had the same knobs, targets and frame
                // counts from the start.
                ASSERT_TRUE (AmpChannel::glideAlike (pair[0], pair[1]));
                AmpChannel::processStereoBlock (pair[0], pair[1], pairL.data() + start, pairR.data() + start, block);
                // An even block, say 64, goes through in one call and an odd one, say 63, sample
                // by sample. Each way must therefore leave a state that the other can carry on
                // from.
                if (block % 2 == 0)
                    single.processBlock (outSingle.data() + start, block);
                else
                    for (int i = start; i < start + block; ++i)
                        outSingle[(size_t) i] = processOne (single, outSingle[(size_t) i]);
                start += block;
            }
            ASSERT_TRUE (sameBits (outL, expectL)) << "trial " << trial;
            ASSERT_TRUE (sameBits (outR, expectR)) << "trial " << trial;
            ASSERT_TRUE (sameBits (outSingle, expectL)) << "trial " << trial;
            ASSERT_TRUE (sameBits (pairL, expectL)) << "trial " << trial;
            ASSERT_TRUE (sameBits (pairR, expectR)) << "trial " << trial;
            for (int ch = 0; ch < 2; ++ch)
            {
                // Compares the whole object byte by byte, which catches state that has drifted
                // without yet reaching the output. If AmpChannel came to own memory through a
                // pointer, this would compare addresses, not contents.
                ASSERT_EQ (std::memcmp (&lanes[ch], &oracle[ch], sizeof (AmpChannel)), 0);
                ASSERT_EQ (std::memcmp (&pair[ch], &oracle[ch], sizeof (AmpChannel)), 0);
            }
        }
    }
}

// A block that runs the left amp alone (a host that briefly gives one input)
// leaves the two gliding apart: the engine must then not share one glide.
TEST (OptimisedPath, EngineMatchesTheOracleAfterAChannelSatOut)
{
    for (const bool wide : widthsToRun())
    {
        const UsingWideLanes width (wide);
        SCOPED_TRACE (wide ? "eight lanes" : "four lanes");
        std::mt19937 random (5);
        for (int trial = 0; trial < 12; ++trial)
        {
            const double rate = trial % 2 == 0 ? 48000.0 : 44100.0;
            const int n = 12000;
            // A channel that sits out reaches the room as it came: keep it finite,
            // as the room's input always is after an amp.
            auto inL = randomSignal (random, rate, n), inR = randomSignal (random, rate, n);
            // NaN, infinities and anything beyond 2 in size become 0.5, so -1e30 goes while -0 and
            // the subnormal 1e-40 stay in the test.
            for (auto* v : { &inL, &inR })
                for (auto& x : *v)
                    if (! std::isfinite (x) || std::abs (x) > 2.0f)
                        x = 0.5f;
            EngineControls controls { randomKnobs (random), 50.0f, 1.0f };

            auto engine = std::make_unique<Engine>();
            engine->prepare (rate, controls);
            AmpChannel oracle[2];
            RoomStage oracleRoom;
            // The oracle is put together from the parts it steps by hand: two amps, then one room,
            // prepared from the same controls as the engine.
            for (auto& amp : oracle)
                amp.prepare (rate, controls.knobs);
            oracleRoom.prepare (rate, roomMixFor (controls.roomOn, controls.roomAmount));

            auto outL = inL, outR = inR, expectL = inL, expectR = inR;
            for (int start = 0, blockIndex = 0; start < n; ++blockIndex)
            {
                const int block = std::min (n - start, 1 + (int) (random() % 700));
                // Some blocks run one amp; the knobs move now and then.
                const int ampChannels = blockIndex % 5 == 2 ? 1 : 2;
                // About half the blocks get new knobs, the first included, so the engine may start
                // with other knobs than it was prepared with.
                if (random() % 2 == 0)
                    controls.knobs = randomKnobs (random);
                engine->process (outL.data() + start, outR.data() + start, ampChannels, block, controls);

                const auto settings = computeVoiceSettings (controls.knobs);
                // mixTarget is written directly below, so the limit must be applied here.
                const float mix = RoomStage::limitMix (roomMixFor (controls.roomOn, controls.roomAmount));
                // In blocks 2, 7, 12 and so on only the left amp gets the new target and runs. The
                // right one keeps its old target and its glide stands still, which is what sets
                // the two apart.
                for (int ch = 0; ch < ampChannels; ++ch)
                    oracle[ch].targetSettings = settings;
                // The engine is expected to take the first block's controls at once. Without this
                // jump the oracle would glide from the prepared values and differ from the first
                // samples on.
                if (blockIndex == 0)
                {
                    for (auto& amp : oracle)
                        amp.currentSettings = amp.targetSettings = settings;
                    oracleRoom.mixCurrent = mix;
                }
                oracleRoom.mixTarget = mix;
                for (int i = start; i < start + block; ++i)
                {
                    auto& l = expectL[(size_t) i];
                    auto& r = expectR[(size_t) i];
                    l = referenceProcessSample (oracle[0], l);
                    if (ampChannels == 2)
                        r = referenceProcessSample (oracle[1], r);
                    // The room takes both channels even when one amp ran, so the right input then
                    // enters it unprocessed.
                    referenceProcessStereo (oracleRoom, l, r);
                }
                start += block;
            }
            ASSERT_TRUE (sameBits (outL, expectL)) << "trial " << trial;
            ASSERT_TRUE (sameBits (outR, expectR)) << "trial " << trial;
        }
    }
}

TEST (OptimisedPath, RoomMatchesTheOracleBitForBit)
{
    std::mt19937 random (77);
    const double rates[] = { 500.0, 1000.0, 8000.0, 44100.0, 48000.0, 96000.0 };
    for (int trial = 0; trial < 40; ++trial)
    {
        const double rate = rates[random() % 6];
        const int n = 20000 + (int) (random() % 10000);
        // Trials 0, 3, 6 and so on run in mono, 14 of the 40.
        const bool stereo = trial % 3 != 0;
        const auto inL = randomSignal (random, rate, n), inR = randomSignal (random, rate, n);
        // The room sees amp output: finite. Replace anything else.
        auto cleanL = inL, cleanR = inR;
        for (auto* v : { &cleanL, &cleanR })
            for (auto& x : *v)
                if (! std::isfinite (x) || std::abs (x) > 2.0f)
                    x = 0.5f;

        RoomStage oracle, fast;
        const float initialMix = (float) (random() % 3) * 0.5f;
        oracle.prepare (rate, initialMix);
        fast.prepare (rate, initialMix);

        auto outL = cleanL, outR = cleanR, expectL = cleanL, expectR = cleanR;
        for (int start = 0; start < n;)
        {
            const int block = std::min (n - start, 1 + (int) (random() % 900));
            // A target of exactly 0 comes up in a little over a quarter of the blocks, which sends
            // the mix down to 0 and up again. Other targets are steps of 0.01 up to 1.
            const float target = (random() % 4 == 0) ? 0.0f : (float) (random() % 101) * 0.01f;
            oracle.mixTarget = fast.mixTarget = target;
            for (int i = start; i < start + block; ++i)
                if (stereo)
                    referenceProcessStereo (oracle, expectL[(size_t) i], expectR[(size_t) i]);
                else
                    referenceProcessMono (oracle, expectL[(size_t) i]);
            if (stereo)
                fast.processStereoBlock (outL.data() + start, outR.data() + start, block);
            else
                fast.processMonoBlock (outL.data() + start, block);
            start += block;
        }
        ASSERT_TRUE (sameBits (outL, expectL)) << "trial " << trial << " at " << rate;
        // In a mono trial neither path is given the right signal, so both copies are still the
        // input.
        ASSERT_TRUE (sameBits (outR, expectR)) << "trial " << trial << " at " << rate;
        // The end state must agree too, since a later block would carry on from it. Comparing the
        // line with == works because its input was kept finite; a NaN would not equal itself.
        ASSERT_EQ (fast.writePos, oracle.writePos);
        ASSERT_EQ (fast.mixCurrent, oracle.mixCurrent);
        ASSERT_EQ (fast.lines[0], oracle.lines[0]);
    }
}
