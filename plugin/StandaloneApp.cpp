// The standalone app: the framework's plug-in window and audio device
// handling, plus what a guitarist expects of an amp on Linux: it joins a
// running JACK (or PipeWire's JACK) server on first start, the guitar is
// heard on JACK without unmuting anything while a laptop's microphone stays
// muted, the tone is saved a second after it changes, a damaged settings
// file costs only the settings, a second start hands over to the first, and
// SIGTERM, SIGINT and SIGHUP (a session manager, `kill`, Ctrl-C, a closed
// terminal) quit with the settings saved like a window close does. With
// --headless it plays on JACK without a window, for a pedalboard computer.
#include <juce_audio_plugin_client/detail/juce_CheckSettingMacros.h>
#include <juce_audio_plugin_client/detail/juce_IncludeModuleHeaders.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "plugin/QueuedXEvents.h"
#include "plugin/standalone/InputMute.h"
#include "plugin/standalone/JackLinks.h"
#include "plugin/standalone/OneInstance.h"
#include "plugin/standalone/SettingsFile.h"

#include <csignal>
#include <dlfcn.h>
#include <iostream>

namespace
{
volatile std::sig_atomic_t terminationRequested = 0, showRequested = 0;

extern "C" void requestTermination (int)
{
    terminationRequested = 1;
}

extern "C" void requestShow (int)
{
    showRequested = 1;
}

constexpr auto noDeviceText = "No audio device was found. Start a JACK server (or PipeWire with its JACK "
                              "libraries), or connect a sound card for ALSA, then choose it under Options.";

// Makes a running JACK server the device, joining it again if it went away;
// false if none runs.
bool joinJack (juce::AudioDeviceManager& devices)
{
    for (auto* type : devices.getAvailableDeviceTypes())
    {
        if (type->getTypeName() != "JACK")
            continue;
        type->scanForDevices();
        if (type->getDeviceNames (false).isEmpty())
            return false;
        if (devices.getCurrentAudioDeviceType() == type->getTypeName())
        {
            // Closed as its server went away: opened again as it was.
            const auto setup = devices.getAudioDeviceSetup();
            devices.closeAudioDevice();
            devices.setAudioDeviceSetup (setup, true);
        }
        else
        {
            devices.setCurrentAudioDeviceType (type->getTypeName(), true);
        }
        auto* device = devices.getCurrentAudioDevice();
        return device != nullptr && device->isOpen();
    }
    return false;
}

// libjack prints five lines to stderr each time it finds no server, which
// waiting for one a few times a second would turn into a flood; the app
// says in its own words what it is doing. Loaded here first, the library
// is the one the framework then uses.
void quietenJack()
{
    using Printer = void (*) (const char*);
    if (void* jack = dlopen ("libjack.so.0", RTLD_LAZY | RTLD_LOCAL))
        for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
            if (auto* set = reinterpret_cast<void (*) (Printer)> (dlsym (jack, name)))
                set ([] (const char*) {});
}

bool onJack (juce::AudioDeviceManager& devices)
{
    auto* device = devices.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() && device->getTypeName() == "JACK";
}

const char* const usage = "usage: varnel-loamridge [--headless [--state FILE]] [--help] [--version]\n\n"
                          "The " JucePlugin_Name " guitar amplifier and speaker cabinet as an app of its\n"
                          "own, on JACK or ALSA. On its first start it joins a running JACK server;\n"
                          "otherwise it opens ALSA. On JACK the input is live; on any other device it\n"
                          "starts muted unless you unmuted that device before. Options in its title\n"
                          "bar chooses the device; the device and the seven settings are kept in\n"
                          "~/.config/" JucePlugin_Name ".settings, a second after each change. A\n"
                          "second start brings the running app's window to the front instead.\n"
                          "SIGTERM, Ctrl-C or closing the window quits with the settings saved.\n\n"
                          "  --headless     play on JACK without a window (waiting for the server if\n"
                          "                 none runs yet) until SIGTERM or Ctrl-C\n"
                          "  --state FILE   with --headless: play the tone of FILE (from\n"
                          "                 varnel-loamridge-render --save-state) instead of the\n"
                          "                 stored one, which stays as it is\n"
                          "  -h, --help     this text\n"
                          "  --version      the version\n";

struct CommandLine
{
    bool help = false, version = false, headless = false;
    juce::File state;
    juce::String error;

    explicit CommandLine (const juce::StringArray& args)
    {
        for (int i = 0; i < args.size() && error.isEmpty(); ++i)
        {
            const auto& arg = args[i];
            if (arg == "--help" || arg == "-h")
                help = true;
            else if (arg == "--version")
                version = true;
            else if (arg == "--headless")
                headless = true;
            else if (arg == "--state" && i + 1 < args.size())
                state = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]);
            else if (arg == "--state")
                error = "--state needs a file";
            else
                error = "unknown option '" + arg + "'";
        }
        if (error.isEmpty() && state != juce::File() && ! headless)
            error = "--state goes with --headless";
    }
};

class StandaloneApp final : public juce::JUCEApplication, private juce::Timer
{
public:
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    // Our own lock decides, without the framework's broadcast.
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        const CommandLine args (getCommandLineParameterArray());
        if (answeredFromCommandLine (args))
            return;

        const auto options = settingsOptions();
        const auto settingsFile = options.getDefaultFile();
        settingsFile.getParentDirectory().createDirectory();
        if (handedOverToFirstInstance (settingsFile))
            return;
        const auto settingsProblem = settingsfile::prepare (settingsFile);
        if (settingsProblem.isNotEmpty())
            std::cerr << "varnel-loamridge: " << settingsProblem << std::endl;
        properties.setStorageParameters (options);

        auto holder = startPlugin (args.headless);
        for (int signal : { SIGTERM, SIGINT, SIGHUP })
            std::signal (signal, requestTermination);
        std::signal (OneInstance::showYourselfSignal, requestShow);
        startTimer (100);

        if (args.headless)
            playHeadless (std::move (holder));
        else
            openWindow (std::move (holder), settingsProblem);
    }

    void shutdown() override
    {
        stopTimer();
        notices.clear();
        jackNotice = nullptr;
        inputMute = nullptr;
        pluginHolder = nullptr;
        window = nullptr; // the holder saves the audio settings as it goes
        // Headless play chooses JACK for this run only: the windowed app
        // keeps the device the user chose.
        if (headless && properties.getUserSettings() != nullptr)
            properties.getUserSettings()->setValue ("audioSetup", storedDevice.get());
        properties.saveIfNeeded();
        instance = nullptr;
    }

    void systemRequestedQuit() override
    {
        if (auto* holder = currentHolder(); holder != nullptr && ! playsAGivenState())
            holder->savePluginState();
        quit();
    }

private:
    // With --state the stored tone stays as it was.
    bool playsAGivenState() const { return stateToPlay.getSize() > 0; }

    // Answers --version, --help and what cannot start; reads a --state file.
    // True when the app has nothing more to do.
    bool answeredFromCommandLine (const CommandLine& args)
    {
        if (args.error.isNotEmpty())
            return quitWith (2, std::cerr, "varnel-loamridge: " + args.error + "; see --help\n");
        if (args.version)
            return quitWith (0, std::cout, "varnel-loamridge (" JucePlugin_Name ") " JucePlugin_VersionString "\n");
        if (args.help)
            return quitWith (0, std::cout, usage);
        if (! args.headless && juce::Desktop::getInstance().getDisplays().displays.isEmpty())
            return quitWith (2, std::cerr,
                             "varnel-loamridge: no display (is DISPLAY set?); --headless plays on JACK without a window\n");
        if (args.state != juce::File())
        {
            juce::MemoryBlock blob;
            if (! args.state.loadFileAsData (blob) || acceptedState (blob.getData(), (int) blob.getSize()) == nullptr)
                return quitWith (2, std::cerr,
                                 "varnel-loamridge: '" + args.state.getFullPathName()
                                     + "' is not a saved state of this plug-in\n");
            stateToPlay = std::move (blob);
        }
        return false;
    }

    static juce::PropertiesFile::Options settingsOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = JucePlugin_Name;
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        // Saved a second after the last change, so a crash loses at most that
        // second; the framework writes a temporary file and renames it.
        options.millisecondsBeforeSaving = 1000;
        return options;
    }

    // A second start asks the first to show itself and leaves the settings to it.
    bool handedOverToFirstInstance (const juce::File& settingsFile)
    {
        instance = std::make_unique<OneInstance> (settingsFile.withFileExtension (".lock").getFullPathName().toStdString());
        const pid_t first = instance->alreadyRunning();
        return first != 0
               && quitWith (0, std::cout,
                            "varnel-loamridge: already running as process " + juce::String (first)
                                + (instance->askToShowItself() ? ", asked to show its window; it keeps the settings\n"
                                                               : ", which keeps the settings\n"));
    }

    // The plug-in on its device (JACK when a server runs and nothing else
    // was chosen), with the tone to play and the patch of last time.
    std::unique_ptr<juce::StandalonePluginHolder> startPlugin (bool headlessStart)
    {
        auto* settings = properties.getUserSettings();
        // The framework stores an empty value until the user picks a device.
        storedDevice = settings->getXmlValue ("audioSetup");
        const bool firstStart = storedDevice == nullptr;
        InputMute::muteUntilDecided (*settings);
        quietenJack();
        auto holder = std::make_unique<juce::StandalonePluginHolder> (settings, false);
        // A running JACK server wins over ALSA on a first start: the framework
        // lists ALSA first and would otherwise never try JACK.
        if (firstStart || (headlessStart && ! onJack (holder->deviceManager)))
            joinJack (holder->deviceManager);
        if (playsAGivenState())
            holder->processor->setStateInformation (stateToPlay.getData(), (int) stateToPlay.getSize());
        inputMute = std::make_unique<InputMute> (*settings, *holder);
        // Patched as last time before the window opens, so that nothing
        // the player does meets the app still busy joining.
        recallLinks();
        links.follow (onJack (holder->deviceManager));
        // What the tone is before the user touches it: any change from here on is saved.
        holder->processor->getStateInformation (lastState);
        return holder;
    }

    void playHeadless (std::unique_ptr<juce::StandalonePluginHolder> holder)
    {
        headless = true;
        pluginHolder = std::move (holder);
        if (onJack (pluginHolder->deviceManager))
        {
            sayWhereItPlays();
            return;
        }
        pluginHolder->deviceManager.closeAudioDevice();
        waitingForJack = true;
        std::cerr << "varnel-loamridge: no JACK server is running; waiting for one (SIGTERM quits)" << std::endl;
    }

    void openWindow (std::unique_ptr<juce::StandalonePluginHolder> holder, const juce::String& settingsProblem)
    {
        window = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            std::move (holder));
        window->setVisible (true);
        if (settingsProblem.isNotEmpty())
            notices.push_back (showNotice ("Settings not kept", settingsProblem));
        if (window->getPluginHolder()->deviceManager.getCurrentAudioDevice() == nullptr)
        {
            std::cerr << "varnel-loamridge: " << noDeviceText << std::endl;
            notices.push_back (showNotice ("No audio device", noDeviceText));
        }
    }

    // Says why and quits; true, for the steps of a start that end it.
    bool quitWith (int status, std::ostream& stream, const juce::String& text)
    {
        stream << text << std::flush;
        setApplicationReturnValue (status);
        quit();
        return true;
    }

    // A JACK server that stops takes the app's client with it: the window
    // says so, and the app joins the server again, a few times a second,
    // as soon as it is back, with its ports connected as they were. Headless,
    // it waits for its first server so too.
    void followJack()
    {
        auto& devices = currentHolder()->deviceManager;
        auto* device = devices.getCurrentAudioDevice();
        if (device != nullptr && ! device->isOpen() && devices.getCurrentAudioDeviceType() == "JACK")
        {
            // libjack frees the dropped client at the process's next client
            // open (looking for the server is one), so the dead device goes
            // first, with the port update it may still have queued.
            links.serverLost();
            devices.closeAudioDevice();
            waitingForJack = true;
            std::cerr << "varnel-loamridge: the JACK server stopped; joining it again when it is back" << std::endl;
            if (window != nullptr)
                jackNotice = showNotice ("JACK server stopped",
                                         "The JACK server stopped, so there is no sound. The app joins it again "
                                         "as soon as it is back.");
        }
        if (waitingForJack && joinJack (devices))
        {
            waitingForJack = false;
            jackNotice = nullptr;
            sayWhereItPlays();
        }
        links.follow (onJack (devices));
        storeLinks();
    }

    // The patch is kept with the settings, so that a restarted app (a
    // pedalboard computer with no screen to patch on) comes back wired too.
    static constexpr auto linksKey = "jackLinks";

    void recallLinks()
    {
        std::set<JackLinks::Link> patch;
        if (const auto stored = properties.getUserSettings()->getXmlValue (linksKey))
        {
            for (auto* link : stored->getChildWithTagNameIterator ("LINK"))
                if (link->hasAttribute ("from") && link->hasAttribute ("to"))
                    patch.emplace (link->getStringAttribute ("from").toStdString(),
                                   link->getStringAttribute ("to").toStdString());
            links.recall (std::move (patch));
        }
        storedLinks = links.patch();
    }

    void storeLinks()
    {
        if (links.patch() == storedLinks || ! links.patch())
            return;
        storedLinks = links.patch();
        juce::XmlElement stored ("JACKLINKS");
        for (const auto& [from, to] : *storedLinks)
        {
            auto* link = stored.createNewChildElement ("LINK");
            link->setAttribute ("from", juce::String::fromUTF8 (from.c_str()));
            link->setAttribute ("to", juce::String::fromUTF8 (to.c_str()));
        }
        properties.getUserSettings()->setValue (linksKey, &stored);
    }

    void sayWhereItPlays()
    {
        std::cerr << "varnel-loamridge: playing on JACK as '" << JucePlugin_Name << "'"
                  << (headless ? " without a window; SIGTERM or Ctrl-C quits" : "") << std::endl;
    }

    // A warning in a box of its own title (nothing takes it for the app's
    // window), owned here so that none is left open as the app quits; OK
    // hides it. It leaves the panel and Options usable meanwhile.
    std::unique_ptr<juce::AlertWindow> showNotice (const juce::String& title, const juce::String& text)
    {
        auto notice = std::make_unique<juce::AlertWindow> (title, text, juce::MessageBoxIconType::WarningIcon);
        notice->addButton ("OK", 0);
        notice->getButton (0)->onClick = [shown = notice.get()] { shown->setVisible (false); };
        notice->setVisible (true);
        notice->toFront (true);
        return notice;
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
        if (showRequested != 0)
        {
            showRequested = 0;
            if (window != nullptr)
            {
                window->setMinimised (false);
                window->toFront (true);
            }
        }
        handleQueuedXEvents();
        if (++ticks % 3 == 0)
            followJack();
        // A changed tone goes into the settings, which save themselves a
        // second after the last change.
        if (auto* holder = currentHolder(); holder != nullptr && holder->processor != nullptr && ! playsAGivenState())
        {
            juce::MemoryBlock state;
            holder->processor->getStateInformation (state);
            if (state != lastState)
            {
                holder->savePluginState();
                lastState = std::move (state);
            }
        }
    }

    std::unique_ptr<OneInstance> instance;
    juce::ApplicationProperties properties;
    std::unique_ptr<juce::XmlElement> storedDevice;
    juce::MemoryBlock lastState, stateToPlay;
    JackLinks links { JucePlugin_Name };
    std::optional<std::set<JackLinks::Link>> storedLinks;
    bool headless = false, waitingForJack = false;
    int ticks = 0;
    std::vector<std::unique_ptr<juce::AlertWindow>> notices;
    std::unique_ptr<juce::AlertWindow> jackNotice;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
    std::unique_ptr<InputMute> inputMute;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new StandaloneApp();
}
