// The framework kills a thread that does not stop in time (the standalone
// app's ALSA device meets this when its capture never returns, as on
// PipeWire's ALSA plug-in with nothing to capture). Only that thread may end:
// the process goes on.
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
int threadsOfThisProcess()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

struct StuckThread final : juce::Thread
{
    StuckThread() : juce::Thread ("stuck") {}

    // Waits where a thread can be cancelled, and never looks up to stop.
    void run() override
    {
        started.signal();
        for (;;)
            pause();
    }

    juce::WaitableEvent started;
};
} // namespace

TEST (ThreadKilledByForce, EndsThatThreadNotTheProcess)
{
    // In a child process of its own: the kill is what is tried, and the
    // framework asserts on it, which in this suite fails whoever logs it.
    EXPECT_EXIT (
        {
            const int before = threadsOfThisProcess();
            StuckThread stuck;
            if (! stuck.startThread() || ! stuck.started.wait (60000))
                _exit (2);
            if (stuck.stopThread (100))
                _exit (3);
            // The kill takes effect as the thread runs again: the process
            // lives on once the thread has gone.
            for (int waited = 0; threadsOfThisProcess() > before; waited += 10)
            {
                if (waited > 60000)
                    _exit (4);
                juce::Thread::sleep (10);
            }
            _exit (0);
        },
        ::testing::ExitedWithCode (0), "");
}
