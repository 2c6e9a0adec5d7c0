// The standalone app: the framework's plug-in window and audio device
// handling, plus what a guitarist expects of an amp on Linux: it joins a
// running JACK (or PipeWire's JACK) server on first start, the guitar is
// heard without unmuting anything, a damaged settings file costs only the
// settings, and SIGTERM (a session manager, `kill`, logout) quits with the
// settings saved like a window close does.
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

// The framework's parser is given only text the plug-in's own loader would
// accept; anything else is moved aside (kept for the curious) and the app
// starts from defaults.
void setAsideIfUnreadable (const juce::File& settingsFile)
{
    if (! settingsFile.existsAsFile())
        return;
    juce::MemoryBlock contents;
    const bool readable = settingsFile.loadFileAsData (contents)
                          && isSafeXmlText (static_cast<const char*> (contents.getData()), contents.getSize())
                          && juce::parseXML (contents.toString()) != nullptr;
    if (! readable)
        settingsFile.moveFileTo (settingsFile.withFileExtension (".settings.unreadable"));
}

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
        setAsideIfUnreadable (options.getDefaultFile());
        properties.setStorageParameters (options);

        auto* settings = properties.getUserSettings();
        // The framework stores an empty value until the user picks a device.
        const bool firstStart = settings->getXmlValue ("audioSetup") == nullptr;
        auto holder = std::make_unique<juce::StandalonePluginHolder> (settings, false);
        if (firstStart)
            joinJackIfRunning (*holder);

        std::signal (SIGTERM, requestTermination);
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
    }

    void shutdown() override
    {
        stopTimer();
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
        }
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new StandaloneApp();
}
