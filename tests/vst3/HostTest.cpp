// The built "Varnel Loamridge.vst3" loaded through the framework's VST3
// hosting: what a DAW lists, and what it hears.
#include "core/Parameters.h"
#include "core/Tail.h"
#include "tests/helpers/HostedPlugin.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/helpers/WavFiles.h"

#include <gtest/gtest.h>

namespace
{
// Output of the in-process processor for the same input file and settings,
// from reference_render, tail included.
std::vector<std::vector<float>> referenceOutput (const juce::File& input, int block, const juce::StringArray& settings)
{
    const auto in = wavfiles::read (input);
    const int channels = (int) in.channels.size();
    const int frames = (int) in.channels[0].size() + (int) tailFrames (in.rate);
    juce::TemporaryFile out (".raw");
    juce::StringArray args { VARNEL_REFERENCE_RENDER, input.getFullPathName(), out.getFile().getFullPathName(),
                             juce::String (block) };
    args.addArray (settings);
    juce::ChildProcess child;
    EXPECT_TRUE (child.start (args));
    const auto log = child.readAllProcessOutput();
    EXPECT_EQ (child.getExitCode(), 0u) << log;

    juce::MemoryBlock data;
    out.getFile().loadFileAsData (data);
    EXPECT_EQ (data.getSize(), sizeof (float) * (size_t) (channels * frames));
    std::vector<std::vector<float>> result ((size_t) channels, std::vector<float> ((size_t) frames));
    if (data.getSize() == sizeof (float) * (size_t) (channels * frames))
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy (result[(size_t) ch].data(), (const float*) data.getData() + ch * frames,
                         sizeof (float) * (size_t) frames);
    return result;
}

// Values in the parameters' own units, each set once and passed on as typed.
using Settings = std::vector<std::pair<const ParameterInfo*, float>>;

// As a host sets them: found by the name it lists, sent as its 0..1.
void setHosted (juce::AudioPluginInstance& p, const Settings& settings)
{
    for (const auto& [info, value] : settings)
    {
        auto* param = hosted::find (p, info->name);
        ASSERT_NE (param, nullptr) << info->name;
        param->setValueNotifyingHost (normalisedFromPlain (*info, value));
    }
}

// The same settings on reference_render's command line: id=value.
juce::StringArray asArguments (const Settings& settings)
{
    juce::StringArray args;
    for (const auto& [info, value] : settings)
        args.add (juce::String (info->id) + "=" + juce::String (value));
    return args;
}
} // namespace

TEST (HostedModule, IsListedWithItsIdentity)
{
    const auto d = hosted::describe();
    EXPECT_EQ (d.name, "Varnel Loamridge");
    EXPECT_EQ (d.manufacturerName, "Varnel");
    EXPECT_EQ (d.version, VARNEL_VERSION);
    EXPECT_EQ (d.category, "Fx|Distortion");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);

    // The listing comes from the bundle's moduleinfo.json, without loading
    // the module, so it has no buses yet; the instance made from it has them.
    auto p = hosted::load();
    ASSERT_NE (p, nullptr);
    EXPECT_EQ (p->getTotalNumInputChannels(), 2);
    EXPECT_EQ (p->getTotalNumOutputChannels(), 2);
}

TEST (HostedModule, ShowsSevenParametersPlusBypassAndBothLayouts)
{
    auto p = hosted::load();
    ASSERT_NE (p, nullptr);
    juce::StringArray expected;
    for (const auto* info : parameterTable)
        expected.add (info->name);
    expected.add ("Bypass");
    juce::StringArray names;
    for (auto* param : p->getParameters())
        names.add (param->getName (100));
    EXPECT_EQ (names, expected);
    ASSERT_NE (p->getBypassParameter(), nullptr);
    EXPECT_EQ (p->getBypassParameter()->getName (100), "Bypass");
    EXPECT_EQ (p->getBypassParameter()->getValue(), 0.0f);

    // Default values as the host shows them.
    EXPECT_EQ (p->getParameters()[0]->getCurrentValueAsText(), "35");
    EXPECT_FLOAT_EQ (p->getParameters()[4]->getValue(), 18.0f / 24.0f);

    using Set = juce::AudioChannelSet;
    for (const auto& [set, ok] : { std::pair { Set::mono(), true }, std::pair { Set::stereo(), true },
                                   std::pair { Set::create5point1(), false } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        EXPECT_EQ (p->checkBusesLayoutSupported (layout), ok) << set.getDescription();
    }
    EXPECT_EQ (p->getTailLengthSeconds(), tailLengthSeconds);
    EXPECT_FALSE (p->acceptsMidi());
}

TEST (HostedModule, OutputEqualsInProcessProcessor)
{
    struct Case
    {
        int channels;
        double rate;
        int block;
        bool roomOn;
    };
    for (const auto& c : { Case { 2, 48000.0, 512, false }, Case { 1, 44100.0, 300, false },
                           Case { 2, 96000.0, 256, true }, Case { 1, 48000.0, 128, true } })
    {
        SCOPED_TRACE (testing::Message() << c.channels << " ch at " << c.rate << ", room " << c.roomOn);
        const int frames = 24000;
        auto p = hosted::load (c.rate, c.block);
        ASSERT_NE (p, nullptr);
        const auto set = c.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        ASSERT_TRUE (p->setBusesLayout (layout));

        const Settings settings { { &params::drive, 62.0f },
                                  { &params::level, -4.5f },
                                  { &params::voice, 80.0f },
                                  { &params::roomAmount, 60.0f },
                                  { &params::roomOn, c.roomOn ? 1.0f : 0.0f } };
        setHosted (*p, settings);
        p->prepareToPlay (c.rate, c.block);

        std::vector<std::vector<float>> input { testsignals::pluckedPhrase (c.rate, frames) };
        if (c.channels > 1)
            input.push_back (testsignals::noise (0.3, frames));
        juce::TemporaryFile wav (".wav");
        ASSERT_TRUE (wavfiles::write (wav.getFile(), input, c.rate, 32));
        const int tail = (int) tailFrames (c.rate);
        for (auto& ch : input)
            ch.resize ((size_t) (frames + tail), 0.0f);
        const auto out = pluginhelpers::process (*p, input, c.block);
        p->releaseResources();

        const auto expected = referenceOutput (wav.getFile(), c.block, asArguments (settings));
        ASSERT_EQ (expected.size(), out.size());
        for (size_t ch = 0; ch < out.size(); ++ch)
            for (size_t i = 0; i < out[ch].size(); ++i)
                ASSERT_EQ (out[ch][i], expected[ch][i]) << "channel " << ch << " frame " << i;
        EXPECT_NE (out[0][1000], input[0][1000]);
    }
}

// Bypassed, the module is a wire and our processing stays out of it; back
// on, it plays what the processor plays for that input, from where it was
// left: a bypass must neither leak the amp into the dry signal nor keep our
// processing from coming back.
TEST (HostedModule, BypassIsAWireAndOurProcessingComesBackAfterIt)
{
    const int block = 256, frames = 4096;
    auto p = hosted::load (48000.0, block);
    ASSERT_NE (p, nullptr);
    p->prepareToPlay (48000.0, block);
    const std::vector<std::vector<float>> input { testsignals::pluckedPhrase (48000.0, frames),
                                                  testsignals::noise (0.5, frames) };
    p->getBypassParameter()->setValueNotifyingHost (1.0f);
    const auto bypassed = pluginhelpers::process (*p, input, block);
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < (size_t) frames; ++i)
            ASSERT_EQ (bypassed[ch][i], input[ch][i]) << ch << ":" << i;

    p->getBypassParameter()->setValueNotifyingHost (0.0f);
    juce::TemporaryFile wav (".wav");
    ASSERT_TRUE (wavfiles::write (wav.getFile(), input, 48000.0, 32));
    const auto played = pluginhelpers::process (*p, input, block);
    const auto expected = referenceOutput (wav.getFile(), block, {});
    ASSERT_EQ (expected.size(), played.size());
    for (size_t ch = 0; ch < 2; ++ch)
    {
        float peak = 0.0f, difference = 0.0f;
        for (size_t i = 0; i < (size_t) frames; ++i)
        {
            ASSERT_EQ (played[ch][i], expected[ch][i]) << ch << ":" << i;
            peak = std::max (peak, std::abs (played[ch][i]));
            difference = std::max (difference, std::abs (played[ch][i] - input[ch][i]));
        }
        // The reference is this processor too: the amp is also shown to be there.
        EXPECT_GT (peak, 0.05f) << "channel " << ch << " came back silent";
        EXPECT_GT (difference, 0.05f) << "channel " << ch << " came back dry";
    }
}

TEST (HostedModule, StateRestoresIntoAnotherInstanceWithBypass)
{
    auto source = hosted::load();
    ASSERT_NE (source, nullptr);
    setHosted (*source, { { &params::drive, 81.0f },
                          { &params::level, 2.7f },
                          { &params::roomAmount, 64.0f },
                          { &params::roomOn, 1.0f } });
    source->getBypassParameter()->setValueNotifyingHost (1.0f);

    juce::MemoryBlock state;
    source->getStateInformation (state);

    auto target = hosted::load();
    ASSERT_NE (target, nullptr);
    target->setStateInformation (state.getData(), (int) state.getSize());
    for (int i = 0; i < source->getParameters().size(); ++i)
        EXPECT_EQ (target->getParameters()[i]->getValue(), source->getParameters()[i]->getValue())
            << source->getParameters()[i]->getName (100);
    EXPECT_EQ (target->getParameters()[0]->getCurrentValueAsText(), "81");
    EXPECT_EQ (target->getBypassParameter()->getValue(), 1.0f);
}

// Whatever values a host writes (not only those on the grid, and a switch
// anywhere between off and on), a saved project gives them back: within half
// a step where the grid holds them, exactly for the switch, and the sound
// the same as before the save.
TEST (HostedModule, AHostsValuesSurviveASavedProject)
{
    for (const int seed : { 1, 2, 3 })
    {
        SCOPED_TRACE (testing::Message() << "seed " << seed);
        juce::Random random (seed);
        auto source = hosted::load (48000.0, 256);
        auto target = hosted::load (48000.0, 256);
        ASSERT_TRUE (source != nullptr && target != nullptr);
        const auto& written = source->getParameters();
        std::vector<float> values;
        for (auto* param : written)
            if (param != source->getBypassParameter())
            {
                values.push_back (random.nextFloat());
                param->setValueNotifyingHost (values.back());
                target->getParameters()[param->getParameterIndex()]->setValueNotifyingHost (random.nextFloat());
            }
        juce::MemoryBlock state;
        source->getStateInformation (state);
        target->setStateInformation (state.getData(), (int) state.getSize());

        for (size_t i = 0; i < values.size(); ++i)
        {
            const auto& info = *parameterTable[i];
            auto* restored = target->getParameters()[(int) i];
            SCOPED_TRACE (info.id);
            ASSERT_EQ (restored->getName (100), info.name);
            if (info.isSwitch)
                EXPECT_EQ (restored->getValue(), values[i]);
            else
                EXPECT_NEAR (restored->getValue(), values[i], 0.5f * info.interval / (info.end - info.start));
            EXPECT_EQ (restored->getCurrentValueAsText(), written[(int) i]->getCurrentValueAsText());
        }

        const std::vector<std::vector<float>> input { testsignals::pluckedPhrase (48000.0, 8192),
                                                      testsignals::noise (0.3, 8192) };
        for (auto* p : { source.get(), target.get() })
            p->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (pluginhelpers::process (*source, input, 256) == pluginhelpers::process (*target, input, 256));
    }
}
