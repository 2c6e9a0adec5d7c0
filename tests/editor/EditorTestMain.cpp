// Editor tests run under a bare virtual X server. Without a window manager the
// EWMH atoms the framework looks up "if they exist" are missing, and putting a
// window on the desktop then fails with BadAtom. A desktop always has them, so
// create them before the framework opens its display.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h> // last: it defines None, Bool and friends as macros

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    if (auto* display = XOpenDisplay (nullptr))
    {
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR",
                                  "_NET_WM_WINDOW_TYPE_COMBO", "_NET_FRAME_EXTENTS", "_NET_WORKAREA" })
            XInternAtom (display, name, False);
        XSync (display, False);
        // Keep the connection open: the server forgets atoms when its last client leaves.
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
