#pragma once

// The embedding seam: the panel inside a host's own X11 window, for a plug-in
// format's UI (an LV2 UI, a CLAP GUI), with no framework processor. The
// format's file hands it the values to start from and the callbacks for a
// value and a gesture's begin and end, a parent window and a scale, passes
// it the host's values, and calls it from the host's loop. Everything runs
// on the host's UI thread, and nothing of the panel's own polls: no thread
// or timer of its own, only the host's calls.
#include "editor/Panel.h"
#include "editor/ValueBinding.h"
#include "x11/HostLoop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <vector>

namespace
{
class EmbeddedPanel : private juce::ComponentListener
{
public:
    // A host's timer, while the loop says one is due, at this period.
    static constexpr int timerPeriodMs = 10;

    EmbeddedPanel (const ParameterValues& values, PanelCallbacks callbacks) : binding (values, std::move (callbacks))
    {
        // The host's loop calls every timer from now on (see onTimer).
        juce::Timer::runTimersOnTheCallersLoop();
        panel = std::make_unique<Panel> (binding);
        // The panel covers its window: the window itself paints nothing.
        panel->setOpaque (true);
        window.addAndMakeVisible (*panel);
        window.addComponentListener (this);
    }

    ~EmbeddedPanel() override
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        window.removeComponentListener (this);
        window.removeFromDesktop();
        window.removeAllChildren();
        panel.reset();
    }

    // Physical pixels per panel pixel, from the host (0.5 to 4); false, and
    // nothing changed, for anything else. Without it, the panel takes the
    // desktop's scale when it is embedded, or its parent's (fitParent).
    bool setScale (float hostScale)
    {
        if (! (hostScale >= 0.5f && hostScale <= 4.0f))
            return false;
        scaleFromHost = true;
        applyScale (hostScale);
        return true;
    }

    // Inside the host's X11 window (its id), at the top left, shown: the
    // panel's own window, or 0 if the framework could not make one. The
    // panel sits in a window of its own: a window's own transform scales
    // neither its painting nor its mouse, a child's does both.
    unsigned long embedIn (unsigned long parentWindow)
    {
        parent = parentWindow;
        if (! scaleFromHost)
            applyScale ((float) desktopScale());
        window.addToDesktop (0, (void*) parent);
        window.setVisible (true);
        // The framework's window takes the scale of the display it is on.
        if (const auto onDisplay = platformScale(); ! juce::approximatelyEqual (onDisplay, windowScale))
            applyScale (scale);
        return (unsigned long) (juce::pointer_sized_uint) window.getWindowHandle();
    }

    // Where the host passed no scale: a parent window the host made larger
    // than the panel by a factor (a host drawn at 200 % that scales what the
    // panel asks for) sets the panel's scale to it, in quarter steps. Call it
    // once the host has answered the panel's size. True if the scale changed.
    bool fitParent()
    {
        int w = 0, h = 0;
        return parent != 0 && nativeWindowSize (parent, w, h) && fit (w, h, 1.25);
    }

    // The panel's size in physical pixels, as X11 sizes windows.
    int width() const { return juce::roundToInt (panelWidth * scale); }
    int height() const { return juce::roundToInt (panelHeight * scale); }

    void setVisible (bool shown) { window.setVisible (shown); }

    // A value from the host (its controls, automation, a preset): the panel
    // shows it and sends nothing back.
    void show (const ParameterInfo& info, float value) { binding.show (info, value); }

    // The host's loop. An LV2 host calls idle() at its own rate. A host that
    // watches fds (CLAP's posix-fd-support) watches fds() for reading and
    // calls onFd() for each that is ready; it asks for the list again after
    // every call (the framework opens its X connection late). Each returns
    // the milliseconds until a timer of the panel's is due, or -1 while none
    // runs: a host's timer (CLAP's timer-support), at timerPeriodMs, calls
    // onTimer() while it is not -1, and rests otherwise.
    static int idle()
    {
        dispatchPendingEvents();
        return onTimer();
    }

    static std::vector<int> fds() { return hostLoopFds(); }

    static int onFd (int fd)
    {
        handleHostLoopFd (fd);
        return juce::Timer::callExpiredTimers();
    }

    static int onTimer()
    {
        juce::Timer::callExpiredTimers();
        dispatchPendingEvents();
        // What that handled may have started a timer.
        return juce::Timer::callExpiredTimers();
    }

private:
    // The largest quarter step at which the panel fits in physical pixels,
    // from `least` up, where no host scale holds.
    bool fit (int w, int h, double least)
    {
        const double f = std::floor (std::min ((double) w / panelWidth, (double) h / panelHeight) * 4.0) / 4.0;
        if (scaleFromHost || applying || f < least || f > 4.0 || juce::approximatelyEqual ((float) f, scale))
            return false;
        applyScale ((float) f);
        return true;
    }

    // A host that resizes the panel's own window to fill its own (as toolkit
    // wrappers do) gets the panel at that size too, where it passed no scale.
    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (wasResized)
            fit (juce::roundToInt ((float) window.getWidth() * windowScale),
                 juce::roundToInt ((float) window.getHeight() * windowScale), 1.0);
    }

    double desktopScale() const
    {
        auto& desktop = juce::Desktop::getInstance();
        const auto* display = desktop.getDisplays().getPrimaryDisplay();
        return display != nullptr ? display->scale / (double) desktop.getGlobalScaleFactor() : 1.0;
    }

    float platformScale() const
    {
        const auto* peer = window.getPeer();
        return peer != nullptr ? (float) peer->getPlatformScaleFactor() : (float) desktopScale();
    }

    // The framework's window scales by its display's factor itself; the
    // panel's transform makes up the rest.
    void applyScale (float physical)
    {
        const juce::ScopedValueSetter<bool> inHand (applying, true);
        scale = physical;
        windowScale = platformScale();
        panel->setTransform (juce::AffineTransform::scale (scale / windowScale));
        window.setSize (juce::roundToInt (panelWidth * scale / windowScale),
                        juce::roundToInt (panelHeight * scale / windowScale));
    }

    struct OnThisThread
    {
        OnThisThread() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }
    };

    juce::ScopedJuceInitialiser_GUI framework;
    OnThisThread messageThread;
    ValueBinding binding;
    juce::Component window;
    std::unique_ptr<Panel> panel;
    unsigned long parent = 0;
    float scale = 1.0f, windowScale = 1.0f;
    bool scaleFromHost = false, applying = false;
};
} // namespace
