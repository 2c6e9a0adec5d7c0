#pragma once

#include <juce_core/juce_core.h>

// What stops a run: one line for the user, exit status 1.
namespace
{
struct Failure
{
    juce::String message;
};
} // namespace
