// Xlib's headers and macros stay in this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include "x11/QueuedXEvents.h"

void handleQueuedXEvents()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    auto& x = *juce::X11Symbols::getInstance();
    int fd = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // QueuedAlready reads nothing from the socket: only what Xlib holds.
        if (x.xEventsQueued (display, QueuedAlready) > 0)
            fd = x.xConnectionNumber (display);
    }
    // The framework's own handler for the connection, as poll would call it.
    if (fd >= 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
}
