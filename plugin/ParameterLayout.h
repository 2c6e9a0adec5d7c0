#pragma once

// The seven parameters as the framework's: what the processor plays and
// what the panel's controls attach to, in every format that has them.
#include <juce_audio_processors/juce_audio_processors.h>

#include "core/Parameters.h"

namespace
{
// The framework's range for a parameter, on the value path every format
// shares; it still tells hosts the parameter's steps.
juce::NormalisableRange<float> rangeOf (const ParameterInfo& info)
{
    juce::NormalisableRange<float> range (
        info.start, info.end, [&info] (float, float, float v) { return plainFromNormalised (info, v); },
        [&info] (float, float, float v) { return normalisedFromPlain (info, v); },
        [&info] (float, float, float v) { return snappedValue (info, v); });
    range.interval = info.interval;
    return range;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto* info : parameterTable)
    {
        const juce::ParameterID id { info->id, info->versionHint };
        if (info->isSwitch)
            layout.add (std::make_unique<juce::AudioParameterBool> (id, info->name, info->defaultValue > 0.5f));
        else
            layout.add (
                std::make_unique<juce::AudioParameterFloat> (id, info->name, rangeOf (*info), info->defaultValue));
    }
    return layout;
}
} // namespace
