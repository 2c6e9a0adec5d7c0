#pragma once

#include "tools/render/Failure.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

// What the user sees while a run goes on, and how a run is stopped.
namespace
{
// When the command started: a batch's time counts from here, its checks included.
const auto commandStart = std::chrono::steady_clock::now();

volatile std::sig_atomic_t stopSignal = 0;

// SIGINT, SIGTERM and SIGHUP (the terminal closed) only raise a flag: the
// run stops at its next step and its temporary files go with the objects
// that own them. Without SA_RESTART a read from a pipe that waits returns,
// so the flag is seen there too.
void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = [] (int signal) { stopSignal = signal; };
    sigemptyset (&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signal, &action, nullptr);
}

// The program itself, wherever it was started from: the framework's answer
// takes a name found on PATH, or a relative path, for one in the current
// folder (and asserts on it).
juce::File ownExecutable()
{
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget();
    return self.existsAsFile() ? self : juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

juce::String signalName (int signal)
{
    const char* abbreviation = sigabbrev_np (signal);
    return abbreviation != nullptr ? "SIG" + juce::String (abbreviation) : "signal " + juce::String (signal);
}

void throwIfStopped()
{
    if (stopSignal != 0)
        throw Failure { "stopped by " + signalName (stopSignal) + "; nothing was written", 128 + stopSignal };
}

// The reason an operation on a file failed, in the user's words: short
// ones for what users meet most, the system's own text for the rest (a
// read-only or full disk reads well as it is).
juce::String reasonOf (int error)
{
    switch (error)
    {
        case ENOENT:
            return "no such file";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a folder";
        case ENOTDIR:
            return "a folder in its path is a file";
        case ELOOP:
            return "too many levels of links";
        case ENAMETOOLONG:
            return "name too long";
        default:
            break;
    }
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

// A batch's workers report to the batch one record a line, "warning" or
// "failed", a tab and the text, among whatever else their libraries print.
enum class Report
{
    warning,
    failed,
};

bool& reportingToBatch()
{
    static bool worker = false;
    return worker;
}

const char* reportTag (Report kind)
{
    return kind == Report::warning ? "warning" : "failed";
}

std::string reportRecord (Report kind, const juce::String& text)
{
    return std::string (reportTag (kind)) + "\t" + text.replace ("\n", " ").toStdString() + "\n";
}

std::optional<std::pair<Report, juce::String>> readReport (const juce::String& line)
{
    for (const auto kind : { Report::warning, Report::failed })
        if (line.upToFirstOccurrenceOf ("\t", false, false) == reportTag (kind) && line.containsChar ('\t'))
            return std::make_pair (kind, line.fromFirstOccurrenceOf ("\t", false, false));
    return {};
}

// A warning or the reason a run failed, for the user or for the batch.
void say (Report kind, const juce::String& text)
{
    auto& line = statusLine();
    const auto kept = line.shown;
    line.clear();
    if (reportingToBatch())
        std::cerr << reportRecord (kind, text) << std::flush;
    else
        std::cerr << (kind == Report::warning ? "render: warning: " : "render: ") << text << "\n";
    if (kind == Report::warning) // a failure ends the run
        line.show (kept);
}

void warn (const juce::String& text)
{
    say (Report::warning, text);
}

// A progress bar on a terminal, once a step takes long enough to want one,
// unless asked to be quiet. `total` is 0 when the length is unknown (a pipe).
class Progress
{
public:
    Progress (const char* stepName, juce::int64 totalFrames, double sampleRate, bool wanted)
        : step (stepName), total (totalFrames), rate (sampleRate), shown (wanted && statusLine().terminal)
    {}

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
