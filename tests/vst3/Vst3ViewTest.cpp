// The VST3 editor as a Linux host opens it: through the SDK's hosting code
// in a program of its own (vst3_view_host), embedded in an X window with the
// host's run loop, at the host's content scale, opened and closed, and left
// alone.
#include "tests/helpers/Scratch.h"

#include <gtest/gtest.h>

namespace
{
// One line the host printed, after its first word; empty if none.
juce::String said (const scratch::Run& result, const juce::String& word)
{
    for (const auto& line : juce::StringArray::fromLines (result.output))
        if (line.startsWith (word + " "))
            return line.fromFirstOccurrenceOf (" ", false, false).trim();
    return {};
}

scratch::Run viewHost (juce::StringArray args, juce::StringArray env = {})
{
    args.insert (0, VARNEL_VST3_VIEW_HOST);
    args.insert (1, VARNEL_VST3_BUNDLE);
    juce::StringArray command { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "env" };
    command.addArray (env);
    command.addArray (args);
    return scratch::run (command);
}
} // namespace

// At the host's content scale the view asks for that much more room and
// draws its face at that density: each one-pixel rule of the face is
// `scale` rows of the rule's colour, not a blur.
TEST (Vst3View, TakesTheHostsContentScaleAndDrawsSharpAtIt)
{
    struct Case
    {
        const char* scale;
        const char* size;
        const char* rules;
    };
    for (const auto& c : { Case { "1", "680 362", "1 1" }, Case { "2", "1360 724", "2 2" } })
    {
        SCOPED_TRACE (juce::String ("scale ") + c.scale);
        const auto result = viewHost ({ "--scale", c.scale });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        EXPECT_EQ (said (result, "size"), c.size) << result.output;
        EXPECT_EQ (said (result, "rules"), c.rules) << result.output;
    }
}

// Opened and closed ten more times in a host grown to a DAW's size, on an X
// server with no window manager: nothing of the editor starts a process in
// the host, and no X request of it fails. A child planted at each open
// shows what the test sees of a fork.
TEST (Vst3View, OpeningNeitherForksTheHostNorFailsAnXRequest)
{
    for (const bool planted : { false, true })
    {
        SCOPED_TRACE (planted ? "with a planted child process" : "as built");
        juce::StringArray args { "--bare", "--cycles", "10", "--grow", "256" };
        if (planted)
            args.add ("--plant-fork");
        const auto result = viewHost (args, { "LD_PRELOAD=" VARNEL_SPAWN_WATCH });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        const auto faults = said (result, "faults");
        ASSERT_TRUE (faults.isNotEmpty()) << result.output;
        EXPECT_TRUE (said (result, "x-error").isEmpty()) << result.output;
        if (planted)
        {
            EXPECT_TRUE (result.output.contains ("spawn: ")) << result.output;
            EXPECT_GT (faults.getLargeIntValue(), 10000) << result.output;
        }
        else
        {
            EXPECT_FALSE (result.output.contains ("spawn: ")) << result.output;
            EXPECT_LT (faults.getLargeIntValue(), 1000) << result.output; // 256 MB are 65,536 pages
        }
    }
}

// Open and left alone, the editor repaints nothing and polls nothing: the
// host's loop, running the view's files and timers, wakes a few times a
// second at most more than the same host with the module loaded and no view.
TEST (Vst3View, AtRestAddsAFewWakeUpsASecondAtMost)
{
    const int seconds = 6;
    const auto result = viewHost ({ "--idle", juce::String (seconds) });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    const auto line = said (result, "wake-ups");
    const auto alone = line.fromFirstOccurrenceOf ("alone ", false, false).getIntValue();
    const auto withView = line.fromFirstOccurrenceOf ("with the view ", false, false).getIntValue();
    ASSERT_TRUE (line.isNotEmpty()) << result.output;
    std::cout << "wake-ups over " << seconds << " s: " << line << "\n";
    EXPECT_LE (withView - alone, 8 * seconds) << result.output;
}
