#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <initializer_list>

// A virtual X server without a window manager lacks the EWMH atoms that the
// framework only looks up "if they exist"; putting a window on screen then
// fails with BadAtom. A desktop always has them, so create them up front.
// Returns the connection, which must stay open: the server forgets atoms when
// its last client leaves.
inline Display* prepareBareXServer()
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return nullptr;
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                              "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE_COMBO",
                              "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_NET_ACTIVE_WINDOW" })
        XInternAtom (display, name, False);
    XSync (display, False);
    return display;
}
