#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <iostream>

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
