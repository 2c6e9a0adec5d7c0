// Feeds arbitrary bytes to render as a --state file: the blob found in it
// (a blob, or the VST3 hosting's wrapping of one), then, for a blob the
// plug-in accepts, that blob put into either hosting's state and applied.
// Nothing may crash; either hosting's state gives back the very blob it was
// given; the processor's parameters and the LV2's port values (render's way
// for a plug-in whose state is its ports) end finite and in range.
#include "plugin/StateLoader.h"
#include "lv2/Lv2State.h"
#include "harness/HostedState.h"
#include "harness/PluginHelpers.h"
#include "tests/fuzz/AssertionsAbort.h"

#include <cstdio>
#include <cstdlib>

namespace
{
[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "state_file_fuzzer: %s\n", what);
    std::abort();
}

// The two forms the hostings keep a state in, as render finds them.
std::vector<juce::MemoryBlock> hostedForms (juce::AudioProcessor& processor)
{
    juce::MemoryBlock own;
    processor.getStateInformation (own);
    juce::XmlElement vst3 ("VST3PluginState");
    vst3.createNewChildElement ("IComponent")->addTextElement (own.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary (vst3, wrapped);
    const auto turtle = "<urn:varnel:test-state>\n\ta pset:Preset ;\n\tstate:state [\n\t\t<"
                        + juce::String (lv2BlobProperty) + "> \"" + own.toBase64Encoding() + "\"\n\t] .\n";
    return { wrapped, juce::MemoryBlock (turtle.toRawUTF8(), turtle.getNumBytesAsUTF8()) };
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    static juce::ScopedJuceInitialiser_GUI* juceInit = new juce::ScopedJuceInitialiser_GUI();
    static juce::AudioProcessor* processor = createPluginFilter();
    static const auto forms = hostedForms (*processor);
    (void) juceInit;
    const fuzzing::ReadingAnInput reading;

    const auto blob = hostedstate::blobOf (juce::MemoryBlock (data, size));
    if (! isAcceptedState (blob))
        return 0; // render refuses the file

    for (const auto& current : forms)
    {
        const auto hosted = hostedstate::withBlob (current, blob);
        if (hosted.isEmpty() || hostedstate::blobOf (hosted) != blob)
            fail ("a hosting's state does not give back the blob put in it");
    }

    processor->setStateInformation (blob.getData(), (int) blob.getSize());
    const auto ports = storedValues (bytesOf (blob));
    for (const auto* info : parameterTable)
    {
        auto* ranged = pluginhelpers::parameter (*processor, info->id);
        const float value = ranged->convertFrom0to1 (ranged->getValue());
        const auto& range = ranged->getNormalisableRange();
        if (! std::isfinite (value) || value < range.start || value > range.end)
            fail ("a parameter out of range");
        const float port = ports.has_value() ? restoredValue (*info, (*ports)[indexOf (*info)]) : info->defaultValue;
        if (! std::isfinite (port) || port < info->start || port > info->end)
            fail ("a port value out of range");
    }
    return 0;
}
