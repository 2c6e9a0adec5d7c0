#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <utility>
#include <vector>

// Down the column of the panel's face between its third and fourth dials,
// clear of every control, in a window that shows the panel at `scale` from
// its top-left corner at (left, top): the height of each run of the face's
// rule colour. A face drawn at the window's density shows its two rules
// (under the title, above the footer) as runs of `scale` rows each; a face
// stretched to it shows blurred rows of other colours instead.
inline std::vector<int> faceRuleRuns (Display* display, Window window, int left, int top, int scale)
{
    constexpr unsigned long ruleColour = 0xD9D1C5;
    constexpr int panelHeight = 362, column = 335;
    std::vector<int> runs;
    XSync (display, False);
    XImage* image = XGetImage (display, window, left + column * scale, top, 1, (unsigned) (panelHeight * scale),
                               AllPlanes, ZPixmap);
    if (image == nullptr)
        return runs;
    int run = 0;
    for (int y = 0; y < panelHeight * scale; ++y)
    {
        if ((XGetPixel (image, 0, y) & 0xFFFFFF) == ruleColour)
            ++run;
        else if (run > 0)
            runs.push_back (std::exchange (run, 0));
    }
    if (run > 0)
        runs.push_back (run);
    XDestroyImage (image);
    return runs;
}
