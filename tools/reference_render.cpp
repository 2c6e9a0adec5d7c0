// reference_render OUT.raw RATE BLOCK CHANNELS FRAMES [id=value ...]
// Renders the fixed test input (helpers/Signals.h) through the processor
// in-process and writes the output as raw float32, channel after channel.
#include "tests/helpers/PluginHelpers.h"
#include "tests/helpers/Signals.h"

#include <cstdio>
#include <iostream>

int main (int argc, char** argv)
{
    if (argc < 6)
    {
        std::cerr << "usage: reference_render OUT.raw RATE BLOCK CHANNELS FRAMES [id=value ...]\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const double rate = std::atof (argv[2]);
    const int block = std::atoi (argv[3]);
    const int channels = std::atoi (argv[4]);
    const int frames = std::atoi (argv[5]);

    auto p = pluginhelpers::createProcessor();
    pluginhelpers::setLayout (*p, channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    for (int i = 6; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        pluginhelpers::setParameter (*p, arg.upToFirstOccurrenceOf ("=", false, false),
                                     arg.fromFirstOccurrenceOf ("=", false, false).getFloatValue());
    }
    p->prepareToPlay (rate, block);

    std::vector<std::vector<float>> input { testsignals::pluckedPhrase (rate, frames) };
    if (channels > 1)
        input.push_back (testsignals::noise (0.3, frames));
    const auto out = pluginhelpers::process (*p, input, block);

    std::FILE* f = std::fopen (argv[1], "wb");
    if (f == nullptr)
        return 1;
    for (const auto& ch : out)
        std::fwrite (ch.data(), sizeof (float), ch.size(), f);
    return std::fclose (f) == 0 ? 0 : 1;
}
