// A small VST3 host on the SDK's hosting code and Xlib, as hosts open a
// plug-in's editor: it creates the component and its controller, connects
// them, asks the controller for its view, gives it the host's content scale
// and embeds it in a window of its own. It offers the view no run loop.
//
//   vst3_view_host BUNDLE [--bare] [--scale F] [--cycles N] [--grow MB]
//                  [--plant-fork] [--idle S]
//
// Printed, one a line: "size W H" (the view's size at that scale), "rules
// H1 H2 ..." (down a column of the drawn view, the height of each run of
// the face's rule colour), "faults F" and "missed M" (as lv2_ui_host: a
// thread that works as an audio thread in MB of memory, while the view is
// opened and closed N more times; --plant-fork forks at each open),
// "wake-ups alone A with the view P in S s" (the process, idle with the
// module loaded, then with its view open), and "x-error CODE REQUEST" for
// each X request that failed in the process. --bare leaves the X server as
// it is, without the atoms a window manager makes.
#include "pluginterfaces/base/funknownimpl.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include "x11/BareXServer.h"
#include "tests/helpers/FaceRules.h"
#include "tests/helpers/HostProbes.h"
#include "tests/helpers/WakeUps.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace Steinberg
{
DEF_CLASS_IID (IPlugViewContentScaleSupport)
}

namespace
{
using namespace Steinberg;

constexpr auto patience = std::chrono::seconds (120);

[[noreturn]] void fail (const std::string& message)
{
    std::cerr << "vst3_view_host: " << message << "\n";
    std::exit (1);
}

std::vector<std::pair<int, int>> xErrors;

// The plug-in as a host holds it: component and controller, connected.
struct Plugin
{
    explicit Plugin (VST3::Hosting::Module& module)
    {
        const auto& factory = module.getFactory();
        const auto classes = factory.classInfos();
        if (classes.empty())
            fail ("the factory lists no class");
        component = factory.createInstance<Vst::IComponent> (classes[0].ID());
        if (! component || component->initialize (&host) != kResultOk)
            fail ("the component did not start");
        TUID controllerId {};
        if (component->getControllerClassId (controllerId) != kResultOk)
            fail ("the component names no controller");
        controller = factory.createInstance<Vst::IEditController> (VST3::UID::fromTUID (controllerId));
        if (! controller || controller->initialize (&host) != kResultOk)
            fail ("the controller did not start");
        componentPoint = U::cast<Vst::IConnectionPoint> (component);
        controllerPoint = U::cast<Vst::IConnectionPoint> (controller);
        if (! componentPoint || ! controllerPoint)
            fail ("component and controller cannot be connected");
        componentPoint->connect (controllerPoint);
        controllerPoint->connect (componentPoint);
    }

    ~Plugin()
    {
        componentPoint->disconnect (controllerPoint);
        controllerPoint->disconnect (componentPoint);
        controller->terminate();
        component->terminate();
    }

    Vst::HostApplication host;
    IPtr<Vst::IComponent> component;
    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> componentPoint, controllerPoint;
};

// The editor in a window of the host's, at the host's scale.
struct OpenView
{
    OpenView (Display* displayIn, Plugin& plugin, float scale) : display (displayIn)
    {
        view = owned (plugin.controller->createView (Vst::ViewType::kEditor));
        if (! view || view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
            fail ("no X11 view");
        if (scale > 0.0f)
        {
            auto scaling = U::cast<IPlugViewContentScaleSupport> (view);
            if (! scaling || scaling->setContentScaleFactor (scale) != kResultTrue)
                fail ("the view takes no content scale");
        }
        if (view->getSize (&size) != kResultOk || size.getWidth() <= 0 || size.getHeight() <= 0)
            fail ("the view has no size");
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, (unsigned) size.getWidth(),
                                      (unsigned) size.getHeight(), 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);
        if (view->attached ((void*) (uintptr_t) window, kPlatformTypeX11EmbedWindowID) != kResultOk)
            fail ("the view did not attach");
        // As hosts size the view to the window they made for it.
        view->onSize (&size);
    }

    ~OpenView()
    {
        view->removed();
        view = nullptr;
        XDestroyWindow (display, window);
        XSync (display, False);
    }

    // The face's rules, once the view has drawn them.
    std::vector<int> drawnRules() const
    {
        const int scale = size.getWidth() / 680;
        const auto end = std::chrono::steady_clock::now() + patience;
        for (;;)
        {
            if (auto runs = faceRuleRuns (display, window, 0, 0, scale); runs.size() >= 2)
                return runs;
            if (std::chrono::steady_clock::now() > end)
                fail ("the view never drew its face");
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    Display* display;
    IPtr<IPlugView> view;
    ViewRect size;
    Window window = 0;
};

long idleFor (int seconds)
{
    const auto before = wakeUpsOf();
    std::this_thread::sleep_for (std::chrono::seconds (seconds));
    return wakeUpsOf() - before;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        fail ("usage: vst3_view_host BUNDLE [--bare] [--scale F] [--cycles N] [--grow MB] [--plant-fork] [--idle S]");
    std::string unknown;
    const auto probes = probeOptions (argc, argv, 2, unknown);
    if (! probes)
        fail ("unknown option " + unknown);
    const auto [bare, plantFork, cycles, idleSeconds, scale, growMegabytes] = *probes;

    // As a host without an X error handler of its own would end, but noted.
    XSetErrorHandler ([] (Display*, XErrorEvent* e) {
        xErrors.emplace_back (e->error_code, e->request_code);
        return 0;
    });
    Display* display = bare ? XOpenDisplay (nullptr) : prepareBareXServer();
    if (display == nullptr)
        fail ("no X display");

    std::string error;
    auto module = VST3::Hosting::Module::create (argv[1], error);
    if (! module)
        fail ("cannot load " + std::string (argv[1]) + ": " + error);
    {
        Plugin plugin (*module);
        {
            const OpenView view (display, plugin, scale);
            std::cout << "size " << view.size.getWidth() << " " << view.size.getHeight() << std::endl;
            std::cout << "rules";
            for (const int run : view.drawnRules())
                std::cout << " " << run;
            std::cout << std::endl;
        }

        if (cycles > 0)
        {
            const BusyThread busy (growMegabytes);
            const auto faultsBefore = busy.faults();
            for (int i = 0; i < cycles; ++i)
            {
                const OpenView view (display, plugin, scale);
                if (plantFork && ! startChildAsTheFrameworkDoes())
                    fail ("the planted child failed");
                view.drawnRules();
            }
            std::cout << "faults " << busy.faults() - faultsBefore << "\nmissed " << busy.missed() << std::endl;
        }

        if (idleSeconds > 0)
        {
            const auto alone = idleFor (idleSeconds);
            const OpenView view (display, plugin, scale);
            view.drawnRules();
            const auto withView = idleFor (idleSeconds);
            std::cout << "wake-ups alone " << alone << " with the view " << withView << " in " << idleSeconds << " s"
                      << std::endl;
        }
    }
    module = nullptr;

    XSync (display, False);
    for (const auto& [code, request] : xErrors)
        std::cout << "x-error " << code << " " << request << std::endl;
    XCloseDisplay (display);
    return 0;
}
