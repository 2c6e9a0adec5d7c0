// A small CLAP host on CLAP's own headers, with none of the plug-in's code
// or framework in it: it scans a .clap file, checks what its parameters say,
// renders raw planar float audio in blocks on an audio thread of its own and
// saves or restores state, calling each function on the thread CLAP gives it.
//
//   clap_host FILE --scan RATE
//   clap_host FILE --params [--plugin ID]
//   clap_host FILE --gui CYCLES REST_SECONDS
//   clap_host FILE --gui-without-loop
//   clap_host FILE IN.raw OUT.raw CHANNELS RATE BLOCK TAIL [id=value[@FRAME] ...]
//             [--plugin ID] [--split] [--restore-state FILE] [--save-state FILE]
//
// IN.raw holds CHANNELS planes of float samples; OUT.raw gets the plug-in's
// output planes, TAIL frames longer. id=value is flushed while inactive,
// before activation; id=value@FRAME is sent as a parameter event at that
// frame, inside its block, or with --split at the start of a block that the
// host begins there. A restored state comes first, into the fresh instance.
//
// --gui runs the GUI as a Linux host does, on one thread's poll() loop that
// offers posix-fd-support and timer-support and nothing else: created,
// scaled to 2, sized, parented in a window of the host's, shown, sent a
// value, turned with the wheel, hidden and destroyed, CYCLES times; the
// values go by flush while inactive, and every other cycle by process on
// the audio thread while active. Printed, one a line: "size W H" (at 2),
// "rules H1 H2" (see faceRuleRuns), "heard ..." and "heard in process ..."
// (the events one wheel turn brought out, first two cycles), each followed
// by "played V" (the value the plug-in then holds), "at rest
// fds F timers T" (registered, left alone), "wake-ups W in S s", "threads A
// P" (before the first GUI and with the last) and "after fds F timers T" (the
// last destroyed). --gui-without-loop offers neither and prints whether
// gui.create succeeded. Every wait ends on what it waits for; the bound only
// stops a broken build from hanging.
#include <clap/clap.h>

#include "tests/helpers/FaceRules.h"
#include "tests/helpers/WakeUps.h"
#include "x11/BareXServer.h" // Xlib defines None, Bool and friends as macros

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{
int fail (const std::string& message)
{
    std::cerr << "clap_host: " << message << "\n";
    return 1;
}

// Which thread is which, as the plug-in asks through thread-check.
std::thread::id mainThread, audioThread;
int wrongThreadCalls = 0; // calls into the host from a thread not allowed to make them
int rescans = 0;

// The GUI's loop: what the plug-in registered, and what it asked for.
bool offerLoop = true;
std::map<int, clap_posix_fd_flags_t> watchedFds;
struct HostTimer
{
    std::uint32_t periodMs;
    std::chrono::steady_clock::time_point due;
};
std::map<clap_id, HostTimer> timers;
clap_id nextTimerId = 1;
std::atomic<bool> flushRequested { false }, callbackRequested { false };

const clap_host_posix_fd_support fdSupport {
    [] (const clap_host*, int fd, clap_posix_fd_flags_t flags) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
        return watchedFds.emplace (fd, flags).second;
    },
    [] (const clap_host*, int fd, clap_posix_fd_flags_t flags) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
        const auto at = watchedFds.find (fd);
        if (at == watchedFds.end())
            return false;
        at->second = flags;
        return true;
    },
    [] (const clap_host*, int fd) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
        return watchedFds.erase (fd) == 1;
    },
};

const clap_host_timer_support timerSupport {
    [] (const clap_host*, std::uint32_t periodMs, clap_id* id) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
        *id = nextTimerId++;
        timers[*id] = { std::max<std::uint32_t> (periodMs, 1),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds (periodMs) };
        return true;
    },
    [] (const clap_host*, clap_id id) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
        return timers.erase (id) == 1;
    },
};

const clap_host_thread_check threadCheck {
    [] (const clap_host*) { return std::this_thread::get_id() == mainThread; },
    [] (const clap_host*) { return std::this_thread::get_id() == audioThread; },
};

const clap_host_params hostParams {
    [] (const clap_host*, clap_param_rescan_flags) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
        ++rescans;
    },
    [] (const clap_host*, clap_id, clap_param_clear_flags) {
        wrongThreadCalls += std::this_thread::get_id() != mainThread;
    },
    [] (const clap_host*) { flushRequested = true; },
};

const clap_host host {
    CLAP_VERSION_INIT,
    nullptr,
    "clap_host",
    "Varnel tests",
    "",
    "1",
    [] (const clap_host*, const char* id) -> const void* {
        if (std::strcmp (id, CLAP_EXT_THREAD_CHECK) == 0)
            return &threadCheck;
        if (std::strcmp (id, CLAP_EXT_PARAMS) == 0)
            return &hostParams;
        if (offerLoop && std::strcmp (id, CLAP_EXT_POSIX_FD_SUPPORT) == 0)
            return &fdSupport;
        if (offerLoop && std::strcmp (id, CLAP_EXT_TIMER_SUPPORT) == 0)
            return &timerSupport;
        return nullptr;
    },
    [] (const clap_host*) {},
    [] (const clap_host*) {},
    [] (const clap_host*) { callbackRequested = true; },
};

// A list of parameter events, in time order.
struct Events
{
    std::vector<clap_event_param_value> list;
    clap_input_events in { this, size, get };

    static std::uint32_t size (const clap_input_events* e)
    {
        return (std::uint32_t) static_cast<const Events*> (e->ctx)->list.size();
    }
    static const clap_event_header* get (const clap_input_events* e, std::uint32_t i)
    {
        return &static_cast<const Events*> (e->ctx)->list[i].header;
    }

    void add (clap_id id, double value, std::uint32_t time)
    {
        clap_event_param_value event {};
        event.header = { sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
        event.param_id = id;
        event.note_id = event.port_index = event.channel = event.key = -1;
        event.value = value;
        list.push_back (event);
    }
};

const clap_output_events noOutput { nullptr,
                                    [] (const clap_output_events*, const clap_event_header*) { return true; } };

struct Module
{
    void* library = nullptr;
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin_factory* factory = nullptr;

    explicit Module (const std::string& path)
    {
        library = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
        entry = library ? static_cast<const clap_plugin_entry*> (dlsym (library, "clap_entry")) : nullptr;
        if (entry != nullptr && entry->init (path.c_str()))
            factory = static_cast<const clap_plugin_factory*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));
    }
    ~Module()
    {
        if (factory != nullptr)
            entry->deinit();
        if (library != nullptr)
            dlclose (library);
    }
};

template <typename Extension>
const Extension* extension (const clap_plugin* plugin, const char* id)
{
    return static_cast<const Extension*> (plugin->get_extension (plugin, id));
}

std::vector<clap_param_info> parametersOf (const clap_plugin* plugin)
{
    std::vector<clap_param_info> out;
    const auto* params = extension<clap_plugin_params> (plugin, CLAP_EXT_PARAMS);
    for (std::uint32_t i = 0; params != nullptr && i < params->count (plugin); ++i)
    {
        clap_param_info info {};
        if (params->get_info (plugin, i, &info))
            out.push_back (info);
    }
    return out;
}

// Every plug-in in the file, with what a host shows of it.
int scan (const Module& module, double rate)
{
    const std::uint32_t count = module.factory->get_plugin_count (module.factory);
    std::cout << "plugins " << count << "\n";
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto* d = module.factory->get_plugin_descriptor (module.factory, i);
        std::cout << "plugin " << d->id << " name=" << d->name << " vendor=" << d->vendor << " version=" << d->version
                  << " features=";
        for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f)
            std::cout << *f << (f[1] != nullptr ? "," : "");
        std::cout << "\n";
        const auto* plugin = module.factory->create_plugin (module.factory, &host, d->id);
        if (plugin == nullptr || ! plugin->init (plugin))
            return fail (std::string ("cannot create ") + d->id);
        if (const auto* ports = extension<clap_plugin_audio_ports> (plugin, CLAP_EXT_AUDIO_PORTS))
            for (const bool input : { true, false })
                for (std::uint32_t p = 0; p < ports->count (plugin, input); ++p)
                {
                    clap_audio_port_info info {};
                    ports->get (plugin, p, input, &info);
                    std::cout << (input ? "  in " : "  out ") << info.name << " channels=" << info.channel_count
                              << " main=" << ((info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0) << "\n";
                }
        for (const char* ext : { CLAP_EXT_AUDIO_PORTS, CLAP_EXT_PARAMS, CLAP_EXT_STATE, CLAP_EXT_LATENCY, CLAP_EXT_TAIL,
                                 CLAP_EXT_RENDER, CLAP_EXT_GUI, CLAP_EXT_POSIX_FD_SUPPORT, CLAP_EXT_TIMER_SUPPORT })
            std::cout << "  extension " << ext << "=" << (plugin->get_extension (plugin, ext) != nullptr) << "\n";
        if (! plugin->activate (plugin, rate, 1, 4096))
            return fail ("activate failed");
        const auto* latency = extension<clap_plugin_latency> (plugin, CLAP_EXT_LATENCY);
        const auto* tail = extension<clap_plugin_tail> (plugin, CLAP_EXT_TAIL);
        const auto* render = extension<clap_plugin_render> (plugin, CLAP_EXT_RENDER);
        std::cout << "  latency=" << (latency ? (long) latency->get (plugin) : -1)
                  << " tail=" << (tail ? (long) tail->get (plugin) : -1)
                  << " offline=" << (render && render->set (plugin, CLAP_RENDER_OFFLINE)) << "\n";
        plugin->deactivate (plugin);
        plugin->destroy (plugin);
    }
    return 0;
}

// Each parameter's info, and its values through text and back: every step
// of a stepped range and of its grid, read back exactly.
int checkParameters (const clap_plugin* plugin)
{
    const auto* params = extension<clap_plugin_params> (plugin, CLAP_EXT_PARAMS);
    if (params == nullptr)
        return fail ("no params extension");
    int failures = 0, checked = 0;
    for (const auto& info : parametersOf (plugin))
    {
        double value = NAN;
        params->get_value (plugin, info.id, &value);
        std::cout << "param " << info.id << " name=" << info.name << " min=" << info.min_value
                  << " max=" << info.max_value << " default=" << info.default_value << " value=" << value
                  << " automatable=" << ((info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0)
                  << " stepped=" << ((info.flags & CLAP_PARAM_IS_STEPPED) != 0) << "\n";
        const double step = (info.flags & CLAP_PARAM_IS_STEPPED) != 0 ? 1.0
                            : info.max_value - info.min_value > 30    ? 1.0
                                                                      : 0.1;
        const int steps = (int) std::lround ((info.max_value - info.min_value) / step);
        for (int k = 0; k <= steps; ++k)
        {
            // The value a host would send for that step: the plug-in's own
            // reading of its text, which must give that text again.
            char text[256] {}, again[256] {};
            const double v = info.min_value + step * k;
            double parsed = NAN, reparsed = NAN;
            const bool ok = params->value_to_text (plugin, info.id, v, text, sizeof text)
                            && params->text_to_value (plugin, info.id, text, &parsed)
                            && params->value_to_text (plugin, info.id, parsed, again, sizeof again)
                            && params->text_to_value (plugin, info.id, again, &reparsed);
            ++checked;
            if (! ok || std::strcmp (text, again) != 0 || parsed != reparsed || std::fabs (parsed - v) > step * 0.5)
            {
                ++failures;
                std::cout << "round trip failed: " << info.name << " " << v << " '" << text << "' " << parsed << "\n";
            }
        }
        double refused = 0;
        if (params->text_to_value (plugin, info.id, "not a number", &refused))
            ++failures, std::cout << "took text that is no value: " << info.name << "\n";
    }
    std::cout << "round trips " << checked << " failures " << failures << "\n";
    return failures == 0 ? 0 : 1;
}

struct Setting
{
    clap_id id;
    double value;
    long frame; // -1: flushed before activation
};

// An istream over bytes, an ostream into them.
struct Bytes
{
    std::string data;
    std::size_t at = 0;
    clap_istream in { this, [] (const clap_istream* s, void* buffer, std::uint64_t size) -> std::int64_t {
                         auto& b = *static_cast<Bytes*> (s->ctx);
                         // Small reads, as some hosts give them.
                         const auto n = std::min<std::uint64_t> ({ size, b.data.size() - b.at, 100 });
                         std::memcpy (buffer, b.data.data() + b.at, n);
                         b.at += n;
                         return (std::int64_t) n;
                     } };
    clap_ostream out { this, [] (const clap_ostream* s, const void* buffer, std::uint64_t size) -> std::int64_t {
                          auto& b = *static_cast<Bytes*> (s->ctx);
                          const auto n = std::min<std::uint64_t> (size, 100);
                          b.data.append (static_cast<const char*> (buffer), n);
                          return (std::int64_t) n;
                      } };
};

int renderFile (const clap_plugin* plugin, int argc, char** argv, int first)
{
    const std::string inPath = argv[2], outPath = argv[3];
    const int channels = std::atoi (argv[4]);
    const double rate = std::atof (argv[5]);
    const int block = std::atoi (argv[6]);
    const long tail = std::atol (argv[7]);
    bool split = false;
    std::string restorePath, savePath;
    std::vector<Setting> settings;
    const auto parameters = parametersOf (plugin);
    for (int i = first; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--split")
            split = true;
        else if (arg == "--restore-state" && i + 1 < argc)
            restorePath = argv[++i];
        else if (arg == "--save-state" && i + 1 < argc)
            savePath = argv[++i];
        else if (arg == "--plugin" && i + 1 < argc)
            ++i;
        else if (const auto eq = arg.find ('='); eq != arg.npos)
        {
            // By name, as a user picks a parameter in a host.
            const std::string name = arg.substr (0, eq), rest = arg.substr (eq + 1);
            const auto at = rest.find ('@');
            auto p = std::find_if (parameters.begin(), parameters.end(),
                                   [&] (const clap_param_info& info) { return name == info.name; });
            if (p == parameters.end())
                return fail ("no parameter " + name);
            settings.push_back (
                { p->id, std::atof (rest.c_str()), at == rest.npos ? -1 : std::atol (rest.c_str() + at + 1) });
        }
        else
            return fail ("unknown argument " + arg);
    }

    std::ifstream inFile (inPath, std::ios::binary);
    std::vector<char> bytes ((std::istreambuf_iterator<char> (inFile)), std::istreambuf_iterator<char>());
    const long frames = (long) (bytes.size() / sizeof (float) / (size_t) channels);
    const long total = frames + tail;
    std::vector<std::vector<float>> in ((size_t) channels, std::vector<float> ((size_t) total)), out = in;
    for (int ch = 0; ch < channels; ++ch)
        std::memcpy (in[(size_t) ch].data(), bytes.data() + (size_t) ch * (size_t) frames * sizeof (float),
                     (size_t) frames * sizeof (float));

    const auto* params = extension<clap_plugin_params> (plugin, CLAP_EXT_PARAMS);
    const auto* state = extension<clap_plugin_state> (plugin, CLAP_EXT_STATE);
    if (! restorePath.empty())
    {
        std::ifstream file (restorePath, std::ios::binary);
        Bytes blob { std::string ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>()) };
        if (state == nullptr || ! state->load (plugin, &blob.in))
            std::cout << "state refused\n";
    }
    Events flushed;
    for (const auto& s : settings)
        if (s.frame < 0)
            flushed.add (s.id, s.value, 0);
    if (params != nullptr && ! flushed.list.empty())
        params->flush (plugin, &flushed.in, &noOutput);

    if (! plugin->activate (plugin, rate, 1, (std::uint32_t) block))
        return fail ("activate failed");
    // The audio thread: start, every block, stop.
    std::thread audio ([&] {
        audioThread = std::this_thread::get_id();
        plugin->start_processing (plugin);
        for (long start = 0; start < total;)
        {
            long length = std::min<long> (block, total - start);
            if (split) // a block of its own from each event on
                for (const auto& s : settings)
                    if (s.frame > start && s.frame < start + length)
                        length = s.frame - start;
            Events events;
            for (const auto& s : settings)
                if (s.frame >= start && s.frame < start + length)
                    events.add (s.id, s.value, (std::uint32_t) (s.frame - start));
            std::stable_sort (events.list.begin(), events.list.end(),
                              [] (const auto& a, const auto& b) { return a.header.time < b.header.time; });
            float *inPtrs[2] {}, *outPtrs[2] {};
            for (int ch = 0; ch < channels; ++ch)
                inPtrs[ch] = in[(size_t) ch].data() + start, outPtrs[ch] = out[(size_t) ch].data() + start;
            clap_audio_buffer inBuffer { inPtrs, nullptr, (std::uint32_t) channels, 0, 0 };
            clap_audio_buffer outBuffer { outPtrs, nullptr, (std::uint32_t) channels, 0, 0 };
            const clap_process process {
                start, (std::uint32_t) length, nullptr, &inBuffer, &outBuffer, 1, 1, &events.in, &noOutput
            };
            if (plugin->process (plugin, &process) == CLAP_PROCESS_ERROR)
                std::cout << "process failed\n";
            start += length;
        }
        plugin->stop_processing (plugin);
    });
    audio.join();
    audioThread = {};
    plugin->deactivate (plugin);

    if (! savePath.empty())
    {
        Bytes blob;
        if (state == nullptr || ! state->save (plugin, &blob.out))
            return fail ("state.save failed");
        std::ofstream (savePath, std::ios::binary) << blob.data;
    }
    std::ofstream outFile (outPath, std::ios::binary);
    for (const auto& ch : out)
        outFile.write (reinterpret_cast<const char*> (ch.data()), (std::streamsize) (ch.size() * sizeof (float)));
    std::cout << "rescans " << rescans << " wrong-thread host calls " << wrongThreadCalls << "\n";
    return wrongThreadCalls == 0 ? 0 : 1;
}

// ---- the GUI on a host loop of fds and timers ----

using Clock = std::chrono::steady_clock;

// An output queue that keeps what the plug-in sends, as text.
struct Heard
{
    const std::vector<clap_param_info>* params = nullptr;
    std::vector<std::string> lines;
    clap_output_events out { this, push };

    static bool push (const clap_output_events* o, const clap_event_header* e)
    {
        auto& self = *static_cast<Heard*> (o->ctx);
        if (e->space_id != CLAP_CORE_EVENT_SPACE_ID)
            return true;
        const auto nameOf = [&] (clap_id id) {
            for (const auto& info : *self.params)
                if (info.id == id)
                    return std::string (info.name);
            return std::string ("?");
        };
        char text[64];
        if (e->type == CLAP_EVENT_PARAM_VALUE)
        {
            const auto& v = *reinterpret_cast<const clap_event_param_value*> (e);
            std::snprintf (text, sizeof text, "%.4f", v.value);
            self.lines.push_back ("value " + nameOf (v.param_id) + " " + text);
        }
        else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END)
        {
            const auto& g = *reinterpret_cast<const clap_event_param_gesture*> (e);
            self.lines.push_back ((e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin " : "end ")
                                  + nameOf (g.param_id));
        }
        return true;
    }
};

struct GuiLoop
{
    const clap_plugin* plugin;
    const clap_plugin_params* params;
    const clap_plugin_posix_fd_support* fdCalls;
    const clap_plugin_timer_support* timerCalls;
    Heard heard;
    Events toFlush;
    bool active = false;

    // Inactive, a flush on this thread; active, one short block on the
    // audio thread, as a host that processes takes the plug-in's events.
    void flush()
    {
        if (! active)
        {
            params->flush (plugin, &toFlush.in, &heard.out);
            return;
        }
        std::thread audio ([this] {
            audioThread = std::this_thread::get_id();
            std::vector<float> samples (2 * 64, 0.0f);
            float* channels[2] { samples.data(), samples.data() + 64 };
            clap_audio_buffer buffer {};
            buffer.data32 = channels;
            buffer.channel_count = 2;
            clap_process block {};
            block.steady_time = -1;
            block.frames_count = 64;
            block.audio_inputs = &buffer;
            block.audio_outputs = &buffer;
            block.audio_inputs_count = block.audio_outputs_count = 1;
            block.in_events = &toFlush.in;
            block.out_events = &heard.out;
            if (plugin->start_processing (plugin))
            {
                plugin->process (plugin, &block);
                plugin->stop_processing (plugin);
            }
        });
        audio.join();
    }

    // poll() on what the plug-in registered until `done` holds, calling it
    // back as a host does; a flush or main-thread callback it asked for
    // comes after.
    bool runUntil (const std::function<bool()>& done, Clock::time_point until)
    {
        while (! done())
        {
            if (flushRequested.exchange (false) || ! toFlush.list.empty())
            {
                flush();
                toFlush.list.clear();
                continue;
            }
            if (callbackRequested.exchange (false))
            {
                plugin->on_main_thread (plugin);
                continue;
            }
            const auto now = Clock::now();
            if (now >= until)
                return false;
            auto wake = until;
            for (const auto& [id, t] : timers)
                wake = std::min (wake, t.due);
            std::vector<pollfd> watched;
            for (const auto& [fd, flags] : watchedFds)
                watched.push_back ({ fd, (short) ((flags & CLAP_POSIX_FD_READ) != 0 ? POLLIN : 0), 0 });
            const auto ms = (int) std::chrono::ceil<std::chrono::milliseconds> (std::max (wake - now, {})).count();
            if (poll (watched.data(), watched.size(), ms) < 0)
                return false;
            for (const auto& w : watched)
                if ((w.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && watchedFds.count (w.fd) != 0)
                    fdCalls->on_fd (plugin, w.fd, CLAP_POSIX_FD_READ);
            std::vector<clap_id> due;
            for (const auto& [id, t] : timers)
                if (Clock::now() >= t.due)
                    due.push_back (id);
            for (const auto id : due)
                if (const auto at = timers.find (id); at != timers.end())
                {
                    at->second.due = Clock::now() + std::chrono::milliseconds (at->second.periodMs);
                    timerCalls->on_timer (plugin, id);
                }
        }
        return true;
    }

    bool waitFor (const std::function<bool()>& done, const char* what)
    {
        if (runUntil (done, Clock::now() + std::chrono::seconds (120)))
            return true;
        std::cerr << "clap_host: gave up waiting: " << what << "\n";
        return false;
    }
};

long threadsOfThisProcess()
{
    long n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        ++n;
    return n;
}

void wheel (Display* display, Window window, int x, int y)
{
    for (const int type : { ButtonPress, ButtonRelease })
    {
        XEvent event {};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow (display);
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.button = Button4;
        event.xbutton.same_screen = True;
        XSendEvent (display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }
    XFlush (display);
}

Window onlyChildOf (Display* display, Window parent)
{
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    Window child = 0;
    if (XQueryTree (display, parent, &root, &up, &children, &count) != 0 && count == 1)
        child = children[0];
    if (children != nullptr)
        XFree (children);
    return child;
}

int runGui (const clap_plugin* plugin, int cycles, int restSeconds)
{
    const auto* gui = extension<clap_plugin_gui> (plugin, CLAP_EXT_GUI);
    const auto* params = extension<clap_plugin_params> (plugin, CLAP_EXT_PARAMS);
    const auto* fdCalls = extension<clap_plugin_posix_fd_support> (plugin, CLAP_EXT_POSIX_FD_SUPPORT);
    const auto* timerCalls = extension<clap_plugin_timer_support> (plugin, CLAP_EXT_TIMER_SUPPORT);
    if (gui == nullptr || params == nullptr || fdCalls == nullptr || timerCalls == nullptr)
        return fail ("no gui, params, posix-fd-support or timer-support");
    if (! gui->is_api_supported (plugin, CLAP_WINDOW_API_X11, false)
        || gui->is_api_supported (plugin, CLAP_WINDOW_API_X11, true))
        return fail ("X11 embedded only, not floating, expected");
    const auto infos = parametersOf (plugin);
    clap_id drive = CLAP_INVALID_ID;
    for (const auto& info : infos)
        if (std::string (info.name) == "Drive")
            drive = info.id;

    auto* display = prepareBareXServer();
    if (display == nullptr)
        return fail ("no X display");
    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1360, 724, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);
    const auto threadsBefore = threadsOfThisProcess();

    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        // Every other cycle active: values come and go by process instead.
        GuiLoop loop { plugin, params, fdCalls, timerCalls, {}, {}, cycle % 2 == 1 };
        loop.heard.params = &infos;
        if (loop.active && ! plugin->activate (plugin, 48000.0, 1, 64))
            return fail ("activate failed");
        // The calls in the order a host makes them.
        std::uint32_t w = 0, h = 0;
        if (! gui->create (plugin, CLAP_WINDOW_API_X11, false))
            return fail ("gui.create failed");
        if (! gui->set_scale (plugin, 2.0) || gui->can_resize (plugin) || ! gui->get_size (plugin, &w, &h))
            return fail ("set_scale, can_resize or get_size answered wrong");
        clap_window window { CLAP_WINDOW_API_X11, {} };
        window.x11 = parent;
        if (! gui->set_parent (plugin, &window) || ! gui->show (plugin))
            return fail ("set_parent or show failed");
        if (cycle == 0)
        {
            std::uint32_t aw = 1, ah = 1;
            std::cout << "size " << w << " " << h << "\n";
            std::cout << "fixed " << gui->adjust_size (plugin, &aw, &ah) << " " << aw << " " << ah << " "
                      << gui->set_size (plugin, w, h) << gui->set_size (plugin, w / 2, h / 2) << std::endl;
        }

        // A value from the host, flushed while inactive, moves the Drive dial
        // off its start: the wheel then turns it from there.
        loop.toFlush.add (drive, 2.0, 0);
        if (! loop.waitFor (
                [&] {
                    return faceRuleRuns (display, parent, 0, 0, 2) == std::vector<int> { 2, 2 };
                },
                "the panel drawn at 2"))
            return 1;
        if (cycle == 0)
            std::cout << "rules 2 2" << std::endl;
        const Window panel = onlyChildOf (display, parent);
        if (panel == 0)
            return fail ("no panel window in the host's");
        // The Drive dial's centre, at 2. Whatever the panel drew before the
        // host's value is shown, the wheel's turn counts from it.
        if (! loop.waitFor ([&] { return ! callbackRequested && ! flushRequested; }, "the host's value shown"))
            return 1;
        loop.runUntil ([] { return false; }, Clock::now() + std::chrono::milliseconds (50));
        wheel (display, panel, 154, 402);
        if (! loop.waitFor ([&] { return loop.heard.lines.size() >= 3 && ! flushRequested; }, "the wheel heard"))
            return 1;
        if (cycle < 2)
        {
            std::cout << (loop.active ? "heard in process" : "heard");
            for (const auto& line : loop.heard.lines)
                std::cout << " | " << line;
            double played = 0.0;
            params->get_value (plugin, drive, &played);
            char text[32];
            std::snprintf (text, sizeof text, "%.4f", played);
            std::cout << "\nplayed " << text << std::endl;
        }

        if (! gui->hide (plugin) || ! gui->show (plugin))
            return fail ("hide or show failed");
        if (cycle == cycles - 1 && restSeconds > 0)
        {
            loop.runUntil ([] { return false; }, Clock::now() + std::chrono::seconds (1));
            const auto before = wakeUpsOf();
            loop.runUntil ([] { return false; }, Clock::now() + std::chrono::seconds (restSeconds));
            const auto woke = wakeUpsOf() - before;
            std::cout << "at rest fds " << watchedFds.size() << " timers " << timers.size() << "\n";
            std::cout << "wake-ups " << woke << " in " << restSeconds << " s\n";
            std::cout << "threads " << threadsBefore << " " << threadsOfThisProcess() << std::endl;
        }
        gui->hide (plugin);
        gui->destroy (plugin);
        if (loop.active)
            plugin->deactivate (plugin);
        XSync (display, False);
    }
    std::cout << "after fds " << watchedFds.size() << " timers " << timers.size() << "\n";
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
    std::cout << "wrong-thread host calls " << wrongThreadCalls << std::endl;
    return wrongThreadCalls == 0 ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    mainThread = std::this_thread::get_id();
    offerLoop = ! (argc > 2 && std::strcmp (argv[2], "--gui-without-loop") == 0);
    if (argc < 3)
        return fail ("usage: clap_host FILE --scan RATE | --params | IN.raw OUT.raw CHANNELS RATE BLOCK TAIL ...");
    const Module module (argv[1]);
    if (module.factory == nullptr)
        return fail (std::string ("cannot load ") + argv[1] + ": " + (dlerror() ? dlerror() : "no factory"));
    if (std::strcmp (argv[2], "--scan") == 0)
        return scan (module, argc > 3 ? std::atof (argv[3]) : 48000.0);

    std::string id = module.factory->get_plugin_descriptor (module.factory, 0)->id;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--plugin") == 0)
            id = argv[i + 1];
    const auto* plugin = module.factory->create_plugin (module.factory, &host, id.c_str());
    if (plugin == nullptr || ! plugin->init (plugin))
        return fail ("cannot create " + id);
    int result = 0;
    if (std::strcmp (argv[2], "--params") == 0)
        result = checkParameters (plugin);
    else if (std::strcmp (argv[2], "--gui") == 0 && argc > 4)
        result = runGui (plugin, std::atoi (argv[3]), std::atoi (argv[4]));
    else if (std::strcmp (argv[2], "--gui-without-loop") == 0)
    {
        const auto* gui = extension<clap_plugin_gui> (plugin, CLAP_EXT_GUI);
        const bool made = gui != nullptr && gui->create (plugin, CLAP_WINDOW_API_X11, false);
        std::cout << "created " << made << std::endl;
        if (made)
            gui->destroy (plugin);
    }
    else if (argc < 8)
        result = fail ("render needs IN.raw OUT.raw CHANNELS RATE BLOCK TAIL");
    else
        result = renderFile (plugin, argc, argv, 8);
    plugin->destroy (plugin);
    return result;
}
