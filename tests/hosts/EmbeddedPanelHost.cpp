// The embedding seam on a host's loop of fds and a timer, as a CLAP host runs
// a GUI through posix-fd-support and timer-support: it polls the seam's fds
// for reading and calls onFd for each ready one, and runs a timer of the
// seam's period, calling onTimer, only while the seam says a timer is due.
// No idle call, nothing else drives it.
//
//   embedded_panel_host CYCLES REST_SECONDS
//
// Made in a window of the host's, scaled to 2, shown, sent a value, turned
// with the wheel, hidden and destroyed, CYCLES times. Printed, one a line:
// "size W H" (the panel's size at 2), "rules H1 H2" (the face's rules as drawn,
// see faceRuleRuns), "heard ..." (the callbacks a wheel turn made, first
// cycle), "threads A P" (the process's threads before the first panel and
// with the last one), and "wake-ups W in S s" (with the panel open and left
// alone). Every wait ends on what it waits for; the bound only stops a
// broken build from hanging.
#include "editor/EmbeddedPanel.h"
#include "tests/helpers/FaceRules.h"
#include "tests/helpers/WakeUps.h"

#include "x11/BareXServer.h" // last: Xlib defines None, Bool and friends as macros

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail (const std::string& message)
{
    std::cerr << "embedded_panel_host: " << message << "\n";
    std::exit (1);
}

long threadsOfThisProcess()
{
    long n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        ++n;
    return n;
}

// The host's loop: poll until `done` holds or `until` passes, with the seam's
// timer registered only while it asks for one.
struct HostLoop
{
    int nextTimer = EmbeddedPanel::onTimer();
    long timerCalls = 0;

    bool runUntil (const std::function<bool()>& done, Clock::time_point until)
    {
        auto timerDue = Clock::now() + std::chrono::milliseconds (EmbeddedPanel::timerPeriodMs);
        while (! done())
        {
            const auto now = Clock::now();
            if (now >= until)
                return false;
            auto wait = until - now;
            if (nextTimer >= 0)
                wait = std::min<Clock::duration> (wait, std::max<Clock::duration> (timerDue - now, {}));
            std::vector<pollfd> watched;
            for (const int fd : EmbeddedPanel::fds())
                watched.push_back ({ fd, POLLIN, 0 });
            const auto ms = (int) std::chrono::ceil<std::chrono::milliseconds> (wait).count();
            if (poll (watched.data(), watched.size(), ms) < 0)
                fail ("poll failed");
            for (const auto& w : watched)
                if ((w.revents & POLLIN) != 0)
                    nextTimer = EmbeddedPanel::onFd (w.fd);
            if (nextTimer >= 0 && Clock::now() >= timerDue)
            {
                ++timerCalls;
                nextTimer = EmbeddedPanel::onTimer();
                timerDue = Clock::now() + std::chrono::milliseconds (EmbeddedPanel::timerPeriodMs);
            }
        }
        return true;
    }

    void waitFor (const std::function<bool()>& done, const char* what)
    {
        if (! runUntil (done, Clock::now() + std::chrono::seconds (120)))
            fail (std::string ("gave up waiting: ") + what);
    }
};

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
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
        fail ("usage: embedded_panel_host CYCLES REST_SECONDS");
    const int cycles = std::atoi (argv[1]), restSeconds = std::atoi (argv[2]);
    auto* display = prepareBareXServer();
    if (display == nullptr)
        fail ("no X display");
    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1360, 724, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);
    const auto threadsBefore = threadsOfThisProcess();

    std::vector<std::string> heard;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        heard.clear();
        auto panel = std::make_unique<EmbeddedPanel> (
            defaultParameterValues(),
            PanelCallbacks { [&] (const ParameterInfo& info, float v) {
                                heard.push_back (std::string ("value ") + info.id + " " + std::to_string ((int) v));
                            },
                             [&] (const ParameterInfo& info) { heard.push_back (std::string ("begin ") + info.id); },
                             [&] (const ParameterInfo& info) { heard.push_back (std::string ("end ") + info.id); } });
        if (! panel->setScale (2.0f))
            fail ("the scale was refused");
        const auto window = (Window) panel->embedIn (parent);
        if (window == 0)
            fail ("no window");
        HostLoop loop;
        if (cycle == 0)
            std::cout << "size " << panel->width() << " " << panel->height() << std::endl;

        // Drawn at 2, and a value from the host moves the Drive dial off its start.
        panel->show (params::drive, 0.0f);
        loop.waitFor (
            [&] {
                return faceRuleRuns (display, parent, 0, 0, 2) == std::vector<int> { 2, 2 };
            },
            "the panel drawn at 2");
        if (cycle == 0)
            std::cout << "rules 2 2" << std::endl;

        // The Drive dial's centre, at 2.
        wheel (display, window, 154, 402);
        loop.waitFor ([&] { return heard.size() >= 3; }, "the panel to answer the wheel");
        if (! heard.empty() && cycle == 0)
        {
            std::cout << "heard";
            for (const auto& h : heard)
                std::cout << " | " << h;
            std::cout << std::endl;
        }

        panel->setVisible (false);
        panel->setVisible (true);
        if (cycle == cycles - 1 && restSeconds > 0)
        {
            // Settled, then left alone.
            loop.runUntil ([] { return false; }, Clock::now() + std::chrono::seconds (1));
            const auto before = wakeUpsOf();
            loop.runUntil ([] { return false; }, Clock::now() + std::chrono::seconds (restSeconds));
            std::cout << "wake-ups " << wakeUpsOf() - before << " in " << restSeconds << " s" << std::endl;
            std::cout << "threads " << threadsBefore << " " << threadsOfThisProcess() << std::endl;
        }
        panel.reset();
        XSync (display, False);
    }
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
    return 0;
}
