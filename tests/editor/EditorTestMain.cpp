// Editor tests run under a bare virtual X server: see x11/BareXServer.h.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include "tests/helpers/FrameworkAssertions.h"

#include "x11/BareXServer.h" // last: Xlib defines None, Bool and friends as macros

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    AssertionsFailTests::install();
    [[maybe_unused]] auto* display = prepareBareXServer();
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
