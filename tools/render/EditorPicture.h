#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The hosted editor, shown on screen and read back.
namespace editorpicture
{
// Gives a virtual X server without a window manager the atoms the framework
// needs to show a window, for as long as it lives.
class BareDisplay
{
public:
    BareDisplay();
    ~BareDisplay();
    BareDisplay (const BareDisplay&) = delete;
    BareDisplay& operator= (const BareDisplay&) = delete;

private:
    void* display; // the connection that holds the atoms
};

// Shows the hosted editor on screen and reads the screen back, so the picture
// is what the host window shows, the plug-in's own drawing included. It waits
// for the window to be drawn, however long a busy machine takes to get there.
juce::Image editorImage (juce::AudioPluginInstance& p);
} // namespace editorpicture
