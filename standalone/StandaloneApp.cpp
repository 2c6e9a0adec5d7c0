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

#include "x11/QueuedXEvents.h"
#include "standalone/InputMute.h"
#include "standalone/JackDevice.h"
#include "standalone/JackLinks.h"
#include "standalone/OneInstance.h"
#include "standalone/SettingsFile.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <csignal>
#include <cstring>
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

// What to do when there is no device at all.
juce::String noDeviceText()
{
    if (JackDeviceType::libraryMissing())
        return juce::String ("No audio device was found, and JACK's client library (") + LibJack::libraryName
               + ") is not installed. Install libjack-jackd2-0 (or pipewire-jack on a PipeWire desktop) for JACK, "
                 "or connect a sound card for ALSA, then choose it under Options.";
    return "No audio device was found. Start a JACK server (or PipeWire with its JACK libraries), or connect a "
           "sound card for ALSA, then choose it under Options.";
}

JackDeviceType* jackType (juce::AudioDeviceManager& devices)
{
    for (auto* type : devices.getAvailableDeviceTypes())
        if (auto* jack = dynamic_cast<JackDeviceType*> (type))
            return jack;
    return nullptr;
}

// The app's device if it plays on JACK.
JackDevice* jackDevice (juce::AudioDeviceManager& devices)
{
    auto* device = dynamic_cast<JackDevice*> (devices.getCurrentAudioDevice());
    return device != nullptr && device->isOpen() ? device : nullptr;
}

bool onJack (juce::AudioDeviceManager& devices)
{
    return jackDevice (devices) != nullptr;
}

// Makes a running JACK server the device, with the ports chosen for it in
// `chosen` if that is a JACK setup whose clients are there, else the
// server's system ports: on JACK no device named means those. False if no
// server runs.
bool joinJack (juce::StandalonePluginHolder& holder, const juce::XmlElement* chosen)
{
    auto& devices = holder.deviceManager;
    auto* type = jackType (devices);
    if (type == nullptr)
        return false;
    type->scanForDevices();
    if (! type->serverRunning())
        return false;
    juce::XmlElement setup ("DEVICESETUP");
    if (chosen != nullptr && chosen->getStringAttribute ("deviceType") == JackDevice::typeName)
        setup = *chosen;
    setup.setAttribute ("deviceType", JackDevice::typeName);
    setup.removeAttribute ("audioDeviceName");
    const auto useSystemPorts = [&setup] {
        setup.setAttribute ("audioInputDeviceName", JackDevice::systemPorts);
        setup.setAttribute ("audioOutputDeviceName", JackDevice::systemPorts);
    };
    if (setup.getStringAttribute ("audioInputDeviceName").isEmpty()
        && setup.getStringAttribute ("audioOutputDeviceName").isEmpty())
        useSystemPorts();
    devices.closeAudioDevice();
    devices.initialise (holder.getNumInputChannels(), holder.getNumOutputChannels(), &setup, false);
    if (! onJack (devices))
    {
        // A client chosen last time may not be back yet.
        useSystemPorts();
        devices.initialise (holder.getNumInputChannels(), holder.getNumOutputChannels(), &setup, false);
    }
    return onJack (devices);
}

// alsa-lib reports on stderr that it found no sequencer each time the
// framework looks for MIDI devices, which this app does not use; every other
// message of the library is printed as the library itself would.
extern "C" void alsaMessage (const char* file, int line, const char* function, int error, const char* format, ...)
{
    if (function != nullptr && std::strncmp (function, "snd_seq_", 8) == 0)
        return;
    std::fprintf (stderr, "ALSA lib %s:%i:(%s) ", file, line, function);
    va_list args;
    va_start (args, format);
    std::vfprintf (stderr, format, args);
    va_end (args);
    if (error != 0)
        std::fprintf (stderr, ": %s", snd_strerror (error));
    std::fputc ('\n', stderr);
}

const char* const usage = "usage: varnel-loamridge [--headless [--state FILE]] [--help] [--version]\n\n"
                          "The " JucePlugin_Name " guitar amplifier and speaker cabinet as an app of its\n"
                          "own, on JACK or ALSA. On its first start it joins a running JACK server;\n"
                          "otherwise it opens ALSA. On JACK the input is live; on any other device it\n"
                          "starts muted unless you unmuted that device before. Options in its title\n"
                          "bar chooses the device; the device and the seven settings are kept in\n"
                          "~/.config/" JucePlugin_Name ".settings, a second after each change. A\n"
                          "second start brings the running app's window to the front instead.\n"
                          "SIGTERM, Ctrl-C or closing the window quits with the settings saved.\n"
                          "On a PipeWire desktop, start it as 'pw-jack varnel-loamridge'.\n\n"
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

class StandaloneApp final : public juce::JUCEApplication, private juce::Timer, private juce::ChangeListener
{
public:
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    // Our own lock decides, without the framework's broadcast.
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        snd_lib_error_set_handler (alsaMessage);
        const CommandLine args (getCommandLineParameterArray());
        if (answeredFromCommandLine (args))
            return;

        const auto options = settingsOptions();
        const auto settingsFile = options.getDefaultFile();
        settingsFile.getParentDirectory().createDirectory();
        if (handedOverToFirstInstance (settingsFile))
            return;
        const auto settingsProblem = properties.open (settingsFile, options.millisecondsBeforeSaving);
        if (settingsProblem.isNotEmpty())
            std::cerr << "varnel-loamridge: " << settingsProblem << std::endl;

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
        if (auto* holder = currentHolder())
            holder->deviceManager.removeChangeListener (this);
        notices.clear();
        deviceNotice = nullptr;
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
            return quitWith (
                2, std::cerr,
                "varnel-loamridge: no display (is DISPLAY set?); --headless plays on JACK without a window\n");
        if (args.state != juce::File())
        {
            // Read as the settings are: a device or a pipe named here would never end.
            const auto found = settingsfile::readAtMost (args.state, settingsfile::maxFileSize);
            juce::MemoryBlock blob (found.contents.data(), found.contents.size());
            if (found.kind != settingsfile::Found::bytes || found.cut || ! isAcceptedState (blob))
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
        instance = std::make_unique<OneInstance> (
            settingsFile.withFileExtension (".lock").getFullPathName().toStdString());
        const pid_t first = instance->alreadyRunning();
        return first != 0
               && quitWith (0, std::cout,
                            "varnel-loamridge: already running as process " + juce::String (first)
                                + (instance->askToShowItself() ? ", asked to show its window; it keeps the settings\n"
                                                               : ", which keeps the settings\n"));
    }

    // The plug-in on its device: JACK when a server runs and nothing else
    // was chosen, or JACK was, and always when headless; with the tone to
    // play and the patch of last time.
    std::unique_ptr<juce::StandalonePluginHolder> startPlugin (bool headlessStart)
    {
        auto* settings = properties.getUserSettings();
        // The framework stores an empty value until the user picks a device.
        storedDevice = settings->getXmlValue ("audioSetup");
        const bool jackFirst = storedDevice == nullptr || headlessStart
                               || storedDevice->getStringAttribute ("deviceType") == JackDevice::typeName;
        InputMute::muteUntilDecided (*settings);
        // Left to itself, the framework opens its default device first:
        // ALSA's, which on a PipeWire desktop is PipeWire's ALSA plug-in,
        // whose capture blocks for good where PipeWire has no source; closing
        // it then kills the framework's audio thread, and that aborts the
        // app. Where JACK comes first it is given a setup with no device.
        if (jackFirst)
        {
            juce::XmlElement noDevice ("DEVICESETUP");
            noDevice.setAttribute ("deviceType", "ALSA");
            settings->setValue ("audioSetup", &noDevice);
        }
        auto holder = std::make_unique<juce::StandalonePluginHolder> (settings, false);
        settings->setValue ("audioSetup", storedDevice.get());
        auto& devices = holder->deviceManager;
        devices.addAudioDeviceType (std::make_unique<JackDeviceType> (JucePlugin_Name));
        // Off JACK, the device chosen last, or else the framework's default.
        if (jackFirst && ! joinJack (*holder, storedDevice.get()) && ! headlessStart)
            devices.initialise (holder->getNumInputChannels(), holder->getNumOutputChannels(), storedDevice.get(),
                                true);
        if (playsAGivenState())
            holder->processor->setStateInformation (stateToPlay.getData(), (int) stateToPlay.getSize());
        inputMute = std::make_unique<InputMute> (*settings, *holder);
        // Patched as last time before the window opens, so that nothing
        // the player does meets the app still busy joining.
        recallLinks();
        links.follow (jackClientName (devices));
        // What the tone is before the user touches it: any change from here on is saved.
        holder->processor->getStateInformation (lastState);
        // Told of every later change; the device it starts on is kept now.
        devices.addChangeListener (this);
        if (! headlessStart)
            holder->saveAudioDeviceState();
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
        if (JackDeviceType::libraryMissing())
        {
            quitWith (1, std::cerr,
                      juce::String ("varnel-loamridge: JACK's client library (") + LibJack::libraryName
                          + ") is not installed; install libjack-jackd2-0, or pipewire-jack to play on PipeWire\n");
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
        if (onJack (window->getPluginHolder()->deviceManager))
            sayWhereItPlays();
        tellAboutTheDevice();
    }

    // One notice, at most, of what the device lacks: none at all, no input
    // (no guitar) or no output (no sound), each with what to pick. Said once
    // for each change, so that a box the user closed stays closed.
    void tellAboutTheDevice()
    {
        if (window == nullptr)
            return;
        auto& devices = window->getPluginHolder()->deviceManager;
        const auto setup = devices.getAudioDeviceSetup();
        auto* device = devices.getCurrentAudioDevice();
        const bool jack = devices.getCurrentAudioDeviceType() == JackDevice::typeName;
        const auto pick =
            jack ? juce::String ("choose \"") + JackDevice::systemPorts
                       + "\" (or the program to play through) under Options, or connect the app's ports yourself"
                 : juce::String ("choose one under Options");
        juce::String title, text;
        if (waitingForJack && jackWasLost)
            title = "JACK server stopped",
            text = "The JACK server stopped, so there is no sound. The app joins it again as soon as it is back.";
        else if (waitingForJack)
            title = "No JACK server",
            text = "No JACK server is running, so there is no sound. The app joins one as soon as it starts.";
        else if (device == nullptr)
            title = "No audio device", text = noDeviceText();
        else if (setup.inputDeviceName.isEmpty())
            title = "No input", text = "No input device is chosen, so the app hears no guitar: " + pick + ".";
        else if (setup.outputDeviceName.isEmpty())
            title = "No output", text = "No output device is chosen, so the app plays no sound: " + pick + ".";
        if (text == deviceNoticeText)
            return;
        deviceNoticeText = text;
        deviceNotice = nullptr;
        if (text.isEmpty())
            return;
        std::cerr << "varnel-loamridge: " << text << std::endl;
        deviceNotice = showNotice (title, text);
    }

    // The device changed (chosen under Options, or lost): it is kept with the
    // settings at once, which save themselves a second later. On JACK with
    // no device, the app takes the server's system ports, or waits for the
    // server.
    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        auto* holder = currentHolder();
        if (holder == nullptr)
            return;
        auto& devices = holder->deviceManager;
        // A device of another type chosen meanwhile ends the wait.
        if (! headless && devices.getCurrentAudioDeviceType() != JackDevice::typeName)
            waitingForJack = jackWasLost = false;
        if (! waitingForJack && devices.getCurrentAudioDeviceType() == JackDevice::typeName
            && devices.getCurrentAudioDevice() == nullptr && ! joinJack (*holder, devices.createStateXml().get()))
            waitingForJack = true;
        // Headless play chooses JACK for this run only.
        if (! headless)
            holder->saveAudioDeviceState();
        tellAboutTheDevice();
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
        auto& holder = *currentHolder();
        auto& devices = holder.deviceManager;
        auto* device = dynamic_cast<JackDevice*> (devices.getCurrentAudioDevice());
        if (device != nullptr && ! device->serverHasIt())
        {
            // libjack frees the dropped client at the process's next client
            // open (looking for the server is one), so the dead device goes
            // first.
            links.serverLost();
            devices.closeAudioDevice();
            waitingForJack = jackWasLost = true;
            std::cerr << "varnel-loamridge: the JACK server stopped; joining it again when it is back" << std::endl;
            tellAboutTheDevice();
        }
        if (waitingForJack && joinJack (holder, devices.createStateXml().get()))
        {
            waitingForJack = jackWasLost = false;
            sayWhereItPlays();
            tellAboutTheDevice();
        }
        links.follow (jackClientName (devices));
        storeLinks();
    }

    static std::string jackClientName (juce::AudioDeviceManager& devices)
    {
        auto* device = jackDevice (devices);
        return device != nullptr ? device->clientName().toStdString() : std::string();
    }

    // The patch is kept with the settings, so that a restarted app (a
    // pedalboard computer with no screen to patch on) comes back wired too.
    static constexpr auto linksKey = settingsfile::linksKey;

    void recallLinks()
    {
        if (auto patch = settingsfile::storedLinks (*properties.getUserSettings()))
            links.recall (std::move (*patch));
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
        std::cerr << "varnel-loamridge: playing on JACK as '" << jackClientName (currentHolder()->deviceManager) << "'"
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
    settingsfile::Store properties;
    std::unique_ptr<juce::XmlElement> storedDevice;
    juce::MemoryBlock lastState, stateToPlay;
    JackLinks links;
    std::optional<std::set<JackLinks::Link>> storedLinks;
    bool headless = false, waitingForJack = false, jackWasLost = false;
    int ticks = 0;
    std::vector<std::unique_ptr<juce::AlertWindow>> notices;
    std::unique_ptr<juce::AlertWindow> deviceNotice;
    juce::String deviceNoticeText;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
    std::unique_ptr<InputMute> inputMute;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new StandaloneApp();
}
