#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include "tests/helpers/FrameworkAssertions.h"

// A scratch folder for a test's files, and the command-line tools run as a
// user runs them.
namespace scratch
{
struct Folder
{
    juce::TemporaryFile holder;
    juce::File dir = holder.getFile();
    Folder() { dir.createDirectory(); }
    ~Folder() { dir.deleteRecursively(); }
    juce::File operator/ (const char* name) const { return dir.getChildFile (name); }
};

struct Run
{
    int exitCode;
    juce::String output; // standard output and error together
};

inline Run run (const juce::StringArray& command)
{
    juce::ChildProcess child;
    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return { -1, "could not start " + command[0] };
    const auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (60000);
    // A tool built with the framework's assertions logged reports them here.
    if (hitsFrameworkAssertion (output))
        ADD_FAILURE() << command[0] << " hit a framework assertion:\n" << output;
    return { (int) child.getExitCode(), output };
}
} // namespace scratch
