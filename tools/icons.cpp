// Draws the app's icon from the panel's badge into a hicolor icon theme
// folder: icons OUT_DIR NAME writes OUT_DIR/hicolor/NxN/apps/NAME.png.
#include <juce_graphics/juce_graphics.h>

#include "editor/Badge.h"

#include <iostream>

// Each size is drawn afresh from the badge through its own transform, not resampled from a larger
// bitmap, then encoded to PNG in memory and put in its file. The first size that cannot be encoded
// or written ends the run with 1 and leaves the smaller ones in place.
int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: icons OUT_DIR NAME\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI framework;
    const juce::File out (juce::String::fromUTF8 (argv[1]));
    for (const int size : { 16, 24, 32, 48, 64, 128, 256 })
    {
        juce::Image icon (juce::Image::ARGB, size, size, true);
        {
            juce::Graphics g (icon);
            // The longer side fills the icon, so the badge keeps its proportions: one of 40 by 20
            // in a 64-pixel icon gets scale 1.6 and covers 64 by 32.
            const auto side = std::max (badgeBounds.getWidth(), badgeBounds.getHeight());
            const auto scale = (float) size / side;
            // Scaling works about the origin, so the badge's centre goes there first and to the
            // icon's middle last.
            g.addTransform (juce::AffineTransform::translation (-badgeBounds.getCentre())
                                .scaled (scale)
                                .translated ((float) size / 2.0f, (float) size / 2.0f));
            drawBadge (g);
        }
        const auto file = out.getChildFile ("hicolor/" + juce::String (size) + "x" + juce::String (size) + "/apps/"
                                            + juce::String::fromUTF8 (argv[2]) + ".png");
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::MemoryOutputStream png;
        if (! juce::PNGImageFormat().writeImageToStream (icon, png)
            || ! file.replaceWithData (png.getData(), png.getDataSize()))
        {
            std::cerr << "icons: cannot write " << file.getFullPathName() << "\n";
            return 1;
        }
    }
    return 0;
}
