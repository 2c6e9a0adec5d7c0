// A small VST3 host on the SDK's hosting code and Xlib, as Linux hosts open
// a plug-in's editor: it creates the component and its controller, connects
// them, asks the controller for its view, gives it the host's content scale
// and embeds it in a window of its own, with a frame that resizes that
// window and runs the view's files and timers in the host's own loop (as
// Linux hosts must: the view is called on that loop's thread only).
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
// module loaded, then with its view open and the host's loop running), and "x-error CODE REQUEST" for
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

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace Steinberg
{
DEF_CLASS_IID (IPlugViewContentScaleSupport)
DEF_CLASS_IID (IPlugFrame)
namespace Linux
{
DEF_CLASS_IID (IRunLoop)
}
} // namespace Steinberg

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

// The view's frame: it resizes the host's window for the view, and is the
// host's run loop, which calls the view's file handlers when their files
// are readable and its timers when they are due, on the host's thread.
class Frame final : public IPlugFrame, public Linux::IRunLoop
{
public:
    explicit Frame (Display* displayIn) : display (displayIn) {}

    Window window = 0;

    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* newSize) override
    {
        if (view == nullptr || newSize == nullptr)
            return kInvalidArgument;
        XResizeWindow (display, window, (unsigned) newSize->getWidth(), (unsigned) newSize->getHeight());
        return view->onSize (newSize);
    }

    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        handlers.push_back ({ handler, fd });
        return kResultTrue;
    }

    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override
    {
        forget (handlers, handler);
        return kResultTrue;
    }

    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        const auto interval = std::chrono::milliseconds (std::max<Linux::TimerInterval> (milliseconds, 1));
        timers.push_back ({ handler, interval, Clock::now() + interval });
        return kResultTrue;
    }

    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override
    {
        forget (timers, handler);
        return kResultTrue;
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** object) override
    {
        if (FUnknownPrivate::iidEqual (iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
            *object = static_cast<IPlugFrame*> (this);
        else if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
            *object = static_cast<Linux::IRunLoop*> (this);
        else
            return *object = nullptr, kNoInterface;
        return kResultOk;
    }

    // Lives as long as the host's window: nothing to count.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    // One turn of the loop: waits until a file is readable or a timer is due
    // (at most `limit`) and calls them.
    void turn (std::chrono::milliseconds limit)
    {
        auto wait = limit;
        const auto now = Clock::now();
        for (const auto& t : timers)
            wait = std::min (wait, std::max (std::chrono::milliseconds (0),
                                             std::chrono::duration_cast<std::chrono::milliseconds> (t.due - now)));
        std::vector<pollfd> files;
        for (const auto& h : handlers)
            files.push_back ({ h.fd, POLLIN, 0 });
        poll (files.data(), files.size(), (int) wait.count());

        // A handler or timer may register or unregister others as it runs.
        for (const auto& file : files)
            if ((file.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                for (const auto& h : std::vector<Handler> (handlers))
                    if (h.fd == file.fd && isRegistered (h.handler))
                        h.handler->onFDIsSet (h.fd);
        const auto after = Clock::now();
        for (const auto& t : std::vector<Timer> (timers))
            if (t.due <= after)
                for (auto& registered : timers)
                    if (registered.handler == t.handler)
                    {
                        registered.due = after + registered.interval;
                        t.handler->onTimer();
                        break;
                    }
    }

    void runFor (std::chrono::seconds seconds)
    {
        const auto end = Clock::now() + seconds;
        while (Clock::now() < end)
            turn (std::chrono::duration_cast<std::chrono::milliseconds> (end - Clock::now())
                  + std::chrono::milliseconds (1));
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Handler
    {
        Linux::IEventHandler* handler;
        Linux::FileDescriptor fd;
    };
    struct Timer
    {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

    // Every registration of `handler`.
    template <typename Registration, typename HandlerType>
    static void forget (std::vector<Registration>& registrations, HandlerType* handler)
    {
        registrations.erase (std::remove_if (registrations.begin(), registrations.end(),
                                             [handler] (const Registration& r) { return r.handler == handler; }),
                             registrations.end());
    }

    bool isRegistered (Linux::IEventHandler* handler) const
    {
        return std::any_of (handlers.begin(), handlers.end(),
                            [handler] (const Handler& h) { return h.handler == handler; });
    }

    Display* display;
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
};

// The editor in a window of the host's, at the host's scale.
struct OpenView
{
    OpenView (Display* displayIn, Plugin& plugin, float scale) : display (displayIn), frame (displayIn)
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
        frame.window = window;
        view->setFrame (&frame);
        if (view->attached ((void*) (uintptr_t) window, kPlatformTypeX11EmbedWindowID) != kResultOk)
            fail ("the view did not attach");
        // As hosts size the view to the window they made for it.
        view->onSize (&size);
    }

    ~OpenView()
    {
        view->removed();
        view->setFrame (nullptr);
        view = nullptr;
        XDestroyWindow (display, window);
        XSync (display, False);
    }

    // The face's rules, once the view has drawn them.
    std::vector<int> drawnRules()
    {
        const int scale = size.getWidth() / 680;
        const auto end = std::chrono::steady_clock::now() + patience;
        for (;;)
        {
            if (auto runs = faceRuleRuns (display, window, 0, 0, scale); runs.size() >= 2)
                return runs;
            if (std::chrono::steady_clock::now() > end)
                fail ("the view never drew its face");
            frame.turn (std::chrono::milliseconds (5));
        }
    }

    Display* display;
    Frame frame;
    IPtr<IPlugView> view;
    ViewRect size;
    Window window = 0;
};

// The process's wake-ups while the host idles: with a view, its loop runs.
long idleFor (int seconds, OpenView* view)
{
    const auto before = wakeUpsOf();
    if (view != nullptr)
        view->frame.runFor (std::chrono::seconds (seconds));
    else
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
            OpenView view (display, plugin, scale);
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
                OpenView view (display, plugin, scale);
                if (plantFork && ! startChildAsTheFrameworkDoes())
                    fail ("the planted child failed");
                view.drawnRules();
            }
            std::cout << "faults " << busy.faults() - faultsBefore << "\nmissed " << busy.missed() << std::endl;
        }

        if (idleSeconds > 0)
        {
            const auto alone = idleFor (idleSeconds, nullptr);
            OpenView view (display, plugin, scale);
            view.drawnRules();
            const auto withView = idleFor (idleSeconds, &view);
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
