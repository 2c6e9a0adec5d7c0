#pragma once

// The table of settings the format tests play, each through a host of its
// format and through render's VST3, compared sample for sample.
#include "core/Parameters.h"
#include "harness/Signals.h"
#include "tests/helpers/Scratch.h"
#include "tests/helpers/WavFiles.h"

#include <gtest/gtest.h>

namespace soundcases
{
using Channels = std::vector<std::vector<float>>;
using scratch::Folder;
using scratch::run;

using Settings = std::vector<std::pair<const ParameterInfo*, float>>;

struct Case
{
    double rate;
    int block;
    Settings settings; // in the parameters' own units

    // As the lilv host takes them: id=value.
    juce::StringArray portSettings() const
    {
        juce::StringArray args;
        for (const auto& [info, value] : settings)
            args.add (juce::String (info->id) + "=" + juce::String (value));
        return args;
    }

    // As a user types them to render: --drive 62, --room-on.
    juce::StringArray renderOptions() const
    {
        juce::StringArray args;
        for (const auto& [info, value] : settings)
        {
            if (info->isSwitch)
                args.add (juce::String (info->option) + (value > info->start ? "-on" : "-off"));
            else
                args.addArray ({ info->option, juce::String (value) });
        }
        return args;
    }
};

inline const Case cases[] = {
    { 48000.0, 256, {} },
    { 48000.0,
      256,
      { { &params::drive, 62.0f },
        { &params::level, -4.5f },
        { &params::roomAmount, 40.0f },
        { &params::roomOn, 1.0f } } },
    { 44100.0, 64, { { &params::body, 80.0f }, { &params::voice, 20.0f }, { &params::response, 90.0f } } },
    { 96000.0, 1000, { { &params::drive, 100.0f }, { &params::level, 6.0f }, { &params::roomOn, 1.0f } } },
};

// The input of every comparison: a plucked phrase and noise, stereo.
struct Input
{
    Folder folder;
    double rate;
    Channels dry;
    juce::File wav = folder / "di.wav", raw = folder / "di.raw";

    explicit Input (double r, int frames = 20000) : rate (r)
    {
        dry = { testsignals::pluckedPhrase (rate, frames), testsignals::noise (0.2, frames) };
        wavfiles::write (wav, dry, rate, 32);
        wavfiles::writePlanar (raw, dry);
    }

    Channels renderedByVst3 (const Case& c)
    {
        const auto out = folder / "vst3.wav";
        juce::StringArray command { VARNEL_RENDER,      wav.getFullPathName(), out.getFullPathName(), "--plugin",
                                    VARNEL_VST3_BUNDLE, "--block-size",        juce::String (c.block) };
        command.addArray (c.renderOptions());
        const auto result = run (command);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return wavfiles::read (out).channels;
    }
};

inline size_t tailOf (const Channels& rendered, const Channels& dry)
{
    return rendered.empty() ? 0 : rendered[0].size() - dry[0].size();
}
} // namespace soundcases
