// reference_render IN.wav OUT.raw BLOCK [id=value ...]
// Runs a WAV file (plus the processor's tail of silence) through the processor
// in-process and writes the output as raw float32, channel after channel: the
// reference that hosted renders are compared against.
#include "harness/PluginHelpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

// The input's rate and channel count decide how the processor is set up, and the settings go in
// before prepareToPlay, in the order the hosted test uses. The whole input is held in memory and
// processed in steps of BLOCK frames. The output carries no header, so whoever reads it must work
// out channels and frames from the input.
int main (int argc, char** argv)
{
    if (argc < 4)
    {
        std::cerr << "usage: reference_render IN.wav OUT.raw BLOCK [id=value ...]\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    juce::WavAudioFormat wav;
    // The reader takes ownership of the released stream; `true` deletes it if opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (juce::File (argv[1]).createInputStream().release(), true));
    if (reader == nullptr)
        return 1;
    const int block = std::atoi (argv[3]);
    const int channels = (int) reader->numChannels;
    const double rate = reader->sampleRate;

    auto p = pluginhelpers::createProcessor();
    pluginhelpers::setLayout (*p, channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    for (int i = 4; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        pluginhelpers::setParameter (*p, arg.upToFirstOccurrenceOf ("=", false, false),
                                     arg.fromFirstOccurrenceOf ("=", false, false).getFloatValue());
    }
    p->prepareToPlay (rate, block);

    // Rounded up to whole frames, so a tail of 22054.4 frames counts as 22055. The hosted test
    // checks the output's byte size against its own count, so the two must agree.
    const int frames = (int) reader->lengthInSamples + (int) std::ceil (p->getTailLengthSeconds() * rate);
    juce::AudioBuffer<float> file (channels, (int) reader->lengthInSamples);
    reader->read (&file, 0, file.getNumSamples(), 0, true, true);
    std::vector<std::vector<float>> input ((size_t) channels, std::vector<float> ((size_t) frames, 0.0f));
    for (int ch = 0; ch < channels; ++ch)
        std::copy (file.getReadPointer (ch), file.getReadPointer (ch) + file.getNumSamples(),
                   input[(size_t) ch].begin());
    const auto out = pluginhelpers::process (*p, input, block);

    juce::FileOutputStream stream { juce::File (argv[2]) };
    if (! stream.openedOk())
        return 1;
    // The stream opens an existing file at its end; without these two steps the output would
    // follow old data.
    stream.setPosition (0);
    stream.truncate();
    for (const auto& ch : out)
        stream.write (ch.data(), ch.size() * sizeof (float));
    return stream.getStatus().wasOk() ? 0 : 1;
}
