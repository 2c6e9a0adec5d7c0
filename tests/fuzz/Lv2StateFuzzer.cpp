// Feeds arbitrary bytes to the LV2's framework-free state reading, as the
// base64 text a session holds and as the blob inside it: nothing may crash; text decodes as the framework's own decoder reads it,
// and what the encoder writes decodes back to the same bytes; the values a
// blob gives are finite, in range and on their parameter's steps, and read
// back the same once written as a blob, by the reader and the processor.
#include "lv2/Lv2State.h"
#include "harness/PluginHelpers.h"
#include "tests/fuzz/AssertionsAbort.h"

#include <cstdio>
#include <cstdlib>

namespace
{
[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "lv2_state_fuzzer: %s\n", what);
    std::abort();
}

void checkValues (const ParameterValues& stored, juce::AudioProcessor& processor)
{
    ParameterValues values;
    for (const auto* info : parameterTable)
    {
        const float v = values[indexOf (*info)] = restoredValue (*info, stored[indexOf (*info)]);
        if (! std::isfinite (v) || v < info->start || v > info->end || snappedValue (*info, v) != v)
            fail ("a value out of range or off its steps");
    }
    const auto written = blobOfValues (values);
    const auto reread = storedValues (written);
    if (! reread.has_value() || *reread != values)
        fail ("values written as a blob read back otherwise");
    processor.setStateInformation (written.data(), (int) written.size());
    for (const auto* info : parameterTable)
        if (pluginhelpers::parameterValue (processor, info->id) != values[indexOf (*info)])
            fail ("the processor reads a written blob otherwise");
}

// Where the framework's own decoder reads the text as it stands (no NUL
// before its end, strictly valid UTF-8, which its reader may otherwise step
// over), it must give the same bytes.
void compareWithFramework (std::string_view text, const std::string& decoded)
{
    if (text.find ('\0') != text.npos || ! isStrictUtf8 (text.data(), text.size()))
        return;
    juce::MemoryBlock framework;
    if (! framework.fromBase64Encoding (juce::String::fromUTF8 (text.data(), (int) text.size())))
        fail ("the framework refuses text this decoder takes");
    if (framework.getSize() != decoded.size()
        || (! decoded.empty() && std::memcmp (framework.getData(), decoded.data(), decoded.size()) != 0))
        fail ("text decodes otherwise than the framework decodes it");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
#ifdef VARNEL_FUZZ_PLANTED_FAULT
    plantedFault = true;
#endif
    static juce::ScopedJuceInitialiser_GUI* juceInit = new juce::ScopedJuceInitialiser_GUI();
    static juce::AudioProcessor* processor = createPluginFilter();
    (void) juceInit;
    const fuzzing::ReadingAnInput reading;

    const std::string_view bytes (reinterpret_cast<const char*> (data), size);

    // Any bytes, encoded as the framework encodes them, decode back.
    const auto encoded = encodeBlobText (bytes);
    if (size <= maxBlobSize)
    {
        const auto back = decodeBlobText (encoded);
        if (! back.has_value() || *back != bytes)
            fail ("encoded bytes decode otherwise");
    }
    if (size <= 4096 && juce::String (encoded) != juce::MemoryBlock (data, size).toBase64Encoding())
        fail ("bytes encode otherwise than the framework encodes them");

    // The bytes as a session's text.
    if (const auto decoded = decodeBlobText (bytes))
    {
        const auto dot = bytes.find ('.');
        if (decoded->size() != std::stoul (std::string (bytes.substr (0, dot))))
            fail ("decoded to another size than the text says");
        compareWithFramework (bytes, *decoded);
        if (const auto values = storedValues (*decoded))
            checkValues (*values, *processor);
    }

    // The bytes as a blob.
    if (const auto values = storedValues (bytes))
        checkValues (*values, *processor);

    return 0;
}
