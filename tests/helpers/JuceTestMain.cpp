// gtest entry point for tests that need the framework's message machinery
// (parameter trees run timers, editors need a message thread).
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include "tests/helpers/FrameworkAssertions.h"

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    AssertionsFailTests::install();
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
