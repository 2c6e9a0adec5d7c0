// A small LV2 UI host on lilv and Xlib, as hosts embed an X11 UI: it finds
// the plug-in's UI in the bundle, opens it in a window of its own, sends it
// the ports' values, calls its idle function, and reports what the UI does.
//
//   lv2_ui_host BUNDLE PLUGIN_URI WHEEL_X WHEEL_Y [--bare] [--cycles N]
//               [--grow MB] [--plant-fork] [--idle S] [--scale F]
//               [--parent-at-twice] [--grown-after-open]
//
// Printed, one a line: "size W H" (the UI's resize request), "follows" (the
// panel changed when the first port moved and came back to the same
// picture when it returned), "write PORT VALUE" and "touch PORT 0|1" (what
// the UI did after a wheel turn over WHEEL_X, WHEEL_Y), "reopened" (closed
// and opened again), and "x-error CODE REQUEST" for each X request that
// failed anywhere in the process. Every wait ends on what it waits for; the
// bounds only stop a broken build from hanging.
//
// --bare leaves the X server as it is (no atoms made up front, as a server
// without a window manager). --cycles opens and closes the panel N more
// times while a thread of the host, as a DAW's audio thread, keeps writing
// to MB (--grow) of memory it owns, and prints "faults F" (that thread's
// page faults meanwhile: a fork makes every page it writes fault again) and
// "missed M" (its 2 ms deadlines missed). --plant-fork starts a child process
// at each of those opens, as a UI that forks would. --idle opens it once
// more and idles S seconds with it, as S without it, at a host's 30 idle
// calls a second: "wake-ups alone A with the panel P in S s", and "threads
// alone A with the panel P" (the process's threads meanwhile). --scale passes
// the host's ui:scaleFactor: "window W H" tells the panel's window size, and
// "rules H1 H2 ..." the face's rules as drawn there (see faceRuleRuns).
// --parent-at-twice passes no scale but gives the UI's parent window twice
// the size it asks for, as a host drawn at 200 % that scales what a UI asks
// (Qt's at QT_SCALE_FACTOR=2), and tells the same. --grown-after-open passes
// no scale either, but once the UI is open and drawn makes its window and
// the parent twice the size, as a toolkit's wrapper that fills its own
// window with the UI's does, and tells the same once the panel has followed.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include "x11/BareXServer.h"
#include "tests/helpers/FaceRules.h"
#include "tests/helpers/HostProbes.h"
#include "tests/helpers/WakeUps.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
constexpr int width = 680, height = 362;
constexpr auto patience = std::chrono::seconds (120);

struct Host
{
    Display* display = nullptr;
    Window parent = 0;
    const LV2UI_Descriptor* descriptor = nullptr;
    const LV2UI_Idle_Interface* idle = nullptr;
    LV2UI_Handle ui = nullptr;
    Window widget = 0;
    std::vector<std::pair<uint32_t, float>> writes;
    std::vector<std::pair<uint32_t, bool>> touches;
};

[[noreturn]] void fail (const std::string& message)
{
    std::cerr << "lv2_ui_host: " << message << "\n";
    std::exit (1);
}

// A checksum of what the window shows.
uint64_t picture (Host& host)
{
    XSync (host.display, False);
    XImage* image = XGetImage (host.display, host.parent, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    uint64_t sum = 1469598103934665603ull;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            sum = (sum ^ XGetPixel (image, x, y)) * 1099511628211ull;
    XDestroyImage (image);
    return sum;
}

// Idle calls until `done` holds.
void pumpUntil (Host& host, const std::function<bool()>& done, const char* what)
{
    const auto end = std::chrono::steady_clock::now() + patience;
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            fail (std::string ("gave up waiting: ") + what);
        if (host.idle->idle (host.ui) != 0)
            fail ("the UI asked to be closed");
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

// The picture once it holds still: two reads in a row agree, and it is not
// the empty window.
uint64_t settledPicture (Host& host, uint64_t empty)
{
    uint64_t last = 0, now = 0;
    pumpUntil (
        host,
        [&] {
            last = now;
            now = picture (host);
            return now == last && now != empty;
        },
        "a drawn panel");
    return now;
}

void open (Host& host, const char* pluginUri, const char* bundlePath, const LV2_Feature* const* features)
{
    LV2UI_Widget widget = nullptr;
    host.ui = host.descriptor->instantiate (
        host.descriptor, pluginUri, bundlePath,
        [] (LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
            if (protocol == 0 && size == sizeof (float))
                static_cast<Host*> (controller)->writes.emplace_back (port, *static_cast<const float*> (buffer));
        },
        &host, &widget, features);
    if (host.ui == nullptr)
        fail ("the UI did not open");
    host.widget = (Window) (uintptr_t) widget;
}

void sendValue (Host& host, uint32_t port, float value)
{
    host.descriptor->port_event (host.ui, port, sizeof value, 0, &value);
}

void wheel (Host& host, int x, int y)
{
    for (const int type : { ButtonPress, ButtonRelease })
    {
        XEvent event {};
        event.xbutton.type = type;
        event.xbutton.display = host.display;
        event.xbutton.window = host.widget;
        event.xbutton.root = DefaultRootWindow (host.display);
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.button = Button4;
        event.xbutton.same_screen = True;
        XSendEvent (host.display, host.widget, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }
    XFlush (host.display);
}

// The plug-in's X11 UI, as hosts pick one: its binary's path and its URI.
std::pair<std::string, std::string> x11Ui (LilvWorld* world, const LilvPlugin* plugin)
{
    LilvUIs* uis = lilv_plugin_get_uis (plugin);
    LilvNode* x11 = lilv_new_uri (world, LV2_UI__X11UI);
    const LilvUI* chosen = nullptr;
    LILV_FOREACH (uis, it, uis)
    if (lilv_ui_is_a (lilv_uis_get (uis, it), x11))
        chosen = lilv_uis_get (uis, it);
    if (chosen == nullptr)
        fail ("the plug-in names no X11 UI");
    char* binary = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (chosen)), nullptr);
    std::pair<std::string, std::string> found { binary, lilv_node_as_uri (lilv_ui_get_uri (chosen)) };
    lilv_free (binary);
    lilv_node_free (x11);
    lilv_uis_free (uis);
    return found;
}

// The UI's descriptor and idle interface from its binary.
void loadUi (Host& host, const std::string& binary, const std::string& uiUri)
{
    void* library = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        fail (std::string ("cannot load the UI: ") + dlerror());
    const auto entry = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor"));
    for (uint32_t i = 0; entry != nullptr && entry (i) != nullptr; ++i)
        if (uiUri == entry (i)->URI)
            host.descriptor = entry (i);
    if (host.descriptor == nullptr)
        fail ("the UI binary has no " + uiUri);
    host.idle = static_cast<const LV2UI_Idle_Interface*> (host.descriptor->extension_data (LV2_UI__idleInterface));
    if (host.idle == nullptr)
        fail ("the UI has no idle interface");
}

float portRangeValue (const LilvPlugin* plugin, uint32_t port, bool maximum)
{
    LilvNode* value = nullptr;
    lilv_port_get_range (plugin, lilv_plugin_get_port_by_index (plugin, port), maximum ? nullptr : &value, nullptr,
                         maximum ? &value : nullptr);
    const float v = value != nullptr ? lilv_node_as_float (value) : 0.0f;
    lilv_node_free (value);
    return v;
}

// Every control port's default, as a host sends them when the UI opens.
std::vector<float> controlDefaults (LilvWorld* world, const LilvPlugin* plugin)
{
    std::vector<float> defaults;
    LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
        if (lilv_port_is_a (plugin, lilv_plugin_get_port_by_index (plugin, i), controlClass))
            defaults.push_back (portRangeValue (plugin, i, false));
    lilv_node_free (controlClass);
    if (defaults.empty())
        fail ("no control ports");
    return defaults;
}

// Opened as a host opens it, with every port's value sent: the settled picture.
uint64_t openWithValues (Host& host, const char* pluginUri, const std::string& bundle,
                         const LV2_Feature* const* features, const std::vector<float>& values, uint64_t empty)
{
    open (host, pluginUri, bundle.c_str(), features);
    for (uint32_t port = 0; port < values.size(); ++port)
        sendValue (host, port, values[port]);
    return settledPicture (host, empty);
}

// The panel follows the host: the first port at its far end and back, to
// the very picture it showed first (at any scale: the face is drawn at it).
void checkPanelFollowsHost (Host& host, float maximum, float start, uint64_t shown)
{
    sendValue (host, 0, maximum);
    pumpUntil (
        host, [&] { return picture (host) != shown; }, "the panel to show the moved value");
    settledPicture (host, shown);
    sendValue (host, 0, start);
    pumpUntil (
        host, [&] { return picture (host) == shown; }, "the panel to show the value back where it was");
    if (! host.writes.empty())
        fail ("the UI wrote back a value the host sent it");
    std::cout << "follows" << std::endl;
}

std::vector<std::pair<int, int>> xErrors;

// URIDs for the options a host passes its UIs.
std::vector<std::string> uris;
LV2_URID mapUri (LV2_URID_Map_Handle, const char* uri)
{
    for (size_t i = 0; i < uris.size(); ++i)
        if (uris[i] == uri)
            return (LV2_URID) (i + 1);
    uris.emplace_back (uri);
    return (LV2_URID) uris.size();
}

// The host's own idle loop at 30 Hz for `seconds`, calling the UI's idle
// function if one is open: the process's wake-ups meanwhile.
long idleFor (Host* host, int seconds)
{
    const auto before = wakeUpsOf();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 30; ++i)
    {
        if (host != nullptr && host->idle->idle (host->ui) != 0)
            fail ("the UI asked to be closed");
        next += std::chrono::microseconds (33333);
        std::this_thread::sleep_until (next);
    }
    return wakeUpsOf() - before;
}

long threadsOfThisProcess()
{
    long n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        ++n;
    return n;
}

// And the host follows the panel.
void checkHostFollowsPanel (Host& host, int wheelX, int wheelY)
{
    wheel (host, wheelX, wheelY);
    pumpUntil (
        host, [&] { return ! host.writes.empty() && host.touches.size() >= 2; }, "the UI to write a value");
    for (const auto& [port, value] : host.writes)
        std::cout << "write " << port << " " << value << std::endl;
    for (const auto& [port, grabbed] : host.touches)
        std::cout << "touch " << port << " " << grabbed << std::endl;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 5)
        fail ("usage: lv2_ui_host BUNDLE PLUGIN_URI WHEEL_X WHEEL_Y [--bare] [--cycles N] [--grow MB] [--plant-fork] "
              "[--idle S] [--scale F]");
    std::string bundle = argv[1];
    if (bundle.back() != '/')
        bundle += '/';
    const int wheelX = std::atoi (argv[3]), wheelY = std::atoi (argv[4]);
    // Ours first; the rest are the test hosts' shared options.
    std::vector<char*> shared (argv, argv + argc);
    const auto ownOption = [&shared] (std::string_view name) {
        const auto at = std::find (shared.begin(), shared.end(), name);
        if (at == shared.end())
            return false;
        shared.erase (at);
        return true;
    };
    const bool parentAtTwice = ownOption ("--parent-at-twice"), grownAfterOpen = ownOption ("--grown-after-open");
    std::string unknown;
    const auto probes = probeOptions ((int) shared.size(), shared.data(), 5, unknown);
    if (! probes)
        fail ("unknown option " + unknown);
    const auto [bare, plantFork, cycles, idleSeconds, scale, growMegabytes] = *probes;

    LilvWorld* world = lilv_world_new();
    LilvNode* bundleUri = lilv_new_file_uri (world, nullptr, bundle.c_str());
    lilv_world_load_bundle (world, bundleUri);
    LilvNode* pluginUri = lilv_new_uri (world, argv[2]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), pluginUri);
    if (plugin == nullptr)
        fail (std::string ("no plug-in ") + argv[2]);
    const auto [binary, uiUri] = x11Ui (world, plugin);
    const auto defaults = controlDefaults (world, plugin);
    const float firstMaximum = portRangeValue (plugin, 0, true);

    // As a host without an X error handler of its own would end, but noted.
    XSetErrorHandler ([] (Display*, XErrorEvent* e) {
        xErrors.emplace_back (e->error_code, e->request_code);
        return 0;
    });
    Host host;
    host.display = bare ? XOpenDisplay (nullptr) : prepareBareXServer();
    if (host.display == nullptr)
        fail ("no X display");
    const int parentScale = parentAtTwice ? 2 : 1;
    host.parent = XCreateSimpleWindow (host.display, DefaultRootWindow (host.display), 0, 0,
                                       (unsigned) (width * parentScale), (unsigned) (height * parentScale), 0, 0, 0);
    XMapWindow (host.display, host.parent);
    const uint64_t empty = picture (host);
    loadUi (host, binary, uiUri);

    // As hosts do, the window grows to the size the UI asks for (in the
    // host's units: twice that in pixels at 200 %).
    static bool grownTwice = false;
    grownTwice = parentAtTwice;
    LV2UI_Resize resize { &host, [] (LV2UI_Feature_Handle handle, int w, int h) {
                             std::cout << "size " << w << " " << h << std::endl;
                             const auto* resized = static_cast<Host*> (handle);
                             const int by = grownTwice ? 2 : 1;
                             XResizeWindow (resized->display, resized->parent, (unsigned) (w * by),
                                            (unsigned) (h * by));
                             if (grownTwice)
                                 XSync (resized->display, False);
                             return 0;
                         } };
    LV2UI_Touch touch { &host, [] (LV2UI_Feature_Handle handle, uint32_t port, bool grabbed) {
                           static_cast<Host*> (handle)->touches.emplace_back (port, grabbed);
                       } };
    const LV2_Feature parentFeature { LV2_UI__parent, (void*) (uintptr_t) host.parent };
    const LV2_Feature resizeFeature { LV2_UI__resize, &resize };
    const LV2_Feature touchFeature { LV2_UI__touch, &touch };
    const LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
    LV2_URID_Map map { nullptr, mapUri };
    const LV2_Options_Option options[] = { { LV2_OPTIONS_INSTANCE, 0, mapUri (nullptr, LV2_UI__scaleFactor),
                                             sizeof scale, mapUri (nullptr, LV2_ATOM__Float), &scale },
                                           { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };
    const LV2_Feature mapFeature { LV2_URID__map, &map };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, (void*) options };
    // The scale's features last: without --scale the list ends before them.
    const LV2_Feature* features[] = {
        &parentFeature,  &resizeFeature, &touchFeature, &idleFeature, scale > 0.0f ? &mapFeature : nullptr,
        &optionsFeature, nullptr
    };

    auto shown = openWithValues (host, argv[2], bundle, features, defaults, empty);
    if (grownAfterOpen)
    {
        for (const auto window : { host.parent, host.widget })
            XResizeWindow (host.display, window, 2 * width, 2 * height);
        XSync (host.display, False);
        pumpUntil (
            host,
            [&] {
                return faceRuleRuns (host.display, host.parent, 0, 0, 2) == std::vector<int> { 2, 2 };
            },
            "the panel to fill its grown window");
        shown = settledPicture (host, empty);
    }
    if (const int shownAt = parentAtTwice || grownAfterOpen ? 2 : (int) scale; shownAt > 0)
    {
        Window root;
        int x, y;
        unsigned w = 0, h = 0, border, depth;
        XGetGeometry (host.display, host.widget, &root, &x, &y, &w, &h, &border, &depth);
        std::cout << "window " << w << " " << h << "\nrules";
        for (const int run : faceRuleRuns (host.display, host.parent, 0, 0, shownAt))
            std::cout << " " << run;
        std::cout << std::endl;
    }
    checkPanelFollowsHost (host, firstMaximum, defaults[0], shown);
    checkHostFollowsPanel (host, wheelX, wheelY);

    // Hosts close the editor window and open it again.
    host.descriptor->cleanup (host.ui);
    XSync (host.display, False);
    if (openWithValues (host, argv[2], bundle, features, defaults, empty) != shown)
        fail ("the reopened panel looks different");
    std::cout << "reopened" << std::endl;
    host.descriptor->cleanup (host.ui);

    if (cycles > 0)
    {
        const BusyThread busy (growMegabytes);
        const auto faultsBefore = busy.faults();
        for (int i = 0; i < cycles; ++i)
        {
            open (host, argv[2], bundle.c_str(), features);
            if (plantFork)
                if (! startChildAsTheFrameworkDoes())
                    fail ("the planted child failed");
            for (uint32_t port = 0; port < defaults.size(); ++port)
                sendValue (host, port, defaults[port]);
            settledPicture (host, empty);
            host.descriptor->cleanup (host.ui);
            XSync (host.display, False);
        }
        std::cout << "faults " << busy.faults() - faultsBefore << "\nmissed " << busy.missed() << std::endl;
    }

    if (idleSeconds > 0)
    {
        const auto alone = idleFor (nullptr, idleSeconds);
        const auto threadsAlone = threadsOfThisProcess();
        open (host, argv[2], bundle.c_str(), features);
        for (uint32_t port = 0; port < defaults.size(); ++port)
            sendValue (host, port, defaults[port]);
        settledPicture (host, empty);
        const auto withPanel = idleFor (&host, idleSeconds);
        const auto threadsWithPanel = threadsOfThisProcess();
        host.descriptor->cleanup (host.ui);
        std::cout << "threads alone " << threadsAlone << " with the panel " << threadsWithPanel << std::endl;
        std::cout << "wake-ups alone " << alone << " with the panel " << withPanel << " in " << idleSeconds << " s"
                  << std::endl;
    }

    XSync (host.display, False);
    for (const auto& [code, request] : xErrors)
        std::cout << "x-error " << code << " " << request << std::endl;

    XDestroyWindow (host.display, host.parent);
    XCloseDisplay (host.display);
    for (auto* node : { bundleUri, pluginUri })
        lilv_node_free (node);
    lilv_world_free (world);
    return 0;
}
