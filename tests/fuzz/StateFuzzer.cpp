// Feeds arbitrary bytes to setStateInformation: nothing may crash or hang;
// afterwards every parameter is finite and in range and the audio is finite;
// a blob the reader takes, the framework's parser takes too and builds the
// same tree from (the processor's tree comes from the reader's one reading),
// and the processor plays what the reader read.
#include "harness/PluginHelpers.h"
#include "tests/fuzz/AssertionsAbort.h"
#include "plugin/StateLoader.h"
#include "tests/helpers/SameTree.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    static juce::ScopedJuceInitialiser_GUI* juceInit = new juce::ScopedJuceInitialiser_GUI();
    static juce::AudioProcessor* processor = [] {
        auto* p = createPluginFilter();
        p->prepareToPlay (48000.0, 64);
        return p;
    }();
    (void) juceInit;
    const fuzzing::ReadingAnInput reading;

    const int sizeInBytes = (int) std::min (size, (size_t) std::numeric_limits<int>::max());
    processor->setStateInformation (data, sizeInBytes);
    if (const auto stored = storedValues (bytesOf (data, (size_t) sizeInBytes)))
    {
        // The processor's tree, from the one reading, is the one the
        // framework's parser would build.
        auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
        if (xml == nullptr)
            std::abort();
        std::function<void (juce::XmlElement&)> removeText = [&] (juce::XmlElement& e) {
            e.deleteAllTextElements();
            for (auto* child : e.getChildIterator())
                removeText (*child);
        };
        removeText (*xml);
        const auto document = storedState (bytesOf (data, (size_t) sizeInBytes));
        const auto reference = [&] {
            const fuzzing::ReferenceReading frameworksOwn;
            return juce::ValueTree::fromXml (*xml);
        }();
        if (! document.has_value() || ! sameTree (treeOf (document->document), reference))
            std::abort();
        for (const auto* info : parameterTable)
            if (pluginhelpers::parameterValue (*processor, info->id)
                != restoredValue (*info, (*stored)[indexOf (*info)]))
                std::abort();
    }

    for (auto* param : processor->getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        const float value = ranged->convertFrom0to1 (ranged->getValue());
        const auto& range = ranged->getNormalisableRange();
        if (! std::isfinite (value) || value < range.start || value > range.end)
            std::abort();
    }

    juce::AudioBuffer<float> buffer (2, 64);
    for (int i = 0; i < 64; ++i)
        buffer.setSample (0, i, (float) (i % 8) * 0.1f);
    buffer.copyFrom (1, 0, buffer, 0, 0, 64);
    juce::MidiBuffer midi;
    processor->processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                std::abort();
    return 0;
}
