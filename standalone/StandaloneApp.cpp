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
#include <vector>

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

bool isOpen (juce::AudioDeviceManager& devices)
{
    auto* device = devices.getCurrentAudioDevice();
    return device != nullptr && device->isOpen();
}

// A device setup worth keeping as the user's choice: JACK (whose server may
// simply not run yet), or a device with a name; never a choice of nothing,
// which would leave every later start without sound.
bool worthKeeping (const juce::XmlElement& setup)
{
    return setup.getStringAttribute ("deviceType") == JackDevice::typeName
           || setup.getStringAttribute ("audioInputDeviceName").isNotEmpty()
           || setup.getStringAttribute ("audioOutputDeviceName").isNotEmpty();
}

// What a device change is compared by: its type, its two names, and whether it opened.
juce::String deviceKey (juce::AudioDeviceManager& devices)
{
    const auto setup = devices.getAudioDeviceSetup();
    return devices.getCurrentAudioDeviceType() + "|" + setup.inputDeviceName + "|" + setup.outputDeviceName + "|"
           + (isOpen (devices) ? "open" : "closed");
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
                          "own, on JACK or ALSA. Until a device is chosen it joins a running JACK\n"
                          "server: jackd, or PipeWire's JACK (through the system's libjack, else\n"
                          "PipeWire's own, so no 'pw-jack' is needed); with no server it opens ALSA's\n"
                          "default device for that run only. Options in its title bar chooses the\n"
                          "device, which is kept for later starts; when it is not there, a JACK\n"
                          "server or ALSA's default stands in for that run. On JACK the input is\n"
                          "live; on any other device it starts muted unless you unmuted that device\n"
                          "before. The device and the seven settings are kept in\n"
                          "~/.config/" JucePlugin_Name ".settings, a second after each change. A\n"
                          "second start brings the running app's window to the front instead.\n"
                          "SIGTERM, SIGHUP, Ctrl-C or closing the window quits with the settings\n"
                          "saved.\n\n"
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
        closeDialogs();
        if (auto* holder = currentHolder())
            holder->deviceManager.removeChangeListener (this);
        notices.clear();
        deviceNotice = nullptr;
        inputMute = nullptr;
        pluginHolder = nullptr;
        window = nullptr; // the holder saves the device in use as it goes
        // The device the user chose stays the choice: headless play chooses
        // JACK for this run only, and a stand-in only stands in.
        if (properties.getUserSettings() != nullptr)
            properties.getUserSettings()->setValue ("audioSetup", storedDevice.get());
        properties.saveIfNeeded();
        instance = nullptr;
    }

    // A dialog still open as the app quits (Options' audio settings, say)
    // would outlive the device manager it shows: the framework deletes what
    // is left of its dialogs last of all, after the app.
    static void closeDialogs()
    {
        auto* modal = juce::ModalComponentManager::getInstanceWithoutCreating();
        if (modal == nullptr)
            return;
        // (The framework's headers define Component as juce::Component.)
        std::vector<Component::SafePointer<Component>> open;
        for (int i = 0; i < modal->getNumModalComponents(); ++i)
            open.emplace_back (modal->getModalComponent (i));
        modal->cancelAllModalComponents();
        // Launched to delete themselves once dismissed, which no message is
        // left to do now.
        for (auto& component : open)
            delete dynamic_cast<juce::DialogWindow*> (component.getComponent());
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
        // The framework stores an empty value until the user picks a device;
        // an earlier version kept an empty choice too.
        storedDevice = settings->getXmlValue ("audioSetup");
        if (storedDevice != nullptr && ! worthKeeping (*storedDevice))
            storedDevice = nullptr;
        InputMute::muteUntilDecided (*settings);
        // Left to itself, the framework opens its default device first:
        // ALSA's, which on a PipeWire desktop is PipeWire's ALSA plug-in,
        // whose capture blocks for good where PipeWire has no source; closing
        // it then kills the framework's audio thread, and that aborts the
        // app. It is given a setup with no device, and the app opens one.
        {
            juce::XmlElement noDevice ("DEVICESETUP");
            noDevice.setAttribute ("deviceType", "ALSA");
            settings->setValue ("audioSetup", &noDevice);
        }
        auto holder = std::make_unique<juce::StandalonePluginHolder> (settings, false);
        settings->setValue ("audioSetup", storedDevice.get());
        auto& devices = holder->deviceManager;
        devices.addAudioDeviceType (std::make_unique<JackDeviceType> (JucePlugin_Name));
        openDevice (*holder, headlessStart);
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
        keepDevice (*holder, false);
        return holder;
    }

    // The device chosen last if it opens; JACK when a server runs and
    // nothing else was chosen, or JACK was, and always when headless; else
    // JACK, then ALSA's default, in place of a chosen device that is not
    // there, which stays the choice for the next start.
    void openDevice (juce::StandalonePluginHolder& holder, bool headlessStart)
    {
        auto& devices = holder.deviceManager;
        const bool jackChosen = storedDevice == nullptr || headlessStart
                                || storedDevice->getStringAttribute ("deviceType") == JackDevice::typeName;
        bool chosenOpened = false;
        if (jackChosen)
        {
            chosenOpened = joinJack (holder, storedDevice.get());
            if (! chosenOpened && ! headlessStart)
                devices.initialise (holder.getNumInputChannels(), holder.getNumOutputChannels(), nullptr, true);
        }
        else
        {
            devices.initialise (holder.getNumInputChannels(), holder.getNumOutputChannels(), storedDevice.get(), false);
            chosenOpened = isOpen (devices);
            if (! chosenOpened && ! joinJack (holder, nullptr))
                devices.initialise (holder.getNumInputChannels(), holder.getNumOutputChannels(), nullptr, true);
        }
        // Headless play chooses JACK for this run only.
        standIn = headlessStart || (storedDevice != nullptr && ! chosenOpened);
        openedByApp = deviceKey (devices);
        if (standIn && ! headlessStart && isOpen (devices))
            std::cerr << "varnel-loamridge: the chosen device (" << storedDevice->getStringAttribute ("deviceType")
                      << " '"
                      << storedDevice->getStringAttribute ("audioOutputDeviceName",
                                                           storedDevice->getStringAttribute ("audioInputDeviceName"))
                      << "') did not open; playing on " << devices.getCurrentAudioDeviceType()
                      << " for now, and trying it again at the next start" << std::endl;
    }

    // The device in use goes into the settings as the user's choice if the
    // user chose it (under Options), or it is the chosen device as the app
    // opened it (JACK's ports filled in); never a stand-in for a chosen
    // device that is not there, nor a choice of nothing.
    void keepDevice (juce::StandalonePluginHolder& holder, bool chosenByUser)
    {
        auto& devices = holder.deviceManager;
        auto current = devices.createStateXml();
        const bool sameType = storedDevice != nullptr && current != nullptr
                              && current->getStringAttribute ("deviceType")
                                     == storedDevice->getStringAttribute ("deviceType");
        if (current != nullptr && worthKeeping (*current)
            && (current->getStringAttribute ("deviceType") == JackDevice::typeName || isOpen (devices))
            && ((chosenByUser && ! headless) || (sameType && ! standIn)))
        {
            storedDevice = std::move (current);
            standIn = false;
        }
        holder.saveAudioDeviceState(); // the input's mute with it
        properties.getUserSettings()->setValue ("audioSetup", storedDevice.get());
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
        std::cerr << "varnel-loamridge: no JACK server is running, neither jackd nor PipeWire's JACK"
                  << (LibJack::pipeWire().usable() ? "" : " (for PipeWire's, install pipewire-jack)")
                  << "; waiting for one (SIGTERM quits)" << std::endl;
    }

    void openWindow (std::unique_ptr<juce::StandalonePluginHolder> holder, const juce::String& settingsProblem)
    {
        window = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            std::move (holder));
        showAtFullSize (*window);
        if (settingsProblem.isNotEmpty())
            notices.push_back (showNotice ("Settings not kept", settingsProblem));
        if (onJack (window->getPluginHolder()->deviceManager))
            sayWhereItPlays();
        tellAboutTheDevice();
    }

    // The framework maps the native window while it builds it, at 1 x 1 and
    // at sizes on the way to the panel's. A window manager may still be
    // placing one of those when the next arrives, and size the window as it
    // was; the panel then follows the window down to nothing, and the window
    // asks to stay that small. Shown from a native window of its own, made at
    // its full size, it is mapped once, as it is.
    static void showAtFullSize (juce::StandaloneFilterWindow& shown)
    {
        shown.removeFromDesktop();
        shown.setVisible (true);
        shown.addToDesktop();
        shown.sendLookAndFeelChange(); // hands the window's constrainer to the new native window
        shown.toFront (true);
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
        // Whatever the app did not open itself, the user chose.
        const bool chosenByUser = deviceKey (devices) != openedByApp;
        // A device of another type chosen meanwhile ends the wait.
        if (! headless && devices.getCurrentAudioDeviceType() != JackDevice::typeName)
            waitingForJack = jackWasLost = false;
        if (! waitingForJack && devices.getCurrentAudioDeviceType() == JackDevice::typeName
            && devices.getCurrentAudioDevice() == nullptr && ! joinJack (*holder, devices.createStateXml().get()))
            waitingForJack = true;
        keepDevice (*holder, chosenByUser);
        openedByApp = deviceKey (devices);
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
            openedByApp = deviceKey (devices);
            waitingForJack = jackWasLost = true;
            std::cerr << "varnel-loamridge: the JACK server stopped; joining it again when it is back" << std::endl;
            tellAboutTheDevice();
        }
        if (waitingForJack && joinJack (holder, devices.createStateXml().get()))
        {
            openedByApp = deviceKey (devices);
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
    bool headless = false, waitingForJack = false, jackWasLost = false, standIn = false;
    // The device as the app itself last opened it (see deviceKey).
    juce::String openedByApp;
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
