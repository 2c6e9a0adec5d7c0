// Xlib's headers and macros stay in this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include "x11/HostLoop.h"
#include "x11/QueuedXEvents.h"

// In no public header: one pass of the framework's own loop over its fds.
namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

// Makes the calling thread the message thread, then runs passes until one finds nothing pending;
// passing true makes an idle pass return false instead of sleeping.
void dispatchPendingEvents()
{
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    while (juce::detail::dispatchNextMessageOnSystemQueue (true))
    {}
    handleQueuedXEvents();
}

std::vector<int> hostLoopFds()
{
    return juce::LinuxEventLoopInternal::getRegisteredFds();
}

// Runs the callback for one descriptor, such as one from hostLoopFds, instead of draining the
// whole loop.
void handleHostLoopFd (int fd)
{
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
    handleQueuedXEvents();
}

// Returns false and leaves width and height untouched when there is no display, the window is 0 or
// the query fails.
bool nativeWindowSize (unsigned long window, int& width, int& height)
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr || window == 0)
        return false;
    auto& x = *juce::X11Symbols::getInstance();
    // Held until return, so other threads taking this lock cannot use the display during the
    // query.
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    ::Window root;
    int left, top;
    unsigned int w = 0, h = 0, border, depth;
    // A zero status means failure, so the caller's sizes are written only after this check.
    if (x.xGetGeometry (display, (::Drawable) window, &root, &left, &top, &w, &h, &border, &depth) == 0)
        return false;
    width = (int) w;
    height = (int) h;
    return true;
}
