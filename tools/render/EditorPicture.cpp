// The one source file of render that speaks to the X server itself, so that
// Xlib's macros (None, Bool, Status...) reach no other code.
#include "tools/render/EditorPicture.h"

#include "harness/PluginHelpers.h"
#include "tools/render/Failure.h"

#include "x11/BareXServer.h"

namespace
{
// The screen's pixels in `bounds`, or an invalid image if they cannot be read.
juce::Image screenPixels (Display* display, juce::Rectangle<int> bounds)
{
    XImage* shot = XGetImage (display, DefaultRootWindow (display), bounds.getX(), bounds.getY(),
                              (unsigned int) bounds.getWidth(), (unsigned int) bounds.getHeight(), AllPlanes, ZPixmap);
    if (shot == nullptr)
        return {};
    juce::Image image (juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), true);
    for (int y = 0; y < bounds.getHeight(); ++y)
        for (int x = 0; x < bounds.getWidth(); ++x)
        {
            const auto pixel = XGetPixel (shot, x, y);
            image.setPixelAt (x, y,
                              juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff),
                                            (juce::uint8) (pixel & 0xff)));
        }
    XDestroyImage (shot);
    return image;
}

// How many pixels of two images of one size differ (beyond rounding in the
// pixel format).
int differingPixels (const juce::Image& a, const juce::Image& b)
{
    int differing = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            if (std::abs (p.getRed() - q.getRed()) > 2 || std::abs (p.getGreen() - q.getGreen()) > 2
                || std::abs (p.getBlue() - q.getBlue()) > 2)
                ++differing;
        }
    return differing;
}

// The plug-in draws into a window of its own inside the host's: it has drawn
// once the screen there shows neither the host's empty frame nor one flat
// colour (an unpainted window), and holds still from one look to the next.
bool pluginHasDrawn (const juce::Image& screen, const juce::Image& previous, const juce::Image& hostFrame)
{
    if (! screen.isValid() || ! previous.isValid() || screen.getBounds() != hostFrame.getBounds())
        return false;
    const juce::Image flat (juce::Image::RGB, screen.getWidth(), screen.getHeight(), false);
    juce::Graphics (flat).fillAll (screen.getPixelAt (0, 0));
    const int area = screen.getWidth() * screen.getHeight();
    return differingPixels (screen, hostFrame) > area / 2 && differingPixels (screen, flat) > area / 20
           && differingPixels (screen, previous) == 0;
}

} // namespace

namespace editorpicture
{
BareDisplay::BareDisplay() : display (prepareBareXServer())
{}

BareDisplay::~BareDisplay()
{
    if (display != nullptr)
        XCloseDisplay (static_cast<Display*> (display));
}

juce::Image editorImage (juce::AudioPluginInstance& p)
{
    pluginhelpers::OpenedEditor editor (p);
    if (editor.get() == nullptr)
        throw Failure { "the plug-in has no editor" };
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);

    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        throw Failure { "no X display for the editor picture" };
    juce::Image image, previous;
    const bool drawn = pluginhelpers::dispatchUntil ([&] {
        if (! editor->isShowing())
            return false;
        const auto hostFrame = editor->createComponentSnapshot (editor->getLocalBounds());
        previous = image;
        image = screenPixels (display, editor->getScreenBounds());
        return pluginHasDrawn (image, previous, hostFrame);
    });
    XCloseDisplay (display);
    editor.close();
    if (! image.isValid())
        throw Failure { "could not read the editor's window back from the screen" };
    if (! drawn)
        throw Failure { "the editor's window never showed on the screen" };
    return image;
}
} // namespace editorpicture
