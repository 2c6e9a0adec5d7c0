// Feeds arbitrary bytes to the standalone app as its settings file, opened by
// the very call the app starts with (the store it reads its settings through,
// with its save delay), then read as the app and the framework's plug-in
// holder read it: the device setup, the inputs' mute choices, the JACK links,
// the stored tone as the holder decodes and loads it, the last state file's
// name and the window's place. Nothing may crash, hang or hit a framework
// assertion; a file moved aside keeps its bytes, one left in place is
// untouched unless something in it was set aside, and what is kept saves to a
// file that reads back the same.
#include "standalone/SettingsFile.h"
#include "harness/PluginHelpers.h"
#include "tests/fuzz/AssertionsAbort.h"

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

void writeFile (const juce::File& file, const void* data, size_t size)
{
    // (Not replaceWithData: it deletes the file for no bytes.)
    juce::FileOutputStream out (file);
    if (! out.openedOk() || ! out.write (data, size))
        fail ("cannot write the settings file");
}

// What the app, its input mute and the framework's holder and window read.
void readAsTheAppDoes (juce::PropertySet& settings, juce::AudioProcessor& processor)
{
    if (const auto setup = settings.getXmlValue ("audioSetup"))
        (void) setup->getStringAttribute ("deviceType");
    (void) settings.getBoolValue ("shouldMuteInput", true);
    if (const auto inputs = settings.getXmlValue ("inputLive"))
        if (auto* device = inputs->getChildByAttribute ("key", "JACK/system"))
            (void) device->getBoolAttribute ("live");
    (void) settingsfile::storedLinks (settings);
    (void) settings.getIntValue ("windowX", -100);
    (void) settings.getIntValue ("windowY", -100);
    if (const auto last = settings.getValue ("lastStateFile"); last.isNotEmpty())
        (void) juce::File (last).getFileName();

    juce::MemoryBlock tone;
    if (tone.fromBase64Encoding (settings.getValue ("filterState")) && tone.getSize() > 0)
        processor.setStateInformation (tone.getData(), (int) tone.getSize());
    for (auto* param : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        const float value = ranged->convertFrom0to1 (ranged->getValue());
        const auto& range = ranged->getNormalisableRange();
        if (! std::isfinite (value) || value < range.start || value > range.end)
            fail ("the stored tone set a parameter out of range");
    }
}

// The app's own delay: a file set aside is saved at once, the rest on request.
constexpr int saveDelay = 1000;
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    static juce::ScopedJuceInitialiser_GUI* juceInit = new juce::ScopedJuceInitialiser_GUI();
    static juce::AudioProcessor* processor = createPluginFilter();
    static const auto folder = scratchFolder();
    static const auto file = folder.getChildFile ("Varnel Loamridge.settings");
    (void) juceInit;
    const fuzzing::ReadingAnInput reading;

    for (const auto& left : folder.findChildFiles (juce::File::findFiles, false))
        left.deleteFile();
    const std::string original (reinterpret_cast<const char*> (data), size);
    writeFile (file, data, size);

    settingsfile::Store store;
    const auto problem = store.open (file, saveDelay);
    const auto aside = file.withFileExtension (".settings.unreadable");
    if (aside.existsAsFile())
    {
        if (problem.isEmpty() || contentsOf (aside) != original)
            fail ("a file moved aside silently or not as it was");
    }
    else if (! problem.startsWith ("the stored tone's") && problem.isNotEmpty())
        fail ("a problem reported, yet the file stayed where it was");
    else if (contentsOf (file) != original)
        fail ("a file kept in place was changed");

    auto& settings = *store.getUserSettings();
    readAsTheAppDoes (settings, *processor);

    // Saved as the app saves it, it reads back the same, with nothing set aside.
    settings.setValue ("fuzzerWasHere", true);
    if (! settings.saveIfNeeded())
        fail ("the settings could not be saved");
    settingsfile::Store again;
    const auto reread = again.open (file, saveDelay);
    if (reread.isNotEmpty() && ! reread.startsWith ("the stored tone's"))
        fail ("saved settings read back with something set aside");
    if (again.getUserSettings()->getAllProperties() != settings.getAllProperties())
        fail ("saved settings read back otherwise");
    return 0;
}
