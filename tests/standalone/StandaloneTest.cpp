// The standalone app as a guitarist runs it: on a JACK server (its dummy
// backend, so no sound card is needed) under a virtual X server. A JACK
// client here plays a known signal into the app and records what comes out,
// which must be the processor's own output for that signal.
#include "support/PluginHelpers.h"
#include "support/Signals.h"
#include "tests/helpers/FrameworkAssertions.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include "support/BareXServer.h" // last: Xlib defines None, Bool and friends as macros
#include <X11/Xatom.h>

extern char** environ;

namespace
{
constexpr auto appClient = "Varnel Loamridge";
constexpr double rate = 48000.0;
constexpr int period = 1024;
constexpr int editorHeight = 362; // the panel's fixed size; the window adds its title bar

// Runs a program with extra environment variables. It is ended with the
// test process, however that ends, so that it never holds the test runner's
// output open.
pid_t spawn (const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
             const char* stderrFile = nullptr)
{
    std::vector<std::string> env (extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back (*e); // the first of a name wins, so ours come first
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    for (auto& e : env)
        envp.push_back (const_cast<char*> (e.c_str()));
    argv.push_back (nullptr);
    envp.push_back (nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit (127);
        if (stderrFile != nullptr)
        {
            const int fd = open (stderrFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2 (fd, 2);
        }
        execve (argv[0], argv.data(), envp.data());
        _exit (127);
    }
    return pid;
}

// The exit status, or -1 if the process is still running after `ms`.
int waitForExit (pid_t pid, int ms)
{
    for (int waited = 0; waited <= ms; waited += 20)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        juce::Thread::sleep (20);
    }
    return -1;
}

// Every wait below ends on the event it waits for; the bounds are only there
// so that a broken app fails the test instead of hanging it, and are far
// beyond what a loaded machine under a sanitizer needs.
constexpr int patience = 120000;

template <typename Condition>
bool waitFor (Condition&& condition, int ms = patience)
{
    for (int waited = 0; waited <= ms; waited += 50)
    {
        if (condition())
            return true;
        juce::Thread::sleep (50);
    }
    return false;
}

// A private JACK server on the dummy backend, gone with the test. In sync
// mode (-S) each cycle waits for every client, and the long client timeout
// (-t, ms) keeps a slow cycle of a busy machine from dropping the app. Takes
// are recorded in freewheel mode, where no cycle has a deadline at all.
struct JackServer
{
    std::string name = "varnel-test-" + std::to_string (getpid());
    pid_t pid = spawn ({ "/usr/bin/jackd", "-n", name, "--no-realtime", "-S", "-t", "10000", "-d", "dummy", "-r",
                         "48000", "-p", std::to_string (period), "-C", "2", "-P", "2" },
                       {});

    ~JackServer()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            if (waitForExit (pid, 5000) < 0)
                kill (pid, SIGKILL), waitpid (pid, nullptr, 0);
        }
    }
};

// Plays `signal` into the app's inputs and records its outputs, in the JACK
// process callback: two clients, so that the graph runs player, app,
// recorder in one cycle without a feedback loop. A take runs with the server
// freewheeling: cycles follow each other as fast as every client finishes
// its part, so a busy machine makes the take slower, never different.
struct PlayAndRecord
{
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* outs[2] {};
    jack_port_t* ins[2] {};
    std::vector<float> signal;
    std::vector<float> recorded[2];
    std::atomic<size_t> played { 0 }, recordedFrames { 0 };
    std::atomic<bool> playing { false }, recording { false }, freewheeling { false };
    std::atomic<int> xruns { 0 };

    explicit PlayAndRecord (const std::string& server)
    {
        const auto options = (jack_options_t) (JackNoStartServer | JackServerName);
        player = jack_client_open ("varnel-player", options, nullptr, server.c_str());
        recorder = jack_client_open ("varnel-recorder", options, nullptr, server.c_str());
        if (player == nullptr || recorder == nullptr)
            return;
        for (int ch = 0; ch < 2; ++ch)
        {
            outs[ch] = jack_port_register (player, ("out_" + std::to_string (ch + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsOutput, 0);
            ins[ch] = jack_port_register (recorder, ("in_" + std::to_string (ch + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsInput, 0);
        }
        jack_set_process_callback (player, [] (jack_nframes_t n, void* self) { return static_cast<PlayAndRecord*> (self)->play (n); }, this);
        jack_set_process_callback (recorder, [] (jack_nframes_t n, void* self) { return static_cast<PlayAndRecord*> (self)->record (n); }, this);
        jack_set_freewheel_callback (player, [] (int on, void* self) { static_cast<PlayAndRecord*> (self)->freewheeling = on != 0; }, this);
        jack_set_xrun_callback (recorder, [] (void* self) { ++static_cast<PlayAndRecord*> (self)->xruns; return 0; }, this);
        jack_activate (player);
        jack_activate (recorder);
    }

    ~PlayAndRecord()
    {
        for (auto* client : { player, recorder })
            if (client != nullptr)
                jack_client_close (client);
    }

    bool connectTo (const std::string& app)
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto n = std::to_string (ch + 1);
            const auto appIn = app + ":in_" + n, appOut = app + ":out_" + n;
            if (! jack_port_connected_to (outs[ch], appIn.c_str())
                && jack_connect (player, jack_port_name (outs[ch]), appIn.c_str()) != 0)
                return false;
            if (! jack_port_connected_to (ins[ch], appOut.c_str())
                && jack_connect (recorder, appOut.c_str(), jack_port_name (ins[ch])) != 0)
                return false;
        }
        // The server takes up a new connection within a cycle or two of
        // agreeing to it; a signal played before that would be lost.
        const auto agreed = jack_frame_time (player);
        return waitFor ([&] { return jack_frame_time (player) - agreed > 4 * (jack_nframes_t) period; });
    }

    // Records from now on and plays `input` once, then silence. Empty if the
    // take could not be made.
    std::vector<std::vector<float>> run (const std::vector<float>& input, size_t framesToRecord)
    {
        signal = input;
        for (auto& r : recorded)
            r.assign (framesToRecord, 0.0f);
        recordedFrames = 0;
        played = 0;
        xruns = 0;
        if (jack_set_freewheel (player, 1) != 0 || ! waitFor ([&] { return freewheeling.load(); }))
            return {};
        recording = true;
        playing = true;
        const bool complete = waitFor ([&] { return recordedFrames.load() >= framesToRecord; });
        recording = playing = false;
        jack_set_freewheel (player, 0);
        waitFor ([&] { return ! freewheeling.load(); });
        if (xruns > 0)
            std::cout << "(the server reported " << xruns << " xruns around the take)\n";
        if (! complete)
            return {};
        return { recorded[0], recorded[1] };
    }

    int play (jack_nframes_t n)
    {
        for (auto* port : outs)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (port, n));
            const size_t start = played.load();
            for (jack_nframes_t i = 0; i < n; ++i)
                out[i] = playing && start + i < signal.size() ? signal[start + i] : 0.0f;
        }
        if (playing)
            played += n;
        return 0;
    }

    int record (jack_nframes_t n)
    {
        if (! recording)
            return 0;
        const size_t start = recordedFrames.load();
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (ins[ch], n));
            for (jack_nframes_t i = 0; i < n && start + i < recorded[ch].size(); ++i)
                recorded[ch][start + i] = in[i];
        }
        recordedFrames += n;
        return 0;
    }
};

struct App
{
    App (const juce::File& home, const std::string& server)
        : errors (home.getChildFile ("app-stderr.txt")),
          pid (spawn ({ VARNEL_STANDALONE },
                      { "HOME=" + home.getFullPathName().toStdString(), "JACK_DEFAULT_SERVER=" + server,
                        "JACK_NO_START_SERVER=1",
                        // The framework unloads the X libraries it opened as the app quits, before a
                        // sanitizer build's leak check runs; kept loaded, what they hold stays
                        // attributable to them (and is suppressed as in the editor tests).
                        "LD_PRELOAD=libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrandr.so.2" },
                      errors.getFullPathName().toRawUTF8()))
    {
    }

    // The app's own output is passed on, framework assertions included,
    // except the ones we know come from outside our code.
    ~App()
    {
        if (pid > 0 && waitForExit (pid, 0) < 0)
            kill (pid, SIGKILL), waitpid (pid, nullptr, 0);
        for (const auto& line : juce::StringArray::fromLines (errors.loadFileAsString()))
            std::cerr << (isKnownFrameworkAssertion (line.trim()) ? "(excused) " : "") << line << "\n";
        errors.deleteFile();
    }

    const juce::File errors;
    pid_t pid;

    int quit (int signal)
    {
        kill (pid, signal);
        const int status = waitForExit (pid, patience);
        pid = -1;
        return status;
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
                               &data) != Success
        || data == nullptr)
        return 0;
    const pid_t pid = count == 1 && format == 32 ? (pid_t) *reinterpret_cast<unsigned long*> (data) : 0;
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

juce::File settingsFile (const juce::File& home)
{
    return home.getChildFile (".config/Varnel Loamridge.settings");
}

std::unique_ptr<juce::XmlElement> savedParameters (const juce::File& home)
{
    const auto settings = juce::parseXML (settingsFile (home));
    if (settings == nullptr)
        return nullptr;
    for (auto* value : settings->getChildIterator())
        if (value->getStringAttribute ("name") == "filterState")
        {
            juce::MemoryBlock blob;
            blob.fromBase64Encoding (value->getStringAttribute ("val"));
            return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
        }
    return nullptr;
}

float savedValue (const juce::XmlElement& state, const char* id)
{
    for (auto* param : state.getChildIterator())
        if (param->getStringAttribute ("id") == id)
            return (float) param->getDoubleAttribute ("value");
    return std::numeric_limits<float>::quiet_NaN();
}

// Replaces the stored parameters in the settings file, keeping the rest.
void storeParameters (const juce::File& home, const std::map<juce::String, float>& values)
{
    auto processor = pluginhelpers::createProcessor();
    for (const auto& [id, value] : values)
        pluginhelpers::setParameter (*processor, id, value);
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    auto settings = juce::parseXML (settingsFile (home));
    ASSERT_NE (settings, nullptr);
    for (auto* value : settings->getChildIterator())
        if (value->getStringAttribute ("name") == "filterState")
            value->setAttribute ("val", blob.toBase64Encoding());
    ASSERT_TRUE (settingsFile (home).replaceWithText (settings->toString()));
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

// The recording holds the processor's output, starting wherever the signal
// landed in the JACK cycle; true if it does, sample for sample.
::testing::AssertionResult holdsExactlyOnce (const std::vector<std::vector<float>>& recorded,
                                             const std::vector<std::vector<float>>& expected)
{
    const size_t length = expected[0].size();
    if (recorded.size() != 2 || recorded[0].size() < length)
        return ::testing::AssertionFailure() << "no complete recording";
    const std::equal_to<float> bitExact; // the same samples, not close ones
    size_t closest = 0, longestMatch = 0;
    for (size_t offset = 0; offset + length <= recorded[0].size(); ++offset)
    {
        size_t matching = 0;
        while (matching < length && bitExact (recorded[0][offset + matching], expected[0][matching])
               && bitExact (recorded[1][offset + matching], expected[1][matching]))
            ++matching;
        if (matching == length)
            return ::testing::AssertionSuccess();
        if (matching > longestMatch)
            longestMatch = matching, closest = offset;
    }
    return ::testing::AssertionFailure() << "no alignment matches; the best (offset " << closest << ") agrees for "
                                         << longestMatch << " of " << length << " samples";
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
};
} // namespace

using StandaloneOnJack = Fixture;

TEST_F (StandaloneOnJack, JoinsJackSoundsLikeTheProcessorAndRemembersItsSettings)
{
    JackServer server;
    ASSERT_GT (server.pid, 0);
    PlayAndRecord* io = nullptr;
    std::unique_ptr<PlayAndRecord> holder;
    ASSERT_TRUE (waitFor ([&] {
        holder = std::make_unique<PlayAndRecord> (server.name);
        return holder->player != nullptr && holder->recorder != nullptr;
    }));
    io = holder.get();

    const auto input = testsignals::pluckedPhrase (rate, 24000);
    const std::map<juce::String, float> rig { { "drive", 80.0f }, { "level", -6.0f }, { "roomOn", 1.0f } };

    // First start: no settings yet, so it joins the running JACK server with
    // its input live, at the default settings.
    {
        App app (home, server.name);
        ASSERT_NE (appWindow (app), (Window) 0);
        ASSERT_TRUE (waitFor ([&] { return io->connectTo (appClient); })) << "the app never appeared on JACK";
        EXPECT_TRUE (playsLikeTheProcessor (*io, input, {}));
        EXPECT_EQ (app.quit (SIGTERM), 0);
    }
    const auto settings = juce::parseXML (settingsFile (home));
    ASSERT_NE (settings, nullptr) << "SIGTERM left no settings";
    ASSERT_NE (savedParameters (home), nullptr);
    EXPECT_EQ (savedValue (*savedParameters (home), "drive"), 35.0f);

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
    EXPECT_EQ (savedValue (*stored, "drive"), 80.0f);
    EXPECT_EQ (savedValue (*stored, "level"), -6.0f);
    EXPECT_EQ (savedValue (*stored, "roomOn"), 0.0f);
}

// No JACK server, or a settings file that is damaged or hostile: the app
// still starts, and quits cleanly.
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
        const auto saved = savedParameters (home);
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (savedValue (*saved, "drive"), 35.0f);
    }
}
