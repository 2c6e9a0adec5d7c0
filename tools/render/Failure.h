#pragma once

#include <juce_core/juce_core.h>

// What stops a run: one line for the user, and the exit status (1, or 128
// plus the signal that stopped it). Thrown across render's source files.
struct Failure
{
    juce::String message;
    int status = 1;
};
