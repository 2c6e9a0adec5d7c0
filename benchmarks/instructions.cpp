// instructions MODE BLOCKS: processes BLOCKS blocks of 512 samples at 48 kHz
// for callgrind to count (see README: Performance). MODE is one of mono,
// stereo, stereo-room, stereo-moving-knob, stereo-silence.
#include "support/PluginHelpers.h"
#include "support/Signals.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: instructions MODE BLOCKS\n";
        return 2;
    }
    const juce::String mode (argv[1]);
    const int blocks = std::atoi (argv[2]);
    juce::ScopedJuceInitialiser_GUI juceInit;
    auto p = pluginhelpers::createProcessor();
    const int channels = mode == "mono" ? 1 : 2;
    pluginhelpers::setLayout (*p, channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    if (mode == "stereo-room")
        pluginhelpers::setParameter (*p, "roomOn", 1.0f);
    p->prepareToPlay (48000.0, 512);

    const auto phrase = testsignals::pluckedPhrase (48000.0, 48000 * 4);
    juce::AudioBuffer<float> buffer (channels, 512);
    juce::MidiBuffer midi;
    auto* drive = pluginhelpers::parameter (*p, "drive");
    float check = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        for (int ch = 0; ch < channels; ++ch)
            buffer.copyFrom (ch, 0, phrase.data() + (b * 512) % (48000 * 4 - 512), 512);
        if (mode == "stereo-silence" && b >= blocks / 2)
            buffer.clear();
        if (mode == "stereo-moving-knob")
            drive->setValueNotifyingHost ((float) (b % 100) * 0.01f);
        p->processBlock (buffer, midi);
        check += buffer.getSample (0, 511);
    }
    std::cout << check << "\n";
    return 0;
}
