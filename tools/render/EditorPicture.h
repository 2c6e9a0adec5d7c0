#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/PluginHelpers.h"
#include "tools/render/Failure.h"

#include "support/BareXServer.h"

// The hosted editor, shown on screen and read back. Include last: Xlib
// defines None, Bool and friends as macros.
namespace
{
// Shows the hosted editor on screen and reads the screen back, so the picture
// is what the host window shows, the plug-in's own drawing included.
juce::Image editorImage (juce::AudioPluginInstance& p)
{
    pluginhelpers::OpenedEditor editor (p);
    if (editor.get() == nullptr)
        throw Failure { "the plug-in has no editor" };
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);

    const auto bounds = editor->getScreenBounds();
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        throw Failure { "no X display for the editor picture" };
    XImage* shot = XGetImage (display, DefaultRootWindow (display), bounds.getX(), bounds.getY(),
                              (unsigned int) bounds.getWidth(), (unsigned int) bounds.getHeight(), AllPlanes, ZPixmap);
    juce::Image image (juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), true);
    if (shot != nullptr)
    {
        for (int y = 0; y < bounds.getHeight(); ++y)
            for (int x = 0; x < bounds.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (shot, x, y);
                image.setPixelAt (x, y, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff),
                                                      (juce::uint8) ((pixel >> 8) & 0xff), (juce::uint8) (pixel & 0xff)));
            }
        XDestroyImage (shot);
    }
    XCloseDisplay (display);
    editor.close();
    if (shot == nullptr)
        throw Failure { "could not read the editor's window back from the screen" };
    return image;
}
} // namespace
