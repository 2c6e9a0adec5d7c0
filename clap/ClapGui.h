#pragma once

// What the plug-in's file and its GUI's file share, in plain C++ and CLAP's
// types: the GUI reads and moves an instance's values through GuiLink, and
// the plug-in's file hands the host the GUI's extensions. Only ClapGui.cpp
// holds the framework; ClapPlugin.cpp plays the sound without it.
#include <clap/clap.h>

#include <atomic>
#include <cstddef>

namespace clap
{
struct Gui;

// An instance, as its GUI sees it, on the main thread. value() is the value
// played now (in the parameter's own units, table order); edit(), begin()
// and end() hand the host a move of the panel's, for the next process or
// flush to send and play.
struct GuiLink
{
    const clap_host* host = nullptr;
    Gui* gui = nullptr;                  // the open GUI, made and destroyed by ClapGui.cpp
    std::atomic<bool> guiOpen { false }; // the same, for the audio thread to read

    virtual float value (std::size_t index) const = 0;
    virtual void edit (std::size_t index, float value) = 0;
    virtual void begin (std::size_t index) = 0;
    virtual void end (std::size_t index) = 0;

protected:
    ~GuiLink() = default;
};

// The instance behind a plug-in handle (defined in ClapPlugin.cpp).
GuiLink& linkOf (const clap_plugin* plugin);

// The gui, posix-fd-support and timer-support tables, or nullptr for any
// other id.
const void* guiExtension (const char* id);

// The host's values onto an open panel (on the main thread; nothing if none).
void showValues (GuiLink& link);

// A GUI the host left open when it destroys the instance.
void destroyGui (GuiLink& link);
} // namespace clap
