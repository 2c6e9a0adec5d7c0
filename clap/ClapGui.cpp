// The panel as the CLAP plug-ins' GUI: X11, embedded in the host's window,
// a fixed 680 x 362 panel pixels at the host's scale. It runs on the host's
// loop alone: the panel's X connection goes to posix-fd-support for reading
// and its timers to one timer-support timer, held only while the panel has
// a timer due, so nothing of ours wakes while nothing changes. No thread,
// no timer of its own, no process started.
#include "clap/ClapGui.h"
#include "core/Parameters.h"
#include "editor/EmbeddedPanel.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace clap
{
struct Gui
{
    GuiLink& link;
    const clap_host_posix_fd_support* fdSupport = nullptr;
    const clap_host_timer_support* timerSupport = nullptr;
    std::unique_ptr<EmbeddedPanel> panel;
    std::vector<int> fds; // registered with the host
    clap_id timer = CLAP_INVALID_ID;
    ParameterValues shown {};

    explicit Gui (GuiLink& linkIn) : link (linkIn)
    {
        fdSupport = static_cast<const clap_host_posix_fd_support*> (
            link.host->get_extension (link.host, CLAP_EXT_POSIX_FD_SUPPORT));
        timerSupport = static_cast<const clap_host_timer_support*> (
            link.host->get_extension (link.host, CLAP_EXT_TIMER_SUPPORT));
        if (fdSupport != nullptr && (fdSupport->register_fd == nullptr || fdSupport->unregister_fd == nullptr))
            fdSupport = nullptr;
        if (timerSupport != nullptr
            && (timerSupport->register_timer == nullptr || timerSupport->unregister_timer == nullptr))
            timerSupport = nullptr;
    }

    ~Gui()
    {
        steer (-1, true);
        panel.reset();
        steer (-1, true);
    }

    bool runnable() const { return fdSupport != nullptr || timerSupport != nullptr; }

    void open()
    {
        for (std::size_t i = 0; i < parameterCount; ++i)
            shown[i] = link.value (i);
        const auto index = [] (const ParameterInfo& info) { return indexOf (info); };
        panel = std::make_unique<EmbeddedPanel> (
            shown, PanelCallbacks { [this, index] (const ParameterInfo& info, float value) {
                                       shown[index (info)] = value;
                                       link.edit (index (info), value);
                                   },
                                    [this, index] (const ParameterInfo& info) { link.begin (index (info)); },
                                    [this, index] (const ParameterInfo& info) { link.end (index (info)); } });
    }

    // The host's loop made to match the panel's: every fd it reads from
    // watched (the framework opens some late, so after every call), and the
    // timer held while one of the panel's is due. Without fd support the
    // timer is all that reads the X connection, so it runs throughout.
    void steer (int nextTimerMs, bool closing = false)
    {
        std::vector<int> now;
        if (! closing && fdSupport != nullptr)
            now = EmbeddedPanel::fds();
        for (const int fd : fds)
            if (std::find (now.begin(), now.end(), fd) == now.end())
                fdSupport->unregister_fd (link.host, fd);
        std::vector<int> kept;
        for (const int fd : now)
            if (std::find (fds.begin(), fds.end(), fd) != fds.end()
                || fdSupport->register_fd (link.host, fd, CLAP_POSIX_FD_READ))
                kept.push_back (fd);
        fds = std::move (kept);

        const bool wanted = ! closing && timerSupport != nullptr && (nextTimerMs >= 0 || fdSupport == nullptr);
        if (wanted && timer == CLAP_INVALID_ID)
        {
            if (! timerSupport->register_timer (link.host, EmbeddedPanel::timerPeriodMs, &timer))
                timer = CLAP_INVALID_ID;
        }
        else if (! wanted && timer != CLAP_INVALID_ID)
        {
            timerSupport->unregister_timer (link.host, timer);
            timer = CLAP_INVALID_ID;
        }
    }

    // After a call that may have changed what the panel waits on.
    void settle() { steer (EmbeddedPanel::onTimer()); }

    void showValues()
    {
        for (std::size_t i = 0; i < parameterCount; ++i)
            if (const float value = link.value (i); ! juce::exactlyEqual (value, shown[i]))
            {
                shown[i] = value;
                panel->show (*parameterTable[i], value);
            }
        settle();
    }
};

namespace
{
Gui* guiOf (const clap_plugin* plugin)
{
    return linkOf (plugin).gui;
}

bool isX11 (const char* api, bool floating)
{
    return api != nullptr && std::string_view (api) == CLAP_WINDOW_API_X11 && ! floating;
}

bool isApiSupported (const clap_plugin*, const char* api, bool floating)
{
    return isX11 (api, floating);
}

bool preferredApi (const clap_plugin*, const char** api, bool* floating)
{
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}

// A host whose loop cannot run the panel gets no GUI.
bool create (const clap_plugin* plugin, const char* api, bool floating)
{
    auto& link = linkOf (plugin);
    if (! isX11 (api, floating) || link.gui != nullptr)
        return false;
    auto gui = std::make_unique<Gui> (link);
    if (! gui->runnable())
        return false;
    gui->open();
    gui->settle();
    link.gui = gui.release();
    link.guiOpen.store (true);
    return true;
}

void destroy (const clap_plugin* plugin)
{
    destroyGui (linkOf (plugin));
}

// X11 sizes windows in physical pixels: the panel takes the host's scale.
bool setScale (const clap_plugin* plugin, double scale)
{
    auto* gui = guiOf (plugin);
    if (gui == nullptr || ! gui->panel->setScale ((float) scale))
        return false;
    gui->settle();
    return true;
}

bool getSize (const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height)
{
    const auto* gui = guiOf (plugin);
    if (gui == nullptr)
        return false;
    *width = (std::uint32_t) gui->panel->width();
    *height = (std::uint32_t) gui->panel->height();
    return true;
}

bool canResize (const clap_plugin*)
{
    return false;
}

bool resizeHints (const clap_plugin*, clap_gui_resize_hints*)
{
    return false;
}

// A fixed size: the only size it takes is its own.
bool adjustSize (const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height)
{
    return getSize (plugin, width, height);
}

bool setSize (const clap_plugin* plugin, std::uint32_t width, std::uint32_t height)
{
    std::uint32_t w = 0, h = 0;
    return getSize (plugin, &w, &h) && w == width && h == height;
}

bool setParent (const clap_plugin* plugin, const clap_window* window)
{
    auto* gui = guiOf (plugin);
    if (gui == nullptr || window == nullptr || window->api == nullptr
        || std::string_view (window->api) != CLAP_WINDOW_API_X11)
        return false;
    const bool embedded = gui->panel->embedIn ((unsigned long) window->x11) != 0;
    gui->settle();
    return embedded;
}

bool setTransient (const clap_plugin*, const clap_window*)
{
    return false;
}

void suggestTitle (const clap_plugin*, const char*)
{}

bool setShown (const clap_plugin* plugin, bool shown)
{
    auto* gui = guiOf (plugin);
    if (gui == nullptr)
        return false;
    gui->panel->setVisible (shown);
    gui->settle();
    return true;
}

bool show (const clap_plugin* plugin)
{
    return setShown (plugin, true);
}

bool hide (const clap_plugin* plugin)
{
    return setShown (plugin, false);
}

const clap_plugin_gui guiTable { isApiSupported, preferredApi, create,       destroy,    setScale,
                                 getSize,        canResize,    resizeHints,  adjustSize, setSize,
                                 setParent,      setTransient, suggestTitle, show,       hide };

// The host's loop calls in: the panel reads what is ready, runs what is due.
void onFd (const clap_plugin* plugin, int fd, clap_posix_fd_flags_t)
{
    if (auto* gui = guiOf (plugin))
        gui->steer (EmbeddedPanel::onFd (fd));
}

void onTimer (const clap_plugin* plugin, clap_id)
{
    if (auto* gui = guiOf (plugin))
        gui->steer (EmbeddedPanel::onTimer());
}

const clap_plugin_posix_fd_support fdTable { onFd };
const clap_plugin_timer_support timerTable { onTimer };
} // namespace

const void* guiExtension (const char* id)
{
    const std::string_view name (id);
    if (name == CLAP_EXT_GUI)
        return &guiTable;
    if (name == CLAP_EXT_POSIX_FD_SUPPORT)
        return &fdTable;
    if (name == CLAP_EXT_TIMER_SUPPORT)
        return &timerTable;
    return nullptr;
}

void showValues (GuiLink& link)
{
    if (link.gui != nullptr)
        link.gui->showValues();
}

void destroyGui (GuiLink& link)
{
    link.guiOpen.store (false);
    delete link.gui;
    link.gui = nullptr;
}
} // namespace clap
