// The LV2 plug-ins in jalv, Debian's JACK host for LV2, which knows control
// ports and nothing else: a value set on its command line is heard from the
// first sample, as the processor's own output for it, bit for bit.
#include "core/Parameters.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/helpers/JackRig.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
using namespace jackrig;

constexpr double rate = 48000.0;

using Values = std::map<juce::String, float>;

// What the processor plays for `input` after the values it was given over
// time: started at the first (at its defaults if none), then each later one
// set and given `settle` frames of silence to glide to. A glide ends a few steps short of where a
// fresh start would be, so the history is part of the sound.
std::vector<std::vector<float>> processorOutput (const std::vector<float>& input, int channels,
                                                 const std::vector<Values>& history, size_t settle)
{
    auto processor = pluginhelpers::createProcessor();
    pluginhelpers::setLayout (*processor,
                              channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    const auto set = [&] (const Values& values) {
        for (const auto& [id, value] : values)
            pluginhelpers::setParameter (*processor, id, value);
    };
    if (! history.empty())
        set (history.front());
    processor->prepareToPlay (rate, period);
    const std::vector<std::vector<float>> silence ((size_t) channels, std::vector<float> (settle, 0.0f));
    for (size_t i = 1; i < history.size(); ++i)
    {
        set (history[i]);
        pluginhelpers::process (*processor, silence, period);
    }
    return pluginhelpers::process (*processor, std::vector<std::vector<float>> ((size_t) channels, input), period);
}

// jalv on the test's JACK server, its output in a file; its console reads
// from a pipe held open, as it would quit at the end of its input.
struct Jalv
{
    Jalv (const std::string& server, const std::string& clientName, const char* uri, const juce::File& folder)
        : output (folder.getChildFile (clientName + ".txt"))
    {
        int fds[2];
        if (pipe (fds) != 0)
            return;
        const auto lv2Path = juce::File (VARNEL_LV2_BUNDLE).getParentDirectory().getFullPathName().toStdString();
        // Unbuffered, so that each answer is in the file as it is given.
        pid = spawn (
            { "/usr/bin/stdbuf", "-o0", "/usr/bin/jalv", "-n", clientName, "-x", "-c", "drive=80", "-c", "level=-6",
              "-c", "roomOn=1", uri },
            { "LV2_PATH=" + lv2Path + ":/usr/lib/lv2", "JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1" },
            output.getFullPathName().toRawUTF8(), output.getFullPathName().toRawUTF8(), fds[0]);
        close (fds[0]);
        console = fds[1];
    }

    ~Jalv()
    {
        if (console >= 0)
            close (console);
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            if (waitForExit (pid, patience) < 0)
                kill (pid, SIGKILL), waitpid (pid, nullptr, 0);
        }
    }

    juce::File output;
    pid_t pid = -1;
    int console = -1;
};

TEST (Jalv, CommandLineValuesSoundAsTheProcessor)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    const auto io = joinPlayAndRecord (server.name);
    ASSERT_TRUE (io->player != nullptr && io->recorder != nullptr);
    juce::TemporaryFile folderHolder;
    const auto folder = folderHolder.getFile();
    folder.createDirectory();

    const auto input = testsignals::pluckedPhrase (rate, 24000);
    const size_t frames = input.size() + 16 * period;
    struct Variant
    {
        const char* uri;
        std::vector<std::string> ins, outs;
    };
    for (const auto& variant : { Variant { VARNEL_LV2_URI, { "in_l", "in_r" }, { "out_l", "out_r" } },
                                 Variant { VARNEL_LV2_MONO_URI, { "in" }, { "out" } } })
    {
        SCOPED_TRACE (variant.uri);
        const int channels = (int) variant.ins.size();
        const std::string client = "varnel-jalv-" + std::to_string (channels);
        Jalv jalv (server.name, client, variant.uri, folder);
        ASSERT_GT (jalv.pid, 0);
        // Its ports exist before it joins the graph; its console's prompt
        // comes after. A take before that would record silence.
        ASSERT_TRUE (waitFor ([&] { return jalv.output.loadFileAsString().contains ("\n> "); }))
            << jalv.output.loadFileAsString();
        ASSERT_TRUE (waitFor ([&] { return io->connectTo (client, variant.ins, variant.outs); }))
            << jalv.output.loadFileAsString();

        // -c drive=80 -c level=-6 -c roomOn=1 on the command line.
        const Values started { { params::drive.id, 80.0f }, { params::level.id, -6.0f }, { params::roomOn.id, 1.0f } };
        const auto recorded = io->run (input, frames);
        const auto verdict = holdsExactlyOnce (recorded, processorOutput (input, channels, { started }, 0));
        EXPECT_TRUE (verdict) << "the processor at its defaults "
                              << (holdsExactlyOnce (recorded, processorOutput (input, channels, {}, 0))
                                      ? "matches"
                                      : "does not match")
                              << "\n"
                              << jalv.output.loadFileAsString();
    }
}
} // namespace
