// Feeds arbitrary bytes to the standalone app as its settings file, read the
// way it starts: the file made safe or moved aside, then read by the
// framework's properties file, and from it the device setup, the inputs'
// mute choices, the JACK links and the stored tone. Nothing may crash or
// hang; a file moved aside keeps its bytes, one left in place is the
// original less its comments and is one the framework reads, and the tone's
// parameters end finite and in range.
#include "standalone/SettingsFile.h"
#include "harness/PluginHelpers.h"

#include <cstdio>
#include <cstdlib>

namespace
{
[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "settings_fuzzer: %s\n", what);
    std::abort();
}

juce::File scratchFolder()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("settings_fuzzer", "", false);
    if (! folder.createDirectory())
        fail ("cannot make a scratch folder");
    static juce::File made;
    made = folder;
    std::atexit ([] { made.deleteRecursively(); });
    return folder;
}

// (As text: the framework's comparison of empty blocks passes memcmp a null.)
std::string contentsOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return { static_cast<const char*> (block.getData()), block.getSize() };
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    static juce::ScopedJuceInitialiser_GUI* juceInit = new juce::ScopedJuceInitialiser_GUI();
    static juce::AudioProcessor* processor = createPluginFilter();
    static const auto folder = scratchFolder();
    static const auto file = folder.getChildFile ("Varnel Loamridge.settings");
    (void) juceInit;

    for (const auto& left : folder.findChildFiles (juce::File::findFiles, false))
        left.deleteFile();
    const std::string original (reinterpret_cast<const char*> (data), size);
    // (Not replaceWithData: it deletes the file for no bytes.)
    {
        juce::FileOutputStream out (file);
        if (! out.openedOk() || ! out.write (data, size))
            fail ("cannot write the settings file");
    }

    const auto problem = settingsfile::prepare (file);
    if (! file.existsAsFile())
    {
        const auto aside = file.withFileExtension (".settings.unreadable");
        if (problem.isEmpty() || contentsOf (aside) != original)
            fail ("a file moved aside silently or not as it was");
        return 0;
    }
    if (problem.isNotEmpty())
        fail ("a problem reported for a file kept");
    const auto kept = contentsOf (file);
    if (kept != original && kept != settingsfile::withoutComments (original))
        fail ("a kept file changed otherwise than by losing its comments");

    juce::PropertiesFile::Options options;
    options.millisecondsBeforeSaving = -1;
    options.doNotSave = true;
    juce::PropertiesFile settings (file, options);
    if (! settings.isValidFile())
        fail ("a file kept is one the framework cannot read");
    settingsfile::dropUnusableValues (settings);

    // What the app reads of it before its device opens.
    if (const auto setup = settings.getXmlValue ("audioSetup"))
        (void) setup->getStringAttribute ("deviceType");
    if (const auto inputs = settings.getXmlValue ("inputLive"))
        for (auto* device : inputs->getChildWithTagNameIterator ("DEVICE"))
            (void) device->getBoolAttribute ("live");
    (void) settingsfile::storedLinks (settings);

    // The stored tone, as the framework's holder reads it.
    juce::MemoryBlock tone;
    if (tone.fromBase64Encoding (settings.getValue ("filterState")) && tone.getSize() > 0)
        processor->setStateInformation (tone.getData(), (int) tone.getSize());
    for (auto* param : processor->getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        const float value = ranged->convertFrom0to1 (ranged->getValue());
        const auto& range = ranged->getNormalisableRange();
        if (! std::isfinite (value) || value < range.start || value > range.end)
            fail ("the stored tone set a parameter out of range");
    }
    return 0;
}
