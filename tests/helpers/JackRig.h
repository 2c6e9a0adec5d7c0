#pragma once

// A private JACK server on its dummy backend, and a player and a recorder
// that play a known signal into a JACK client and record what it sends back:
// how the tests hear the standalone app and the LV2 in a JACK host.
#include <juce_core/juce_core.h>

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace jackrig
{
constexpr int period = 1024;

// Runs a program with extra environment variables, which replace the test's
// own of those names ("NAME" alone removes one: the dynamic loader, unlike
// getenv, takes the last of a name, so an empty one would not do). It is
// ended with the test process, however that ends, so that it never holds the
// test runner's output open.
// Standard error (and, if given, output) go to files; `stdinFd`, if given,
// becomes its standard input.
inline pid_t spawn (const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    const char* stderrFile = nullptr, const char* stdoutFile = nullptr, int stdinFd = -1)
{
    std::vector<std::string> env;
    const auto nameOf = [] (const std::string& entry) { return entry.substr (0, entry.find ('=')); };
    for (const auto& e : extraEnv)
        if (e.find ('=') != std::string::npos)
            env.push_back (e);
    for (char** e = environ; *e != nullptr; ++e)
        if (std::none_of (extraEnv.begin(), extraEnv.end(),
                          [&] (const std::string& given) { return nameOf (given) == nameOf (*e); }))
            env.emplace_back (*e);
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
        for (const auto& [file, target] : { std::pair { stderrFile, 2 }, std::pair { stdoutFile, 1 } })
            if (file != nullptr)
            {
                const int fd = open (file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0)
                    dup2 (fd, target);
            }
        if (stdinFd >= 0)
            dup2 (stdinFd, 0);
        execve (argv[0], argv.data(), envp.data());
        _exit (127);
    }
    return pid;
}

// The exit status, or -1 if the process is still running after `ms`.
inline int waitForExit (pid_t pid, int ms)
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
    pid_t pid = start();

    pid_t start()
    {
        return pid = spawn ({ "/usr/bin/jackd", "-n", name, "--no-realtime", "-S", "-t", "10000", "-d", "dummy", "-r",
                              "48000", "-p", std::to_string (period), "-C", "2", "-P", "2" },
                            {});
    }

    // Stopped as a user stops it; false if it did not go within the bound.
    bool stop()
    {
        if (pid <= 0)
            return true;
        kill (pid, SIGTERM);
        const bool stopped = waitForExit (pid, 30000) >= 0;
        if (! stopped)
            kill (pid, SIGKILL), waitpid (pid, nullptr, 0);
        pid = -1;
        return stopped;
    }

    ~JackServer() { stop(); }
};

// A private PipeWire daemon with its session manager, as a desktop runs
// them, in a runtime folder of the test's own: no sound card, so its dummy
// driver runs the graph. JACK clients reach it through PipeWire's libjack,
// which the test program is started with (`pw-jack`), and so does every
// program it starts. The session bus is the test's own too.
struct PipeWireServer
{
    juce::TemporaryFile folder;
    std::vector<pid_t> pids;

    PipeWireServer()
    {
        const auto dir = folder.getFile();
        dir.createDirectory();
        dir.setExecutePermission (true);
        const auto runtime = dir.getFullPathName().toStdString();
        const auto bus = "unix:path=" + runtime + "/bus";
        // This process's own JACK clients find the daemon by these too.
        setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv ("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        const auto log = runtime + "/daemons.log";
        pids.push_back (
            spawn ({ "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus }, {}, log.c_str()));
        waitFor ([&] { return dir.getChildFile ("bus").exists(); });
        pids.push_back (spawn ({ "/usr/bin/pipewire" }, {}, (runtime + "/pipewire.log").c_str()));
        waitFor ([&] { return dir.getChildFile ("pipewire-0").exists(); });
        pids.push_back (spawn ({ "/usr/bin/wireplumber" }, {}, (runtime + "/wireplumber.log").c_str()));
    }

    ~PipeWireServer()
    {
        for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid)
            if (*pid > 0)
            {
                kill (*pid, SIGTERM);
                if (waitForExit (*pid, 30000) < 0)
                    kill (*pid, SIGKILL), waitpid (*pid, nullptr, 0);
            }
        folder.getFile().deleteRecursively();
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
    std::atomic<size_t> cycledFrames { 0 };

    size_t channels = 2;

    explicit PlayAndRecord (const std::string& server)
    {
        // Exact names: one still held by an earlier attempt is retried, not
        // suffixed, so that the rig is always the same programs to the app.
        const auto options = (jack_options_t) (JackNoStartServer | JackServerName | JackUseExactName);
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
        jack_set_process_callback (
            player, [] (jack_nframes_t n, void* self) { return static_cast<PlayAndRecord*> (self)->play (n); }, this);
        jack_set_process_callback (
            recorder, [] (jack_nframes_t n, void* self) { return static_cast<PlayAndRecord*> (self)->record (n); },
            this);
        jack_set_freewheel_callback (
            player, [] (int on, void* self) { static_cast<PlayAndRecord*> (self)->freewheeling = on != 0; }, this);
        jack_set_xrun_callback (
            recorder,
            [] (void* self) {
                ++static_cast<PlayAndRecord*> (self)->xruns;
                return 0;
            },
            this);
        jack_activate (player);
        jack_activate (recorder);
    }

    ~PlayAndRecord()
    {
        for (auto* client : { player, recorder })
            if (client != nullptr)
                jack_client_close (client);
    }

    // Connects the player to the client's `appInputs` and the recorder to
    // its `appOutputs`, channel by channel.
    bool connectTo (const std::string& app, const std::vector<std::string>& appInputs = { "in_1", "in_2" },
                    const std::vector<std::string>& appOutputs = { "out_1", "out_2" })
    {
        channels = std::min<size_t> (appInputs.size(), 2);
        for (size_t ch = 0; ch < channels; ++ch)
        {
            const auto appIn = app + ":" + appInputs[ch], appOut = app + ":" + appOutputs[ch];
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

    // Records from now on and plays `input` once, then silence, into each
    // connected channel. The graph first runs `leadIn` frames of silence (to
    // let a setting just sent settle). Empty if the take could not be made.
    // PipeWire moves a freewheeling client to a driver of its own, and the
    // clients linked to it after it, each in its own time, so that a take's
    // first cycles may miss the app: there the take runs in real time
    // (`freewheel` false), and `xruns` says whether a cycle came late.
    std::vector<std::vector<float>> run (const std::vector<float>& input, size_t framesToRecord, size_t leadIn = 0,
                                         bool freewheel = true)
    {
        signal = input;
        for (auto& r : recorded)
            r.assign (framesToRecord, 0.0f);
        recordedFrames = 0;
        played = 0;
        xruns = 0;
        if (freewheel && (jack_set_freewheel (player, 1) != 0 || ! waitFor ([&] { return freewheeling.load(); })))
            return {};
        const size_t from = cycledFrames.load();
        waitFor ([&] { return cycledFrames.load() - from >= leadIn; });
        recording = true;
        playing = true;
        const bool complete = waitFor ([&] { return recordedFrames.load() >= framesToRecord; });
        recording = playing = false;
        if (freewheel)
        {
            jack_set_freewheel (player, 0);
            waitFor ([&] { return ! freewheeling.load(); });
        }
        if (xruns > 0)
            std::cout << "(the server reported " << xruns << " xruns around the take)\n";
        if (! complete)
            return {};
        return { recorded, recorded + channels };
    }

    int play (jack_nframes_t n)
    {
        // Read once: the test may start the take in the middle of this cycle,
        // and every channel must start it on the same frame.
        const bool on = playing.load();
        const size_t start = played.load();
        for (auto* port : outs)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (port, n));
            for (jack_nframes_t i = 0; i < n; ++i)
                out[i] = on && start + i < signal.size() ? signal[start + i] : 0.0f;
        }
        if (on)
            played += n;
        cycledFrames += n;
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

// The test's client on `server`, once the server takes clients.
inline std::unique_ptr<PlayAndRecord> joinPlayAndRecord (const std::string& server)
{
    std::unique_ptr<PlayAndRecord> io;
    waitFor ([&] {
        io.reset(); // its client names free before the next attempt takes them
        io = std::make_unique<PlayAndRecord> (server);
        return io->player != nullptr && io->recorder != nullptr;
    });
    return io;
}

// The recording holds the processor's output, starting wherever the signal
// landed in the JACK cycle; true if it does, sample for sample.
inline ::testing::AssertionResult holdsExactlyOnce (const std::vector<std::vector<float>>& recorded,
                                                    const std::vector<std::vector<float>>& expected)
{
    const size_t length = expected[0].size();
    if (recorded.size() != expected.size() || recorded[0].size() < length)
        return ::testing::AssertionFailure() << "no complete recording";
    const std::equal_to<float> bitExact; // the same samples, not close ones
    const auto agreesAt = [&] (size_t offset, size_t i) {
        for (size_t ch = 0; ch < expected.size(); ++ch)
            if (! bitExact (recorded[ch][offset + i], expected[ch][i]))
                return false;
        return true;
    };
    size_t closest = 0, longestMatch = 0;
    for (size_t offset = 0; offset + length <= recorded[0].size(); ++offset)
    {
        size_t matching = 0;
        while (matching < length && agreesAt (offset, matching))
            ++matching;
        if (matching == length)
            return ::testing::AssertionSuccess();
        if (matching > longestMatch)
            longestMatch = matching, closest = offset;
    }
    float peak = 0.0f;
    for (const auto& ch : recorded)
        for (float x : ch)
            peak = std::max (peak, std::abs (x));
    return ::testing::AssertionFailure() << "no alignment matches; the best (offset " << closest << ") agrees for "
                                         << longestMatch << " of " << length << " samples; recorded peak " << peak;
}
} // namespace jackrig
