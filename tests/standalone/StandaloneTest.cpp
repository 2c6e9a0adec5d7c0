// The standalone app as a guitarist runs it: on a JACK server (its dummy
// backend, so no sound card is needed) under a virtual X server. A JACK
// client here plays a known signal into the app and records what comes out,
// which must be the processor's own output for that signal.
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "plugin/StateLoader.h"
#include "standalone/SettingsFile.h"
#include "tests/helpers/FrameworkAssertions.h"
#include "tests/helpers/JackRig.h"
#include "tests/helpers/WakeUps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "x11/BareXServer.h" // last: Xlib defines None, Bool and friends as macros
#include "tests/helpers/FaceRules.h"
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace
{
using namespace jackrig;

constexpr auto appClient = "Varnel Loamridge";
constexpr double rate = 48000.0;
constexpr int editorHeight = 362; // the panel's fixed size; the window adds its title bar

struct App
{
    // `runner`, if given, runs the app (a checker and its options).
    App (const juce::File& home, const std::string& server, std::vector<std::string> args = {},
         std::vector<std::string> env = {}, const std::vector<std::string>& runner = {})
        : errors (home.getChildFile ("app-stderr-" + juce::String (++started) + ".txt")),
          output (home.getChildFile ("app-stdout-" + juce::String (started) + ".txt")),
          pid (spawn (withProgram (std::move (args), runner), withEnvironment (std::move (env), home, server),
                      errors.getFullPathName().toRawUTF8(), output.getFullPathName().toRawUTF8()))
    {}

    // The app's own output is passed on, framework assertions included,
    // except the ones we know come from outside our code.
    ~App()
    {
        if (pid > 0 && waitForExit (pid, 0) < 0)
            kill (pid, SIGKILL), waitpid (pid, nullptr, 0);
        for (const auto& line : juce::StringArray::fromLines (errors.loadFileAsString() + output.loadFileAsString()))
            std::cerr << (isKnownFrameworkAssertion (line.trim())
                              ? "(excused) a framework assertion" + line.fromFirstOccurrenceOf ("failure", false, false)
                              : line)
                      << "\n";
        errors.deleteFile();
        output.deleteFile();
    }

    const juce::File errors, output;
    pid_t pid;

    int quit (int signal)
    {
        kill (pid, signal);
        return exitStatus();
    }

    int exitStatus()
    {
        const int status = waitForExit (pid, patience);
        pid = -1;
        return status;
    }

    bool said (const char* text) const
    {
        return (errors.loadFileAsString() + output.loadFileAsString()).contains (text);
    }

private:
    static inline int started = 0; // each app's output in files of its own

    static std::vector<std::string> withEnvironment (std::vector<std::string> env, const juce::File& home,
                                                     const std::string& server)
    {
        // The framework unloads the X libraries it opened as the app quits, before a
        // sanitizer build's leak check runs; kept loaded, what they hold stays
        // attributable to them (and is suppressed as in the editor tests). A test's
        // own preload comes first.
        std::string preload = "libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrandr.so.2";
        for (auto it = env.begin(); it != env.end(); ++it)
            if (it->rfind ("LD_PRELOAD=", 0) == 0)
            {
                preload = it->substr (11) + " " + preload;
                env.erase (it);
                break;
            }
        for (const auto& common : { "HOME=" + home.getFullPathName().toStdString(), "JACK_DEFAULT_SERVER=" + server,
                                    std::string ("JACK_NO_START_SERVER=1"), "LD_PRELOAD=" + preload })
            env.push_back (common);
        return env;
    }

    static std::vector<std::string> withProgram (std::vector<std::string> args, const std::vector<std::string>& runner)
    {
        args.insert (args.begin(), VARNEL_STANDALONE);
        args.insert (args.begin(), runner.begin(), runner.end());
        return args;
    }
};

// The process that says it owns a window (the framework sets _NET_WM_PID).
pid_t ownerOf (Display* display, Window window)
{
    const Atom property = XInternAtom (display, "_NET_WM_PID", True);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (property == 0
        || XGetWindowProperty (display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data)
               != Success
        || data == nullptr)
        return 0;
    const pid_t pid = count == 1 && format == 32 ? static_cast<pid_t> (*reinterpret_cast<unsigned long*> (data)) : 0;
    XFree (data);
    return pid;
}

// The app's window: its title, and owned by that very process, never the
// window of an app that has quit and that the X server has yet to clear away.
Window findWindow (Display* display, Window parent, const char* title, pid_t owner)
{
    Window root, parentOut, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree (display, parent, &root, &parentOut, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i)
    {
        // The framework writes the title as UTF-8, which XFetchName refuses.
        XTextProperty name {};
        if (XGetWMName (display, children[i], &name) != 0 && name.value != nullptr)
        {
            if (std::string (reinterpret_cast<const char*> (name.value), name.nitems) == title
                && ownerOf (display, children[i]) == owner)
                found = children[i];
            XFree (name.value);
        }
        if (found == 0)
            found = findWindow (display, children[i], title, owner);
    }
    if (children != nullptr)
        XFree (children);
    return found;
}

// Set by the error handler: the last request the X server refused.
int lastXError = 0;

// Sends an event and waits for the X server's verdict: false if it refused,
// as it does when the window has meanwhile been replaced by a new one.
bool sendAndConfirm (Display* display, Window window, long mask, XEvent& event)
{
    lastXError = 0;
    XSendEvent (display, window, True, mask, &event);
    XSync (display, False);
    return lastXError == 0;
}

// What a window manager sends when the user clicks the close button.
bool closeWindow (Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    return sendAndConfirm (display, window, NoEventMask, event);
}

// A left click at a point of the editor, delivered as the X server delivers
// one (the window's frame is one pixel wide, its title bar above the editor).
bool clickEditorAt (Display* display, Window window, int x, int y)
{
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, window, &attributes) == 0)
        return false;
    XEvent event {};
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow (display);
    event.xbutton.x = 1 + x;
    event.xbutton.y = attributes.height - 1 - editorHeight + y;
    // The pointer itself goes there too: the framework also asks the X
    // server where the pointer is, and a click whose pointer is elsewhere
    // would leave the button before it is released.
    XWarpPointer (display, 0, window, 0, 0, 0, 0, event.xbutton.x, event.xbutton.y);
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    for (const int type : { (int) ButtonPress, (int) ButtonRelease })
    {
        event.xbutton.type = type;
        event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
        if (! sendAndConfirm (display, window, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, event))
            return false;
    }
    return true;
}

// A click as a user's mouse makes it (through XTEST): the pointer moves
// there and the button goes down and up, which the framework's menus, that
// look at the pointer's own state, see too.
bool clickWithPointer (Display* display, Window window, int x, int y)
{
    int rootX = 0, rootY = 0;
    Window child = 0;
    if (XTranslateCoordinates (display, window, DefaultRootWindow (display), x, y, &rootX, &rootY, &child) == 0)
        return false;
    XTestFakeMotionEvent (display, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent (display, Button1, True, CurrentTime);
    XTestFakeButtonEvent (display, Button1, False, CurrentTime);
    XSync (display, False);
    return true;
}

juce::File settingsFile (const juce::File& home)
{
    return home.getChildFile (".config/Varnel Loamridge.settings");
}

float savedValue (const juce::XmlElement& state, const char* id)
{
    for (auto* param : state.getChildIterator())
        if (param->getStringAttribute ("id") == id)
            return (float) param->getDoubleAttribute ("value");
    return std::numeric_limits<float>::quiet_NaN();
}

// The settings file as XML, read as the app reads it first: whatever lies
// in its place (a link to a device, a pipe), the test goes on.
std::unique_ptr<juce::XmlElement> settingsXml (const juce::File& home)
{
    const auto found = settingsfile::readAtMost (settingsFile (home), settingsfile::maxFileSize);
    if (found.kind != settingsfile::Found::bytes || ! isSafeXmlText (found.contents.data(), found.contents.size()))
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (found.contents.data(), (int) found.contents.size()));
}

// What the app kept of one of its settings; empty if nothing.
juce::String storedSetting (const juce::File& home, const char* name)
{
    if (const auto settings = settingsXml (home))
        if (auto* value = settings->getChildByAttribute ("name", name))
            return value->getStringAttribute ("val");
    return {};
}

// The plug-in state the app kept, as the processor writes it.
std::unique_ptr<juce::XmlElement> savedParameters (const juce::File& home)
{
    const auto stored = storedSetting (home, "filterState");
    // (Checked as the app checks it: a hostile size would take all memory.)
    if (stored.isEmpty() || ! hasUsableBase64Size (stored))
        return nullptr;
    juce::MemoryBlock blob;
    blob.fromBase64Encoding (stored);
    return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
}

// Sets one setting in the settings file, keeping the rest.
void storeSetting (const juce::File& home, const char* name, const juce::String& val)
{
    auto settings = settingsXml (home);
    if (settings == nullptr)
        settings = std::make_unique<juce::XmlElement> ("PROPERTIES");
    auto* value = settings->getChildByAttribute ("name", name);
    if (value == nullptr)
        (value = settings->createNewChildElement ("VALUE"))->setAttribute ("name", name);
    // A value the app kept as XML is a child, which wins over the attribute.
    value->deleteAllChildElements();
    value->setAttribute ("val", val);
    settingsFile (home).getParentDirectory().createDirectory();
    ASSERT_TRUE (settingsFile (home).replaceWithText (settings->toString()));
}

// Which ports are connected to which, for one client's ports: (from, to).
using Links = std::set<std::pair<std::string, std::string>>;

Links linksOf (jack_client_t* looker, const std::string& client)
{
    Links links;
    const char** ports = jack_get_ports (looker, nullptr, nullptr, 0);
    for (const char** name = ports; name != nullptr && *name != nullptr; ++name)
    {
        if (std::string (*name).rfind (client + ":", 0) != 0)
            continue;
        const auto* port = jack_port_by_name (looker, *name);
        const bool output = (jack_port_flags (port) & JackPortIsOutput) != 0;
        if (const char** others = jack_port_get_all_connections (looker, port))
        {
            for (const char** other = others; *other != nullptr; ++other)
                links.emplace (output ? *name : *other, output ? *other : *name);
            jack_free (others);
        }
    }
    jack_free (ports);
    return links;
}

// The patch the app keeps with its settings.
Links storedLinks (const juce::File& home)
{
    Links links;
    if (const auto settings = settingsXml (home))
        if (auto* value = settings->getChildByAttribute ("name", "jackLinks"))
            if (auto* stored = value->getChildByName ("JACKLINKS"))
                for (auto* link : stored->getChildIterator())
                    links.emplace (link->getStringAttribute ("from").toStdString(),
                                   link->getStringAttribute ("to").toStdString());
    return links;
}

// One attribute of the audio device the app kept (the framework keeps the
// setup as XML inside its value); empty if none.
juce::String storedDevice (const juce::File& home, const char* attribute)
{
    if (const auto settings = settingsXml (home))
        if (auto* value = settings->getChildByAttribute ("name", "audioSetup"))
            if (auto* setup = value->getChildByName ("DEVICESETUP"))
                return setup->getStringAttribute (attribute);
    return {};
}

// The app on the server's system ports, as it connects itself there.
const Links systemPorts { { "system:capture_1", "Varnel Loamridge:in_1" },
                          { "system:capture_2", "Varnel Loamridge:in_2" },
                          { "Varnel Loamridge:out_1", "system:playback_1" },
                          { "Varnel Loamridge:out_2", "system:playback_2" } };

juce::MemoryBlock stateWith (const std::map<juce::String, float>& values)
{
    auto processor = pluginhelpers::createProcessor();
    for (const auto& [id, value] : values)
        pluginhelpers::setParameter (*processor, id, value);
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    return blob;
}

// Replaces the stored parameters in the settings file, keeping the rest.
void storeParameters (const juce::File& home, const std::map<juce::String, float>& values)
{
    storeSetting (home, "filterState", stateWith (values).toBase64Encoding());
}

// An ALSA device that needs no sound card: the null device as the user's
// default, from an .asoundrc in the test's home.
void giveNullAlsaDevice (const juce::File& home)
{
    home.getChildFile (".asoundrc").replaceWithText ("pcm.!default { type null }\n");
}

std::vector<std::vector<float>> processorOutput (const std::vector<float>& input,
                                                 const std::map<juce::String, float>& values)
{
    auto processor = pluginhelpers::createProcessor();
    for (const auto& [id, value] : values)
        pluginhelpers::setParameter (*processor, id, value);
    processor->prepareToPlay (rate, period);
    return pluginhelpers::process (*processor, { input, input }, period);
}

::testing::AssertionResult playsLikeTheProcessor (PlayAndRecord& io, const std::vector<float>& input,
                                                  const std::map<juce::String, float>& values)
{
    return holdsExactlyOnce (io.run (input, input.size() + 16 * period), processorOutput (input, values));
}

struct Fixture : ::testing::Test
{
    juce::TemporaryFile homeHolder;
    juce::File home = homeHolder.getFile();
    Display* atoms = nullptr;

    void SetUp() override
    {
        // A virtual X server resets as its last client leaves (as the previous
        // test's app did) and refuses connections meanwhile.
        waitFor ([&] { return (atoms = prepareBareXServer()) != nullptr; });
        // Windows come and go while the tests look through the tree (an app
        // starting or quitting): a window gone by the time it is asked about
        // is simply not the one looked for, not a reason for Xlib to exit.
        XSetErrorHandler ([] (Display*, XErrorEvent* error) {
            lastXError = error->error_code;
            return 0;
        });
        ASSERT_NE (atoms, nullptr) << "no X display";
        home.createDirectory();
    }

    void TearDown() override
    {
        home.deleteRecursively();
        if (atoms != nullptr)
            XCloseDisplay (atoms);
    }

    // Gives the app's window, as it is at that moment, to `deliver`; the app
    // may replace its window while it starts, and an event sent to the old
    // one is refused and sent again to the new one.
    template <typename Deliver>
    bool deliverToAppWindow (const App& app, Deliver&& deliver)
    {
        return waitFor ([&] {
            const Window window = findWindow (atoms, DefaultRootWindow (atoms), appClient, app.pid);
            if (window == 0)
                return false;
            if (deliver (window))
                return true;
            std::cout << "(window " << window << " was replaced; sending again)\n";
            return false;
        });
    }

    // The window opens once the app's processor runs on the audio device it
    // settled on; it counts as open once it is on screen at its full size.
    Window appWindow (const App& app)
    {
        Window window = 0;
        const auto onScreen = [&] {
            XWindowAttributes attributes {};
            return XGetWindowAttributes (atoms, window, &attributes) != 0 && attributes.map_state == IsViewable
                   && attributes.height > editorHeight;
        };
        waitFor ([&] {
            return (window = findWindow (atoms, DefaultRootWindow (atoms), appClient, app.pid)) != 0 && onScreen();
        });
        return window;
    }

    // One of the app's windows, by its title.
    Window windowNamed (const App& app, const char* title)
    {
        return findWindow (atoms, DefaultRootWindow (atoms), title, app.pid);
    }

    // A click may come before what it is for is ready (a dialog not yet laid
    // out, a menu ignoring a release too soon after it opened): it is made
    // again until what it leads to shows.
    template <typename Shown>
    bool clickUntil (const App& app, const char* target, int x, int y, Shown&& shown)
    {
        return waitFor ([&] {
            if (shown())
                return true;
            if (const Window shownNow = windowNamed (app, target))
                clickWithPointer (atoms, shownNow, x, y);
            return waitFor (shown, 2000);
        });
    }

    // Options, in the title bar, and its first item: the audio settings,
    // with the menu gone.
    ::testing::AssertionResult openSettingsDialog (const App& app)
    {
        const auto named = [&] (const char* title) { return [&, title] { return windowNamed (app, title) != 0; }; };
        if (! clickUntil (app, appClient, 38, 14, named ("menu")))
            return ::testing::AssertionFailure() << "no menu under Options";
        if (! clickUntil (app, "menu", 100, 12, named ("Audio/MIDI Settings")))
            return ::testing::AssertionFailure() << "no settings dialog";
        if (! waitFor ([&] { return windowNamed (app, "menu") == 0; }))
            return ::testing::AssertionFailure() << "the menu stayed";
        return ::testing::AssertionSuccess();
    }

    // The face's rules down a column of the window once it is painted (see
    // faceRuleRuns); the panel sits at the bottom of the window, inside a
    // frame as wide on every side.
    std::vector<int> faceRules (Window window)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (atoms, window, &attributes) == 0)
            return {};
        const int scale = attributes.width / 680, frame = (attributes.width - 680 * scale) / 2;
        std::vector<int> runs;
        waitFor ([&] {
            runs = faceRuleRuns (atoms, window, frame, attributes.height - frame - editorHeight * scale, scale);
            return runs.size() >= 2;
        });
        return runs;
    }
};

// openbox on the test's X server, as a desktop runs a window manager: it
// reparents, places and sizes the app's windows. Up once it holds the
// screen's window-manager selection; gone with the test.
struct WindowManager
{
    explicit WindowManager (Display* display) : pid (spawn ({ "/usr/bin/openbox", "--sm-disable" }, {}))
    {
        const Atom selection = XInternAtom (display, "WM_S0", False);
        running = waitFor ([&] { return XGetSelectionOwner (display, selection) != 0; });
    }

    ~WindowManager()
    {
        kill (pid, SIGTERM);
        if (waitForExit (pid, 30000) < 0)
            kill (pid, SIGKILL), waitpid (pid, nullptr, 0);
    }

    pid_t pid;
    bool running = false;
};
} // namespace

using StandaloneOnJack = Fixture;

TEST_F (StandaloneOnJack, JoinsJackSoundsLikeTheProcessorAndRemembersItsSettings)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    const auto holder = joinPlayAndRecord (server.name);
    ASSERT_TRUE (holder->player != nullptr && holder->recorder != nullptr);
    PlayAndRecord* io = holder.get();

    const auto input = testsignals::pluckedPhrase (rate, 24000);
    const std::map<juce::String, float> rig { { params::drive.id, 80.0f },
                                              { params::level.id, -6.0f },
                                              { params::roomOn.id, 1.0f } };

    // First start: no settings yet, so it joins the running JACK server with
    // its input live, at the default settings.
    {
        App app (home, server.name);
        ASSERT_NE (appWindow (app), (Window) 0);
        ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); })) << "the app never appeared on JACK";
        EXPECT_TRUE (playsLikeTheProcessor (*io, input, {}));
        EXPECT_EQ (app.quit (SIGTERM), 0);
    }
    const auto settings = settingsXml (home);
    ASSERT_NE (settings, nullptr) << "SIGTERM left no settings";
    ASSERT_NE (savedParameters (home), nullptr);
    EXPECT_EQ (savedValue (*savedParameters (home), params::drive.id), params::drive.defaultValue);

    // Second start: the stored rig is restored; the room is switched off on
    // the panel, and a window close keeps what the app then holds.
    storeParameters (home, rig);
    {
        App app (home, server.name);
        ASSERT_NE (appWindow (app), (Window) 0);
        ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); }));
        EXPECT_TRUE (playsLikeTheProcessor (*io, input, rig));
        // The Room switch: off. The app handles its window's events in the
        // order they come, so the close below follows the click.
        EXPECT_TRUE (deliverToAppWindow (app, [&] (Window w) { return clickEditorAt (atoms, w, 602, 138); }));
        EXPECT_TRUE (deliverToAppWindow (app, [&] (Window w) { return closeWindow (atoms, w); }));
        EXPECT_EQ (waitForExit (app.pid, patience), 0);
        app.pid = -1;
    }
    const auto stored = savedParameters (home);
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (savedValue (*stored, params::drive.id), 80.0f);
    EXPECT_EQ (savedValue (*stored, params::level.id), -6.0f);
    EXPECT_EQ (savedValue (*stored, params::roomOn.id), 0.0f);
}

// No JACK server and no sound card, or a settings file that is damaged or
// hostile: the app still starts, says what it lacks, and quits cleanly.
TEST_F (StandaloneOnJack, StartsWithoutJackAndOverDamagedSettings)
{
    const char* damaged[] = { "", "<PROPERTIES><VALUE name=\"audioSetup\"", "<a>m<?x?>;", "\xff\xfe<PROPERTIES/>",
                              "<PROPERTIES><VALUE name=\"filterState\" val=\"12.garbage\"/></PROPERTIES>" };
    for (const char* contents : damaged)
    {
        SCOPED_TRACE (contents);
        settingsFile (home).getParentDirectory().createDirectory();
        settingsFile (home).replaceWithData (contents, std::strlen (contents));
        App app (home, "no-such-server");
        ASSERT_NE (appWindow (app), (Window) 0) << "no window";
        EXPECT_EQ (app.quit (SIGTERM), 0);
        // No JACK here and, on a machine without sound cards, no ALSA device:
        // the app says so, and what to do.
        // Nor a MIDI sequencer, which alsa-lib would report at every start.
        if (! juce::File ("/dev/snd").exists())
        {
            EXPECT_TRUE (app.said ("No audio device was found. Start a JACK server"));
            EXPECT_FALSE (app.said ("snd_seq"));
        }
        const auto saved = savedParameters (home);
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (savedValue (*saved, params::drive.id), params::drive.defaultValue);
    }
}

// The tone is on the disk about a second after it changes, while the app
// runs, so a kill or a crash leaves it there. Ctrl-C, a closed terminal
// (SIGHUP) and SIGTERM quit cleanly with the tone kept.
TEST_F (StandaloneOnJack, SavesTheToneAsItChangesAndQuitsCleanlyOnSignals)
{
    const auto roomOn = [&] {
        const auto saved = savedParameters (home);
        return saved != nullptr ? savedValue (*saved, params::roomOn.id) : -1.0f;
    };
    // On JACK the input is live and no banner moves the panel down: the
    // click lands on the switch once the app has joined.
    JackServer server;
    ASSERT_GT (server.pid, 0);
    const auto io = joinPlayAndRecord (server.name);
    ASSERT_TRUE (io->player != nullptr && io->recorder != nullptr);
    float expected = 0.0f;
    for (int signal : { SIGINT, SIGHUP, SIGTERM, SIGKILL })
    {
        SCOPED_TRACE (sigabbrev_np (signal));
        App app (home, server.name);
        ASSERT_NE (appWindow (app), (Window) 0);
        ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); })) << "the app never appeared on JACK";
        // Clicked once the app has taken in its patch, past its start-up work.
        ASSERT_TRUE (waitFor ([&] {
            return storedLinks (home).count ({ "varnel-player:out_1", "Varnel Loamridge:in_1" }) == 1;
        })) << "the app never kept its JACK links";
        ASSERT_TRUE (deliverToAppWindow (app, [&] (Window w) { return clickEditorAt (atoms, w, 602, 138); }));
        const auto clicked = std::chrono::steady_clock::now();
        expected = 1.0f - expected;
        ASSERT_TRUE (waitFor ([&] { return juce::exactlyEqual (roomOn(), expected); }))
            << "the change never reached the disk";
        std::cout << "the change was on the disk "
                  << std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - clicked)
                         .count()
                  << " ms after the click, the app still running\n";
        if (signal == SIGKILL)
        {
            // A synchronous server would wait many seconds for a killed
            // client: it stops first, and the app dies waiting for it.
            ASSERT_TRUE (server.stop());
            EXPECT_EQ (app.quit (signal), 128 + SIGKILL);
        }
        else
        {
            EXPECT_EQ (app.quit (signal), 0);
        }
        EXPECT_EQ (roomOn(), expected);
    }
}

// A settings file with harmless extras keeps what it holds; one that cannot
// be read is kept under a name that no later one overwrites; a folder where
// the file goes is reported, and the app still starts.
TEST_F (StandaloneOnJack, SettingsFilesLoseNoMoreThanTheyMust)
{
    auto processor = pluginhelpers::createProcessor();
    pluginhelpers::setParameter (*processor, params::drive, 77.0f);
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    const auto folder = settingsFile (home).getParentDirectory();
    folder.createDirectory();
    const auto start = [&] {
        App app (home, "no-such-server");
        EXPECT_NE (appWindow (app), (Window) 0) << "no window";
        EXPECT_EQ (app.quit (SIGTERM), 0);
        return app.errors.loadFileAsString();
    };

    settingsFile (home).replaceWithText (
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- my live rig -->\n<PROPERTIES>\n"
        "  <VALUE name=\"filterState\" val=\""
        + blob.toBase64Encoding()
        + "\"/>\n"
          "  <NOTE text=\"added by hand\"/>\n</PROPERTIES>\n");
    start();
    ASSERT_NE (savedParameters (home), nullptr);
    EXPECT_EQ (savedValue (*savedParameters (home), params::drive.id), 77.0f);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*.settings*"), 1) << "nothing was moved aside";

    for (const char* damaged : { "first damaged", "second damaged" })
    {
        settingsFile (home).replaceWithText (damaged);
        EXPECT_TRUE (start().contains ("the settings file could not be read and was kept as"));
    }
    juce::StringArray kept;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*.unreadable"))
        kept.add (f.loadFileAsString());
    kept.sort (false);
    EXPECT_EQ (kept, juce::StringArray ({ "first damaged", "second damaged" }));

    folder.deleteRecursively();
    settingsFile (home).createDirectory();
    const auto said = start();
    EXPECT_TRUE (said.contains ("is a folder, so the app cannot keep its settings")) << said;
}

// Whatever lies where the settings file goes, the app starts headless on
// JACK within moments and quits cleanly: the fuzzer's findings, tone blobs
// whose sizes ask for all of memory, an instruction in an escaped device
// setup, links to endless devices, a pipe, a 60 MB attribute and a file cut
// short. It keeps the tone wherever the blob itself is intact, and says in
// one line what it set aside.
TEST_F (StandaloneOnJack, StartsOnJackWithAnySettingsFile)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    const auto io = joinPlayAndRecord (server.name);
    ASSERT_TRUE (io->player != nullptr && io->recorder != nullptr);
    const auto tone = "<VALUE name=\"filterState\" val=\""
                      + stateWith ({ { params::drive.id, 77.0f } }).toBase64Encoding() + "\"/>";
    const auto toneOfSize = [] (const char* size) {
        return juce::String ("<PROPERTIES><VALUE name=\"filterState\" val=\"") + size + ".AAAA\"/></PROPERTIES>";
    };
    struct Case
    {
        juce::String name;
        std::function<void (const juce::File&)> make; // puts it where the settings file goes
        const char* said;                             // part of the app's line about it
        std::optional<bool> toneKept;                 // (a seed's tone is the fuzzer's)
    };
    const auto text = [] (juce::String contents) {
        return [contents] (const juce::File& f) { ASSERT_TRUE (f.replaceWithText (contents)); };
    };
    const auto link = [] (const char* target) {
        return [target] (const juce::File& f) { ASSERT_TRUE (juce::File (target).createSymbolicLink (f, true)); };
    };
    std::vector<Case> cases;
    for (const auto& seed :
         juce::File (VARNEL_SETTINGS_SEEDS).findChildFiles (juce::File::findFiles, false, "*.settings"))
        cases.push_back ({ "seed " + seed.getFileName(),
                           [seed] (const juce::File& f) { ASSERT_TRUE (seed.copyFileTo (f)); }, "the settings file",
                           std::nullopt });
    cases.push_back ({ "a blob of size -5", text (toneOfSize ("-5")), "but not the stored tone", false });
    cases.push_back ({ "a blob of size 2^32-5", text (toneOfSize ("4294967291")), "but not the stored tone", false });
    cases.push_back (
        { "a blob of size 10^20", text (toneOfSize ("99999999999999999999")), "but not the stored tone", false });
    cases.push_back ({ "an instruction inside an escaped device setup",
                       text ("<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;DEVICESETUP deviceType=&quot;JACK&quot;"
                             "&gt;x&lt;?pi?&gt;y&lt;/DEVICESETUP&gt;\"/>"
                             + tone + "</PROPERTIES>"),
                       "but not the audio device", true });
    cases.push_back ({ "a link to /dev/zero", link ("/dev/zero"), "is not a regular file", false });
    cases.push_back ({ "a link to /dev/urandom", link ("/dev/urandom"), "is not a regular file", false });
    cases.push_back ({ "a pipe",
                       [] (const juce::File& f) { ASSERT_EQ (mkfifo (f.getFullPathName().toRawUTF8(), 0644), 0); },
                       "is not a regular file", false });
    cases.push_back ({ "a 60 MB attribute",
                       [&tone] (const juce::File& f) {
                           juce::FileOutputStream out (f);
                           out << "<PROPERTIES>" << tone << "<VALUE name=\"huge\" val=\"";
                           const std::string chunk (1 << 20, 'A');
                           for (int i = 0; i < 60; ++i)
                               out.write (chunk.data(), chunk.size());
                           out << "\"/></PROPERTIES>";
                       },
                       "what follows its first 1 MB", true });
    cases.push_back ({ "a file cut before its closing tag", text ("<PROPERTIES>" + tone + "\n  <VALUE name=\"jack"),
                       "its end (it stops before its closing tag)", true });

    const auto folder = settingsFile (home).getParentDirectory();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        folder.deleteRecursively();
        folder.createDirectory();
        c.make (settingsFile (home));
        const auto started = std::chrono::steady_clock::now();
        App app (home, server.name, { "--headless" }, { "DISPLAY=" });
        // Until it plays, or ends (the way a reading gone wrong stops it).
        std::optional<int> ended;
        const bool joined = waitFor ([&] {
                                int waited = 0;
                                if (app.pid > 0 && waitpid (app.pid, &waited, WNOHANG) == app.pid)
                                    ended = WIFEXITED (waited) ? WEXITSTATUS (waited) : 128 + WTERMSIG (waited);
                                return ended.has_value()
                                       || (app.said ("playing on JACK as 'Varnel Loamridge' without a window")
                                           && jack_port_by_name (io->player, "Varnel Loamridge:out_2") != nullptr);
                            })
                            && ! ended.has_value();
        const auto joinMs =
            std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
        if (ended.has_value())
            app.pid = -1; // reaped already
        const int status = ended.has_value() ? *ended : app.quit (SIGTERM);
        juce::String line;
        for (const auto& l : juce::StringArray::fromLines (app.errors.loadFileAsString()))
            if (l.contains ("settings file"))
                line = l;
        std::cout << c.name << ": " << (joined ? "joined JACK in " + std::to_string (joinMs) + " ms" : "never joined")
                  << ", exit " << status << "; " << line << "\n";
        EXPECT_TRUE (joined);
        EXPECT_EQ (status, 0);
        EXPECT_TRUE (app.said (c.said));
        const auto saved = savedParameters (home);
        EXPECT_NE (saved, nullptr) << "no tone saved";
        if (saved != nullptr && c.toneKept.has_value())
        {
            EXPECT_EQ (savedValue (*saved, params::drive.id), *c.toneKept ? 77.0f : params::drive.defaultValue);
        }
    }
}

// The input is live on JACK, where the user routes the guitar, and muted on
// any other device (a laptop's microphone beside its speakers) unless the
// user unmuted that very device: a JACK session's choice never carries over.
TEST_F (StandaloneOnJack, MutesTheInputOffJackUnlessUnmutedForThatDevice)
{
    giveNullAlsaDevice (home);
    JackServer server;
    ASSERT_GT (server.pid, 0);
    ASSERT_NE (joinPlayAndRecord (server.name)->player, nullptr); // the server takes clients
    // The input as the app left it, "1" for muted; and the height of its
    // window, which the framework's banner saying the input is muted adds to.
    const auto heightOf = [&] (Window window) {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (atoms, window, &attributes) != 0 ? attributes.height : 0;
    };
    int liveHeight = 0, mutedHeight = 0;
    const auto mutedAfterSession = [&] (const std::string& serverName, int* height = nullptr) {
        App app (home, serverName);
        const Window window = appWindow (app);
        EXPECT_NE (window, (Window) 0);
        if (height != nullptr)
            *height = heightOf (window);
        EXPECT_EQ (app.quit (SIGTERM), 0);
        return storedSetting (home, "shouldMuteInput");
    };
    EXPECT_EQ (mutedAfterSession (server.name, &liveHeight), "0") << "on JACK";
    EXPECT_EQ (mutedAfterSession ("no-such-server", &mutedHeight), "1") << "on ALSA after a JACK session";
    EXPECT_GT (mutedHeight, liveHeight) << "no banner said the input is muted";
    EXPECT_EQ (mutedAfterSession (server.name), "0") << "on JACK after an ALSA session";

    // What the app keeps once the user has unmuted ALSA's default device
    // under Options (and muted JACK, which does not count for ALSA).
    storeSetting (home, "inputLive",
                  "<INPUTS><DEVICE key=\"ALSA/default\" live=\"1\"/>"
                  "<DEVICE key=\"JACK/system\" live=\"0\"/></INPUTS>");
    EXPECT_EQ (mutedAfterSession ("no-such-server"), "0") << "on ALSA, unmuted there before";
    EXPECT_EQ (mutedAfterSession (server.name), "1") << "on JACK, muted there before";

    // With no device at all nothing can feed back: the notice that there is
    // none stands alone, without the banner.
    if (! juce::File ("/dev/snd").exists())
    {
        home.getChildFile (".asoundrc").deleteFile();
        App app (home, "no-such-server");
        const Window window = appWindow (app);
        ASSERT_NE (window, (Window) 0);
        EXPECT_TRUE (waitFor ([&] { return app.said ("No audio device was found"); }));
        EXPECT_TRUE (waitFor ([&] { return heightOf (window) == liveHeight; })) << "the muted banner showed";
        EXPECT_EQ (app.quit (SIGTERM), 0);
    }
}

// A second start hands over to the running app: it asks for that app's
// window to come to the front (what a window manager acts on) and quits.
TEST_F (StandaloneOnJack, SecondStartHandsOverToTheFirst)
{
    App first (home, "no-such-server");
    ASSERT_NE (appWindow (first), (Window) 0);
    XSelectInput (atoms, DefaultRootWindow (atoms), SubstructureNotifyMask);
    const Atom activate = XInternAtom (atoms, "_NET_ACTIVE_WINDOW", False);
    XSync (atoms, False); // listening before the second start asks for anything

    App second (home, "no-such-server");
    EXPECT_EQ (second.exitStatus(), 0);
    EXPECT_TRUE (second.said (("already running as process " + std::to_string (first.pid)).c_str()));
    EXPECT_TRUE (waitFor ([&] {
        while (XPending (atoms) > 0)
        {
            XEvent event {};
            XNextEvent (atoms, &event);
            // The app may have replaced its window meanwhile: any window of its own counts.
            if (event.type == ClientMessage && event.xclient.message_type == activate
                && ownerOf (atoms, event.xclient.window) == first.pid)
                return true;
        }
        return false;
    })) << "the running app was not brought to the front";
    EXPECT_EQ (first.quit (SIGTERM), 0);
}

// The command line: --help and --version answer and quit; without a display
// the app says what to do instead of playing unseen; --headless plays on
// JACK without a window, waiting for the server, with the stored tone or the
// one of a --state file (which leaves the stored one alone).
TEST_F (StandaloneOnJack, AnswersItsCommandLineAndPlaysHeadless)
{
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, int, const char*>> answers {
        { { "--help" }, {}, 0, "usage: varnel-loamridge" },
        { { "--version" }, {}, 0, "varnel-loamridge (Varnel Loamridge) " VARNEL_VERSION },
        { { "--no-such-option" }, {}, 2, "unknown option '--no-such-option'" },
        { { "--state", "x" }, {}, 2, "--state goes with --headless" },
        // Read within a bound, as the settings are: a device would never end.
        { { "--headless", "--state", "/dev/zero" },
          { "DISPLAY=" },
          2,
          "'/dev/zero' is not a saved state of this plug-in" },
        { {}, { "DISPLAY=" }, 2, "no display (is DISPLAY set?); --headless plays on JACK without a window" },
    };
    for (const auto& [args, env, status, text] : answers)
    {
        SCOPED_TRACE (text);
        App app (home, "no-such-server", args, env);
        EXPECT_EQ (app.exitStatus(), status);
        EXPECT_TRUE (app.said (text));
    }
    EXPECT_FALSE (settingsFile (home).exists()) << "an answer touched the settings";

    const auto input = testsignals::pluckedPhrase (rate, 24000);
    const std::map<juce::String, float> rig { { params::drive.id, 80.0f },
                                              { params::level.id, -6.0f },
                                              { params::roomOn.id, 1.0f } };
    const std::map<juce::String, float> other { { params::drive.id, 20.0f }, { params::body.id, 80.0f } };
    storeParameters (home, rig);
    const auto stateFile = home.getChildFile ("other.state");
    const auto otherState = stateWith (other);
    ASSERT_TRUE (stateFile.replaceWithData (otherState.getData(), otherState.getSize()));

    JackServer server;
    ASSERT_TRUE (server.stop());
    for (const auto& [args, tone] :
         { std::pair { std::vector<std::string> { "--headless" }, rig },
           std::pair { std::vector<std::string> { "--headless", "--state", stateFile.getFullPathName().toStdString() },
                       other } })
    {
        SCOPED_TRACE (args.back());
        App app (home, server.name, args, { "DISPLAY=" });
        ASSERT_TRUE (
            waitFor ([&] { return app.said ("no JACK server is running, neither jackd nor PipeWire's JACK"); }));
        ASSERT_GT (server.start(), 0);
        const auto io = joinPlayAndRecord (server.name);
        ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); })) << "the app never joined";
        EXPECT_TRUE (waitFor ([&] { return app.said ("playing on JACK as 'Varnel Loamridge' without a window"); }));
        EXPECT_TRUE (playsLikeTheProcessor (*io, input, tone));
        EXPECT_EQ (app.quit (SIGINT), 0);
        ASSERT_TRUE (server.stop());
        EXPECT_EQ (savedValue (*savedParameters (home), params::drive.id), 80.0f);
    }
}

// Open and left alone, the window repaints nothing and polls nothing: over
// the app's own wake-ups headless on the same server, outside its audio
// callback, it adds a few a second at most.
TEST_F (StandaloneOnJack, AtRestItsWindowAddsAFewWakeUpsASecondAtMost)
{
    JackServer server;
    const auto io = joinPlayAndRecord (server.name); // the server is up
    ASSERT_TRUE (io->player != nullptr);
    const int seconds = 6;
    std::map<bool, long> wakeUps, audioWakeUps;
    for (const bool headless : { true, false })
    {
        SCOPED_TRACE (headless ? "headless" : "with its window");
        App app (home, server.name, headless ? std::vector<std::string> { "--headless" } : std::vector<std::string> {},
                 headless ? std::vector<std::string> { "DISPLAY=" } : std::vector<std::string> {});
        ASSERT_TRUE (waitFor ([&] { return app.said ("playing on JACK as 'Varnel Loamridge'"); }));
        if (! headless)
        {
            ASSERT_EQ (faceRules (appWindow (app)).size(), 2u);
        }
        // At rest: the parameter tree's timer backs off to once in two
        // seconds within about three of the last change, which was the start.
        std::this_thread::sleep_for (std::chrono::seconds (4));
        const auto before = wakeUpsByThread (app.pid);
        std::this_thread::sleep_for (std::chrono::seconds (seconds));
        // The audio callback's thread, by far the busiest, is left out: it
        // wakes with the server's cycles, and how those fall on a loaded
        // machine says nothing about the window.
        std::map<std::string, long> woken;
        for (const auto& [thread, count] : wakeUpsByThread (app.pid))
            woken[thread] = count - (before.count (thread) != 0 ? before.at (thread) : 0);
        const auto audio = std::max_element (woken.begin(), woken.end(),
                                             [] (const auto& a, const auto& b) { return a.second < b.second; });
        ASSERT_NE (audio, woken.end());
        audioWakeUps[headless] = audio->second;
        woken.erase (audio);
        wakeUps[headless] = 0;
        for (const auto& [thread, count] : woken)
            wakeUps[headless] += count;
        EXPECT_EQ (app.quit (SIGTERM), 0);
    }
    std::cout << "wake-ups over " << seconds << " s, outside the audio thread: headless " << wakeUps[true]
              << ", with the window " << wakeUps[false] << " (the audio thread: " << audioWakeUps[true] << " and "
              << audioWakeUps[false] << ")\n";
    // The busiest thread was the audio callback's if it woke for most of the server's cycles.
    ASSERT_GT (audioWakeUps[true], seconds * 48000 / period / 2);
    EXPECT_LE (wakeUps[false] - wakeUps[true], 8 * seconds);
}

// On a 200 % desktop (GDK_SCALE, or Xft.dpi as desktops publish it to X) the
// window opens at twice its size with the face drawn at that density: each
// one-pixel rule of the face is two rows of its own colour, not a blur. It
// learns the scale without starting a process (the framework's way was to
// run gsettings and dconf).
TEST_F (StandaloneOnJack, OpensAtTheDesktopsScale)
{
    // On JACK no banner covers the face.
    JackServer server;
    const auto io = joinPlayAndRecord (server.name);
    ASSERT_TRUE (io->player != nullptr);
    const Window root = DefaultRootWindow (atoms);
    struct Case
    {
        const char* setting;
        std::vector<std::string> env;
        std::string resources;
        int scale;
    };
    std::optional<juce::Rectangle<int>> atOneX;
    for (const auto& [setting, env, resources, scale] :
         { Case { "none", {}, {}, 1 }, Case { "GDK_SCALE=2", { "GDK_SCALE=2" }, {}, 2 },
           Case { "Xft.dpi: 192", {}, "Xft.dpi:\t192\n", 2 } })
    {
        SCOPED_TRACE (setting);
        if (resources.empty())
            XDeleteProperty (atoms, root, XA_RESOURCE_MANAGER);
        else
            XChangeProperty (atoms, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (resources.data()), (int) resources.size());
        XSync (atoms, False);

        auto watched = env;
        watched.push_back ("LD_PRELOAD=" VARNEL_SPAWN_WATCH);
        App app (home, server.name, {}, watched);
        ASSERT_TRUE (waitFor ([&] { return app.said ("playing on JACK as 'Varnel Loamridge'"); }));
        const Window window = appWindow (app);
        ASSERT_NE (window, (Window) 0);
        XWindowAttributes attributes {};
        ASSERT_NE (XGetWindowAttributes (atoms, window, &attributes), 0);
        const juce::Rectangle<int> size (attributes.width, attributes.height);
        if (scale == 1)
        {
            atOneX = size;
        }
        else if (atOneX.has_value())
        {
            EXPECT_EQ (size, *atOneX * scale);
        }

        const auto runs = faceRules (window);
        ASSERT_EQ (runs.size(), 2u) << "the face's rules never appeared whole";
        for (const int run : runs)
            EXPECT_EQ (run, scale);
        EXPECT_EQ (app.quit (SIGTERM), 0);
        EXPECT_FALSE (app.said ("spawn: "));
    }
    XDeleteProperty (atoms, root, XA_RESOURCE_MANAGER);
    XSync (atoms, False);
}

// Under a window manager the framework's window was mapped while it was
// still being built, at 1 x 1 and on its way to the panel's size; openbox
// then sized it as it had been, and the panel followed it down to a
// two-pixel sliver for good. Each start is full size once it has painted,
// with the banner that says the input is muted and without, at 1x and 2x.
TEST_F (StandaloneOnJack, OpensFullSizeUnderAWindowManager)
{
    const WindowManager openbox (atoms);
    ASSERT_TRUE (openbox.running) << "openbox did not take the screen";
    const Atom wmState = XInternAtom (atoms, "WM_STATE", False);
    const auto managed = [&] (Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool has = XGetWindowProperty (atoms, window, wmState, 0, 2, False, AnyPropertyType, &type, &format,
                                             &count, &after, &data)
                             == Success
                         && type != 0;
        if (data != nullptr)
            XFree (data);
        return has;
    };
    // On ALSA the banner shows (the input starts muted), on JACK none does;
    // on both nothing lacks, so no notice covers the panel.
    giveNullAlsaDevice (home);
    JackServer server;
    ASSERT_NE (joinPlayAndRecord (server.name)->player, nullptr);
    for (int start = 0; start < 10; ++start)
    {
        const bool banner = start % 2 == 0;
        const int scale = start % 4 < 2 ? 1 : 2;
        SCOPED_TRACE ("start " + std::to_string (start) + (banner ? ", banner" : ", no banner") + ", scale "
                      + std::to_string (scale));
        settingsFile (home).deleteFile();
        App app (home, banner ? "no-such-server" : server.name, {},
                 scale == 2 ? std::vector<std::string> { "GDK_SCALE=2" } : std::vector<std::string> {});
        Window window = 0;
        ASSERT_TRUE (waitFor ([&] {
            window = findWindow (atoms, DefaultRootWindow (atoms), appClient, app.pid);
            XWindowAttributes attributes {};
            return window != 0 && managed (window) && XGetWindowAttributes (atoms, window, &attributes) != 0
                   && attributes.map_state == IsViewable;
        })) << "the window manager never showed the window";
        const auto runs = faceRules (window);
        XWindowAttributes attributes {};
        ASSERT_NE (XGetWindowAttributes (atoms, window, &attributes), 0);
        std::cout << "start " << start << ": " << attributes.width << " x " << attributes.height << "\n";
        EXPECT_EQ (runs, std::vector<int> (2, scale)) << "the panel never painted whole";
        // The panel in a one-pixel frame under the framework's title bar
        // (26 pixels); the banner adds 30.
        EXPECT_EQ (attributes.width, 682 * scale);
        EXPECT_EQ (attributes.height, (editorHeight + 28 + (banner ? 30 : 0)) * scale);
        EXPECT_EQ (app.quit (SIGTERM), 0);
    }
}

// Logging out, a closed terminal or Ctrl-C with Options' audio settings
// open: the dialog goes before the device manager it shows, and the app
// quits cleanly (it crashed as the framework deleted the dialog last).
TEST_F (StandaloneOnJack, QuitsCleanlyOnSignalsWithTheSettingsDialogOpen)
{
    const WindowManager openbox (atoms);
    ASSERT_TRUE (openbox.running);
    // (No null ALSA device here: under valgrind its thread, never held back
    // by a sound card's clock, would starve the app's.)
    for (int signal : { SIGTERM, SIGINT, SIGHUP })
    {
        SCOPED_TRACE (sigabbrev_np (signal));
        // Whether anything is used after it is freed depends on what the
        // allocator did with it meanwhile: valgrind says so every time (the
        // framework's text shaping reads uninitialised values it never uses).
        // The sanitizer build's app says so itself, and valgrind cannot run it.
#ifdef VARNEL_SANITIZED
        const std::vector<std::string> checker;
#else
        const std::vector<std::string> checker { "/usr/bin/valgrind", "--quiet", "--undef-value-errors=no",
                                                 "--error-exitcode=99" };
#endif
        App app (home, "no-such-server", {}, {}, checker);
        ASSERT_NE (appWindow (app), (Window) 0);
        ASSERT_TRUE (openSettingsDialog (app));
        EXPECT_EQ (app.quit (signal), 0);
    }
}

// A start never keeps a choice of nothing, nor a stand-in, as the user's
// device: a first start with no JACK server (and no sound card, or ALSA's
// default) leaves the next start free to join the server; a kept device that
// is not there is stood in for by JACK, or else ALSA's default, and stays
// the choice. (A choice made under Options is kept: see
// JackChosenUnderOptionsIsJoinedOnItsSystemPortsAndKept.)
TEST_F (StandaloneOnJack, KeepsOnlyTheDeviceTheUserChose)
{
    const WindowManager openbox (atoms);
    ASSERT_TRUE (openbox.running);
    JackServer server;
    ASSERT_NE (joinPlayAndRecord (server.name)->player, nullptr);
    const auto storedSetup = [&] {
        return storedDevice (home, "deviceType") + " " + storedDevice (home, "audioInputDeviceName") + " "
               + storedDevice (home, "audioOutputDeviceName");
    };
    const juce::String missingAlsa = "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"no such card\" "
                                     "audioInputDeviceName=\"no such card\"/>";
    struct Case
    {
        const char* what;
        juce::String stored; // before the first start; empty for none
        bool alsaDefault, firstOnJack;
        const char* firstSays;
        juce::String keptAfterFirst;
    };
    const bool noSoundCard = ! juce::File ("/dev/snd").exists();
    std::vector<Case> cases {
        { "a first start on ALSA's default", {}, true, false, "", "  " },
        { "an empty ALSA choice of an earlier version",
          "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"\" audioInputDeviceName=\"\"/>", true, false, "",
          "  " },
        { "a chosen ALSA device that is not there, with no server", missingAlsa, true, false,
          "did not open; playing on ALSA for now", "ALSA no such card no such card" },
        { "a chosen ALSA device that is not there, with a server", missingAlsa, true, true,
          "did not open; playing on JACK for now", "ALSA no such card no such card" },
    };
    if (noSoundCard)
        cases.push_back (
            { "a first start with no device at all", {}, false, false, "No audio device was found", "  " });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        home.deleteRecursively();
        home.createDirectory();
        if (c.alsaDefault)
            giveNullAlsaDevice (home);
        if (c.stored.isNotEmpty())
            storeSetting (home, "audioSetup", c.stored);
        {
            App first (home, c.firstOnJack ? server.name : "no-such-server");
            ASSERT_NE (appWindow (first), (Window) 0);
            if (*c.firstSays != 0)
            {
                EXPECT_TRUE (waitFor ([&] { return first.said (c.firstSays); }));
            }
            EXPECT_EQ (first.quit (SIGTERM), 0);
            EXPECT_EQ (first.said ("playing on JACK as 'Varnel Loamridge'"), c.firstOnJack);
        }
        EXPECT_EQ (storedSetup(), c.keptAfterFirst);
        // The next start, with the server running: on JACK unless a chosen
        // device (here, one that is not there) comes first.
        App next (home, server.name);
        ASSERT_NE (appWindow (next), (Window) 0);
        EXPECT_TRUE (waitFor ([&] { return next.said ("playing on JACK as 'Varnel Loamridge'"); }))
            << "the next start did not join JACK";
        EXPECT_FALSE (next.said ("No audio device"));
        EXPECT_EQ (next.quit (SIGTERM), 0);
        EXPECT_EQ (storedSetup(), c.keptAfterFirst);
    }
}

// A JACK server that stops under the app: the window says so, and once the
// server is back the app joins it again with its ports patched as they were,
// including to programs that come back after it, and the notice goes.
TEST_F (StandaloneOnJack, RejoinsJackWhenItsServerComesBack)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    auto io = joinPlayAndRecord (server.name);
    App app (home, server.name);
    ASSERT_NE (appWindow (app), (Window) 0);
    ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); })) << "the app never appeared on JACK";

    // The guitarist's patch: the player and recorder wired in, the second
    // system input unplugged.
    ASSERT_EQ (jack_disconnect (io->player, "system:capture_2", "Varnel Loamridge:in_2"), 0);
    const Links patch {
        { "system:capture_1", "Varnel Loamridge:in_1" },     { "varnel-player:out_1", "Varnel Loamridge:in_1" },
        { "varnel-player:out_2", "Varnel Loamridge:in_2" },  { "Varnel Loamridge:out_1", "system:playback_1" },
        { "Varnel Loamridge:out_2", "system:playback_2" },   { "Varnel Loamridge:out_1", "varnel-recorder:in_1" },
        { "Varnel Loamridge:out_2", "varnel-recorder:in_2" }
    };
    ASSERT_EQ (linksOf (io->player, appClient), patch);
    ASSERT_TRUE (waitFor ([&] { return storedLinks (home) == patch; })) << "the app never took in the patch";

    ASSERT_TRUE (server.stop());
    io.reset();
    const auto notice = [&] { return findWindow (atoms, DefaultRootWindow (atoms), "JACK server stopped", app.pid); };
    EXPECT_TRUE (waitFor ([&] { return notice() != 0; })) << "nothing said the server stopped";

    ASSERT_GT (server.start(), 0);
    const auto restarted = std::chrono::steady_clock::now();
    // Only the system ports are back at first: the app has them as they were.
    jack_client_t* observer = nullptr;
    ASSERT_TRUE (waitFor ([&] {
        return (observer = jack_client_open ("varnel-observer", (jack_options_t) (JackNoStartServer | JackServerName),
                                             nullptr, server.name.c_str()))
               != nullptr;
    }));
    const Links systemPart { { "system:capture_1", "Varnel Loamridge:in_1" },
                             { "Varnel Loamridge:out_1", "system:playback_1" },
                             { "Varnel Loamridge:out_2", "system:playback_2" } };
    ASSERT_TRUE (waitFor ([&] { return linksOf (observer, appClient) == systemPart; }))
        << "the app did not rejoin with its system ports as they were";
    std::cout
        << "back on JACK "
        << std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - restarted).count()
        << " ms after the server started again\n";
    EXPECT_TRUE (waitFor ([&] { return notice() == 0; })) << "the notice stayed";

    io = joinPlayAndRecord (server.name);
    EXPECT_TRUE (waitFor ([&] { return linksOf (observer, appClient) == patch; }))
        << "the programs that came back later were not wired in again";
    jack_client_close (observer);
    ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); }));
    EXPECT_TRUE (playsLikeTheProcessor (*io, testsignals::pluckedPhrase (rate, 24000), {}));
    EXPECT_EQ (app.quit (SIGTERM), 0);
}

// On JACK a setup that names no device (an earlier version's settings, or
// JACK chosen under Options before its server ran) plays through the
// server's system ports, and the device the app settles on is on the disk
// about a second later, while it runs.
TEST_F (StandaloneOnJack, AJackSetupWithoutNamesPlaysThroughTheSystemPorts)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    const auto observer = joinPlayAndRecord (server.name);
    ASSERT_NE (observer->player, nullptr);
    storeSetting (home, "audioSetup",
                  "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"\" audioInputDeviceName=\"\"/>");
    App app (home, server.name);
    ASSERT_NE (appWindow (app), (Window) 0);
    EXPECT_TRUE (waitFor ([&] { return linksOf (observer->player, appClient) == systemPorts; }))
        << "the app is not on the system ports";
    EXPECT_TRUE (waitFor ([&] {
        return storedDevice (home, "audioInputDeviceName") == "system"
               && storedDevice (home, "audioOutputDeviceName") == "system";
    })) << "the device never reached the disk";
    EXPECT_TRUE (app.said ("playing on JACK as 'Varnel Loamridge'"));
    EXPECT_FALSE (app.said ("No audio device"));
    EXPECT_EQ (app.quit (SIGTERM), 0);
}

// The way a user reaches JACK from ALSA: JACK chosen under Options while no
// server runs (the window says it waits), then the server started: the app
// joins it on its system ports, and the choice is on the disk while it runs,
// so a kill right after keeps it for the next start.
TEST_F (StandaloneOnJack, JackChosenUnderOptionsIsJoinedOnItsSystemPortsAndKept)
{
    giveNullAlsaDevice (home);
    JackServer server;
    // Stopped once it is up: one stopped while it starts may leave its name taken.
    ASSERT_NE (joinPlayAndRecord (server.name)->player, nullptr);
    ASSERT_TRUE (server.stop());
    App app (home, server.name);
    const Window window = appWindow (app);
    ASSERT_NE (window, (Window) 0);
    const auto appWindowNamed = [&] (const char* title) { return windowNamed (app, title); };
    const auto named = [&] (const char* title) { return [&, title] { return appWindowNamed (title) != 0; }; };
    ASSERT_TRUE (openSettingsDialog (app));
    // The device type, and JACK, its second.
    ASSERT_TRUE (clickUntil (app, "Audio/MIDI Settings", 330, 62, named ("menu"))) << "no device types";
    ASSERT_TRUE (clickUntil (app, "menu", 150, 35, named ("No JACK server")))
        << "JACK was not chosen, or nothing said no server runs";

    ASSERT_GT (server.start(), 0);
    auto io = joinPlayAndRecord (server.name);
    ASSERT_TRUE (io->player != nullptr && io->recorder != nullptr);
    EXPECT_TRUE (waitFor ([&] { return linksOf (io->player, appClient) == systemPorts; }))
        << "the app did not join on the system ports";
    const auto joined = std::chrono::steady_clock::now();
    const auto storedSetup = [&] {
        return storedDevice (home, "deviceType") + " " + storedDevice (home, "audioInputDeviceName") + " "
               + storedDevice (home, "audioOutputDeviceName");
    };
    ASSERT_TRUE (waitFor ([&] { return storedSetup() == "JACK system system"; }))
        << "the choice never reached the disk";
    std::cout
        << "the choice was on the disk "
        << std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - joined).count()
        << " ms after the app joined\n";
    EXPECT_TRUE (waitFor ([&] { return appWindowNamed ("No JACK server") == 0; })) << "the notice stayed";
    // A synchronous server would wait many seconds for a killed client.
    ASSERT_TRUE (server.stop());
    io.reset(); // libjack frees the dropped clients at the next open
    EXPECT_EQ (app.quit (SIGKILL), 128 + SIGKILL);

    ASSERT_GT (server.start(), 0);
    const auto again = joinPlayAndRecord (server.name);
    ASSERT_TRUE (again->player != nullptr && again->recorder != nullptr);
    App next (home, server.name);
    ASSERT_NE (appWindow (next), (Window) 0);
    ASSERT_TRUE (waitFor ([&] { return again->connectTo (appClient); })) << "the next start is not on JACK";
    EXPECT_TRUE (playsLikeTheProcessor (*again, testsignals::pluckedPhrase (rate, 24000), {}));
    EXPECT_EQ (next.quit (SIGTERM), 0);
}

// A JACK setup with one side left out: one notice says which, and what to pick.
TEST_F (StandaloneOnJack, SaysWhichSideOfTheDeviceIsMissing)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    ASSERT_NE (joinPlayAndRecord (server.name)->player, nullptr);
    for (const auto& [input, output, noticeTitle] :
         { std::tuple { "", "system", "No input" }, std::tuple { "system", "", "No output" } })
    {
        const char* const title = noticeTitle; // a lambda cannot capture a structured binding
        SCOPED_TRACE (title);
        storeSetting (home, "audioSetup",
                      juce::String ("<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"") + output
                          + "\" audioInputDeviceName=\"" + input + "\"/>");
        App app (home, server.name);
        ASSERT_NE (appWindow (app), (Window) 0);
        EXPECT_TRUE (waitFor ([&] { return findWindow (atoms, DefaultRootWindow (atoms), title, app.pid) != 0; }))
            << "no notice";
        EXPECT_FALSE (app.said ("No audio device"));
        EXPECT_EQ (app.quit (SIGTERM), 0);
    }
}

// A second instance (another user's settings) gets a name of its own from
// JACK, and says that name, so that a script wires the right one.
TEST_F (StandaloneOnJack, ASecondHeadlessInstanceSaysTheNameJackGaveIt)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    const auto io = joinPlayAndRecord (server.name);
    ASSERT_TRUE (io->player != nullptr && io->recorder != nullptr);
    juce::TemporaryFile otherHome;
    ASSERT_TRUE (otherHome.getFile().createDirectory());
    App first (home, server.name, { "--headless" }, { "DISPLAY=" });
    ASSERT_TRUE (waitFor ([&] { return first.said ("playing on JACK as 'Varnel Loamridge' without a window"); }));
    App second (otherHome.getFile(), server.name, { "--headless" }, { "DISPLAY=" });
    ASSERT_TRUE (waitFor ([&] { return second.said ("playing on JACK as 'Varnel Loamridge-01' without a window"); }));
    ASSERT_TRUE (waitFor ([&] { return io->connectTo ("Varnel Loamridge-01"); }));
    EXPECT_TRUE (playsLikeTheProcessor (*io, testsignals::pluckedPhrase (rate, 24000), {}));
    EXPECT_EQ (second.quit (SIGTERM), 0);
    EXPECT_EQ (first.quit (SIGTERM), 0);
    otherHome.getFile().deleteRecursively();
}

// On PipeWire's JACK, as a Debian 12 or Ubuntu desktop runs it (`pw-jack
// varnel-loamridge`), on a daemon of the test's own without a sound card.
// Run under pw-jack (see tests/CMakeLists.txt), like the app it starts.
using OnPipeWire = Fixture;

TEST_F (OnPipeWire, PlaysHeadlessAndInItsWindowAndQuitsOnSigterm)
{
    PipeWireServer pipewire;
    const auto io = joinPlayAndRecord ("default");
    ASSERT_TRUE (io->player != nullptr && io->recorder != nullptr) << "PipeWire's JACK took no client";
    const auto input = testsignals::pluckedPhrase (rate, 24000);
    const auto expected = processorOutput (input, {});
    struct Case
    {
        const char* what;
        bool headless;
        std::vector<std::string> env;
    };
    // The plain start is the desktop menu's, without pw-jack's library path:
    // jackd2's libjack (installed beside PipeWire's, as setup-deps does and
    // as many packages do on a desktop) finds no server, PipeWire's does.
    for (const auto& [what, headless, env] :
         { Case { "headless", true, { "DISPLAY=" } }, Case { "windowed", false, {} },
           Case { "plain start, windowed", false, { "LD_LIBRARY_PATH" } } })
    {
        SCOPED_TRACE (what);
        // Taken in real time (see PlayAndRecord::run): a take with a late
        // cycle says nothing of the app, and is made again with a new start.
        std::vector<std::vector<float>> recorded;
        for (int attempt = 0; attempt < 5 && recorded.empty(); ++attempt)
        {
            const auto started = std::chrono::steady_clock::now();
            App app (home, "default",
                     headless ? std::vector<std::string> { "--headless" } : std::vector<std::string> {}, env);
            ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); })) << "the app's four ports never appeared";
            std::cout << what << ": ports "
                      << std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now()
                                                                                - started)
                             .count()
                      << " ms after the start\n";
            if (! headless)
            {
                EXPECT_NE (appWindow (app), (Window) 0);
            }
            EXPECT_TRUE (waitFor ([&] { return app.said ("playing on JACK as 'Varnel Loamridge'"); }));
            recorded = io->run (input, input.size() + 16 * period, 0, false);
            if (io->xruns > 0)
                recorded.clear();
            EXPECT_EQ (app.quit (SIGTERM), 0);
            EXPECT_FALSE (app.said ("killing thread by force"));
        }
        EXPECT_TRUE (holdsExactlyOnce (recorded, expected));
    }
}
