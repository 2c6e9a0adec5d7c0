#pragma once

#include "tools/render/Failure.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

// What the user sees while a run goes on, and how a run is stopped.
namespace
{
volatile std::sig_atomic_t stopSignal = 0;

// SIGINT and SIGTERM only raise a flag: the run stops at its next step and
// its temporary files go with the objects that own them. Without SA_RESTART
// a read from a pipe that waits returns, so the flag is seen there too.
void installStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = [] (int signal) { stopSignal = signal; };
    sigemptyset (&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM })
        sigaction (signal, &action, nullptr);
}

juce::String signalName (int signal)
{
    const char* abbreviation = sigabbrev_np (signal);
    return abbreviation != nullptr ? "SIG" + juce::String (abbreviation) : "signal " + juce::String (signal);
}

void throwIfStopped()
{
    if (stopSignal != 0)
        throw Failure { "stopped by " + signalName (stopSignal) + "; nothing was written",
                        128 + stopSignal };
}

// The reason an operation on a file failed, in the user's words.
juce::String reasonOf (int error)
{
    auto text = juce::String::fromUTF8 (std::strerror (error));
    return text.substring (0, 1).toLowerCase() + text.substring (1);
}

// The one line on a terminal that is redrawn in place; anything else said
// while it shows goes on a line of its own above it.
struct StatusLine
{
    bool terminal = isatty (STDERR_FILENO) != 0;
    std::string shown;

    void show (const std::string& text)
    {
        if (! terminal || text == shown)
            return;
        std::cerr << "\r" << text << std::string (shown.size() > text.size() ? shown.size() - text.size() : 0, ' ')
                  << "\r" << text << std::flush;
        shown = text;
    }

    void clear()
    {
        if (! shown.empty())
            std::cerr << "\r" << std::string (shown.size(), ' ') << "\r" << std::flush;
        shown.clear();
    }
};

StatusLine& statusLine()
{
    static StatusLine line;
    return line;
}

void warn (const juce::String& text)
{
    auto& line = statusLine();
    const auto kept = line.shown;
    line.clear();
    std::cerr << "render: warning: " << text << "\n";
    line.show (kept);
}

// A progress bar on a terminal, once a step takes long enough to want one,
// unless asked to be quiet. `total` is 0 when the length is unknown (a pipe).
class Progress
{
public:
    Progress (const char* stepName, juce::int64 totalFrames, double sampleRate, bool wanted)
        : step (stepName), total (totalFrames), rate (sampleRate), shown (wanted && statusLine().terminal)
    {
    }

    ~Progress() { statusLine().clear(); }

    void update (juce::int64 done)
    {
        throwIfStopped();
        if (! shown || std::chrono::steady_clock::now() - start < std::chrono::milliseconds (300))
            return;
        std::string text;
        if (total > 0)
        {
            const int percent = (int) (std::min (done, total) * 100 / total);
            text = std::string (step) + " [" + std::string ((size_t) percent / 4, '#')
                   + std::string (25 - (size_t) percent / 4, ' ') + "] " + std::to_string (percent) + "%";
        }
        else
            text = std::string (step) + " " + juce::String ((double) done / rate, 1).toStdString() + " s";
        statusLine().show (text);
    }

private:
    const char* step;
    juce::int64 total;
    double rate;
    bool shown;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
} // namespace
