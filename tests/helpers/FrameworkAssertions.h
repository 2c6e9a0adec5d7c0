#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <iostream>

// An assertion inside the framework answers events outside our code, and is
// left out where a tool's or the app's output is checked: its Linux VST3
// wrapper at times tears down its component restarter from the host's thread
// while an update for its private message thread is still queued (seen once
// in render, after the editor had closed).
inline bool isKnownFrameworkAssertion (const juce::String& line)
{
    return line == "JUCE Assertion failure in juce_AsyncUpdater.cpp:69";
}

// Whether a tool's output reports a framework assertion we have not excused.
inline bool hitsFrameworkAssertion (const juce::String& output)
{
    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.startsWith ("JUCE Assertion failure") && ! isKnownFrameworkAssertion (line.trim()))
            return true;
    return false;
}

// Builds with the framework's assertions logged (VARNEL_FRAMEWORK_ASSERTIONS)
// route them here: an assertion fails the test that hit it. Outside a test
// (start-up, exit) it still reaches standard error, where the test runner
// looks for it too.
class AssertionsFailTests final : public juce::Logger
{
public:
    static void install()
    {
        // Never deleted: the framework may log from static destructors.
        juce::Logger::setCurrentLogger (new AssertionsFailTests());
    }

private:
    void logMessage (const juce::String& message) override
    {
        std::cerr << message << std::endl;
        if (message.startsWith ("JUCE Assertion failure")
            && testing::UnitTest::GetInstance()->current_test_info() != nullptr)
            ADD_FAILURE() << message;
    }
};
