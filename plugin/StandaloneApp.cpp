// The standalone app: the framework's plug-in window and audio device
// handling, plus what a guitarist expects of an amp on Linux: it joins a
// running JACK (or PipeWire's JACK) server on first start, the guitar is
// heard without unmuting anything, the tone is saved a second after it
// changes, a damaged settings file costs only the settings, and SIGTERM,
// SIGINT and SIGHUP (a session manager, `kill`, Ctrl-C, a closed terminal)
// quit with the settings saved like a window close does.
#include <juce_audio_plugin_client/detail/juce_CheckSettingMacros.h>
#include <juce_audio_plugin_client/detail/juce_IncludeModuleHeaders.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "plugin/StateLoader.h"

#include <csignal>
#include <iostream>

namespace
{
volatile std::sig_atomic_t terminationRequested = 0;

extern "C" void requestTermination (int)
{
    terminationRequested = 1;
}

// The settings text without its XML comments (which a user may add by hand
// and the app drops at its next save anyway); an unterminated one stays.
std::string withoutComments (std::string text)
{
    for (auto start = text.find ("<!--"); start != std::string::npos; start = text.find ("<!--", start))
    {
        const auto end = text.find ("-->", start + 4);
        if (end == std::string::npos)
            break;
        text.erase (start, end + 3 - start);
    }
    return text;
}

// The framework's parser is given only text the plug-in's own loader would
// accept. Comments are taken out first; anything else unusable is moved
// aside under a name of its own (an earlier copy stays) and the app starts
// from defaults. Returns what the user should be told, if anything.
juce::String prepareSettingsFile (const juce::File& settingsFile)
{
    if (settingsFile.isDirectory())
        return "'" + settingsFile.getFullPathName()
               + "' is a folder, so the app cannot keep its settings: move the folder away and start it again";
    if (! settingsFile.existsAsFile())
        return {};
    juce::MemoryBlock contents;
    const bool loaded = settingsFile.loadFileAsData (contents);
    const std::string original (static_cast<const char*> (contents.getData()), contents.getSize());
    const auto text = withoutComments (original);
    const auto xml = loaded && isSafeXmlText (text.data(), text.size()) ? juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()))
                                                                       : nullptr;
    if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
    {
        const auto aside = settingsFile.withFileExtension (".settings.unreadable").getNonexistentSibling (false);
        settingsFile.moveFileTo (aside);
        return "the settings file could not be read and was kept as '" + aside.getFullPathName()
               + "'; starting from the defaults";
    }
    if (text != original)
        settingsFile.replaceWithData (text.data(), text.size());
    return {};
}

constexpr auto noDeviceText = "No audio device was found. Start a JACK server (or PipeWire with its JACK "
                              "libraries), or connect a sound card for ALSA, then choose it under Options.";

// With no device chosen yet, a running JACK server wins over ALSA: the
// framework lists ALSA first and would otherwise never try JACK.
void joinJackIfRunning (juce::StandalonePluginHolder& holder)
{
    auto& devices = holder.deviceManager;
    for (auto* type : devices.getAvailableDeviceTypes())
    {
        if (type->getTypeName() != "JACK")
            continue;
        type->scanForDevices();
        if (type->getDeviceNames (false).isEmpty())
            return;
        devices.setCurrentAudioDeviceType (type->getTypeName(), true);
        // The input is the guitar: JACK's routing is the user's own, and a
        // muted amp on first start reads as a broken one.
        holder.getMuteInputValue().setValue (false);
        return;
    }
}

class StandaloneApp final : public juce::JUCEApplication, private juce::Timer
{
public:
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String& commandLine) override
    {
        if (answeredOnTheCommandLine (juce::StringArray::fromTokens (commandLine, true)))
            return;

        juce::PropertiesFile::Options options;
        options.applicationName = JucePlugin_Name;
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        // Saved a second after the last change, so a crash loses at most that
        // second; the framework writes a temporary file and renames it.
        options.millisecondsBeforeSaving = 1000;
        const auto settingsProblem = prepareSettingsFile (options.getDefaultFile());
        if (settingsProblem.isNotEmpty())
            std::cerr << "varnel-loamridge: " << settingsProblem << std::endl;
        properties.setStorageParameters (options);

        auto* settings = properties.getUserSettings();
        // The framework stores an empty value until the user picks a device.
        const bool firstStart = settings->getXmlValue ("audioSetup") == nullptr;
        auto holder = std::make_unique<juce::StandalonePluginHolder> (settings, false);
        if (firstStart)
            joinJackIfRunning (*holder);

        for (int signal : { SIGTERM, SIGINT, SIGHUP })
            std::signal (signal, requestTermination);
        startTimer (100);

        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            auto* device = holder->deviceManager.getCurrentAudioDevice();
            std::cerr << "varnel-loamridge: no display: playing without a window "
                      << (device != nullptr ? "through " + device->getTypeName() + " (" + device->getName() + ")"
                                            : juce::String ("with no audio device found"))
                      << "; SIGTERM quits" << std::endl;
            pluginHolder = std::move (holder);
            return;
        }
        window = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            std::move (holder));
        window->setVisible (true);
        if (settingsProblem.isNotEmpty())
            showNotice ("Settings not kept", settingsProblem);
        if (window->getPluginHolder()->deviceManager.getCurrentAudioDevice() == nullptr)
        {
            std::cerr << "varnel-loamridge: " << noDeviceText << std::endl;
            showNotice ("No audio device", noDeviceText);
        }
    }

    void shutdown() override
    {
        stopTimer();
        notices.clear();
        pluginHolder = nullptr;
        window = nullptr; // the holder saves the audio settings as it goes
        properties.saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        if (auto* holder = currentHolder())
            holder->savePluginState();
        quit();
    }

private:
    // A warning in a box of its own title (nothing takes it for the app's
    // window), owned here so that none is left open as the app quits; OK
    // hides it.
    void showNotice (const juce::String& title, const juce::String& text)
    {
        auto notice = std::make_unique<juce::AlertWindow> (title, text, juce::MessageBoxIconType::WarningIcon);
        notice->addButton ("OK", 0);
        notice->enterModalState (true,
                                 juce::ModalCallbackFunction::create (
                                     [shown = Component::SafePointer<juce::AlertWindow> (notice.get())] (int) {
                                         if (shown != nullptr)
                                             shown->setVisible (false);
                                     }),
                                 false);
        notices.push_back (std::move (notice));
    }

    // --help and --version print and quit without opening a device or a window.
    bool answeredOnTheCommandLine (const juce::StringArray& args)
    {
        if (args.contains ("--version"))
            std::cout << "varnel-loamridge (" << JucePlugin_Name << ") " << JucePlugin_VersionString << std::endl;
        else if (args.contains ("--help") || args.contains ("-h"))
            std::cout << "usage: varnel-loamridge [--help] [--version]\n\n"
                         "The " JucePlugin_Name " guitar amplifier and speaker cabinet as an app of its\n"
                         "own, on JACK or ALSA. On its first start it joins a running JACK server\n"
                         "(input live) and otherwise opens ALSA (input muted until unmuted). Options\n"
                         "in its title bar chooses the device; the device and the seven settings are\n"
                         "kept in ~/.config/" JucePlugin_Name ".settings. SIGTERM or closing the window\n"
                         "quits with the settings saved.\n\n"
                         "  -h, --help     this text\n"
                         "  --version      the version\n"
                      << std::flush;
        else
            return false;
        setApplicationReturnValue (0);
        quit();
        return true;
    }

    juce::StandalonePluginHolder* currentHolder() const
    {
        return window != nullptr ? window->getPluginHolder() : pluginHolder.get();
    }

    void timerCallback() override
    {
        if (terminationRequested != 0)
        {
            stopTimer();
            systemRequestedQuit();
            return;
        }
        // A changed tone goes into the settings, which save themselves a
        // second after the last change.
        if (auto* holder = currentHolder(); holder != nullptr && holder->processor != nullptr)
        {
            juce::MemoryBlock state;
            holder->processor->getStateInformation (state);
            if (state != lastState)
            {
                if (! lastState.isEmpty())
                    holder->savePluginState();
                lastState = std::move (state);
            }
        }
    }

    juce::ApplicationProperties properties;
    juce::MemoryBlock lastState;
    std::vector<std::unique_ptr<juce::AlertWindow>> notices;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new StandaloneApp();
}
