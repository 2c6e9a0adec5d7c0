#pragma once

// The sanitizer build logs the framework's assertions, and its tests fail on
// any they hit: so does a fuzz target, for one hit while an input is read
// (not at exit, where the framework, never shut down by a fuzz target, has
// its own to say).
#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzing
{
class AssertionsAbort final : juce::Logger
{
public:
    // Installed once; true while `LLVMFuzzerTestOneInput` runs.
    static void whileReading (bool reading)
    {
        static AssertionsAbort* logger = [] {
            auto* made = new AssertionsAbort(); // never deleted: the framework may log at exit
            juce::Logger::setCurrentLogger (made);
            return made;
        }();
        logger->reading = reading;
    }

private:
    bool reading = false;

    void logMessage (const juce::String& message) override
    {
        if (reading && message.startsWith ("JUCE Assertion failure"))
        {
            std::fprintf (stderr, "fuzz target: %s\n", message.toRawUTF8());
            std::abort();
        }
    }
};

// Marks the reading of one input, however the target returns.
struct ReadingAnInput
{
    ReadingAnInput() { AssertionsAbort::whileReading (true); }
    ~ReadingAnInput() { AssertionsAbort::whileReading (false); }
};

// An oracle's own use of the framework as the reference it compares with,
// inside the reading of an input: what the framework asserts there is about
// its reading, not the product's, which never takes that path.
struct ReferenceReading
{
    ReferenceReading() { AssertionsAbort::whileReading (false); }
    ~ReferenceReading() { AssertionsAbort::whileReading (true); }
};
} // namespace fuzzing
