/*
 * `load` scans the bundle through `describe` and creates an instance from the first description
 * found, and `find` looks up a parameter by name. Problems are recorded as non-fatal test
 * failures, so the caller still gets control back, possibly with a null instance.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

// Loads the built module with the framework's VST3 hosting, as a DAW would.
namespace hosted
{
inline juce::PluginDescription describe()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, VARNEL_VST3_BUNDLE);
    if (found.size() != 1)
        ADD_FAILURE() << "expected one plug-in in " << VARNEL_VST3_BUNDLE << ", found " << found.size();
    return found.isEmpty() ? juce::PluginDescription {} : *found[0];
}

inline std::unique_ptr<juce::AudioPluginInstance> load (double rate = 48000.0, int block = 512)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (describe(), rate, block, error);
    if (instance == nullptr)
        ADD_FAILURE() << "could not load the module: " << error;
    return instance;
}

// The match is exact and the first one wins; null means no parameter has that name.
inline juce::AudioProcessorParameter* find (juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (100) == name)
            return param;
    return nullptr;
}
} // namespace hosted
