// The embedding seam as a format's GUI runs it on a host's loop of fds and a
// timer (tests/hosts/EmbeddedPanelHost.cpp), with no idle call: made in the
// host's window, scaled to 2 and drawn sharp at it, answering the mouse with
// a gesture around one value, shown, hidden and destroyed ten times; no
// process started, no thread of its own, and at rest a few wake-ups a second
// at most.
#include "tests/helpers/Scratch.h"

#include <gtest/gtest.h>

TEST (EmbeddedPanel, RunsOnAHostsFdsAndTimerAlone)
{
    const int seconds = 6;
    const auto result = scratch::run ({ "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "env",
                                        "LD_PRELOAD=" VARNEL_SPAWN_WATCH, VARNEL_EMBEDDED_PANEL_HOST, "10",
                                        juce::String (seconds) });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    auto lines = juce::StringArray::fromLines (result.output.trim());
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), 5) << result.output; // a "spawn:" line for any process started
    EXPECT_EQ (lines[0], "size 1360 724");
    EXPECT_EQ (lines[1], "rules 2 2");
    EXPECT_TRUE (lines[2].startsWith ("heard | begin drive | value drive ") && lines[2].endsWith (" | end drive"))
        << lines[2];
    ASSERT_TRUE (lines[3].startsWith ("wake-ups ")) << result.output;
    EXPECT_LE (lines[3].fromFirstOccurrenceOf (" ", false, false).getIntValue(), 3 * seconds) << lines[3];
    const auto threads = juce::StringArray::fromTokens (lines[4], " ", "");
    ASSERT_EQ (threads.size(), 3) << lines[4];
    EXPECT_EQ (threads[1], threads[2]) << "threads before the panel, and with it";
}
