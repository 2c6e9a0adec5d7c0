/*
 * Carries test audio between disk and memory as one float vector per channel, in two formats. The
 * WAV pair goes through the framework's writer and reader and keeps the rate and bit depth, while
 * the planar pair stores bare samples, so its reader must be told the channel count. A WAV that
 * can't be opened comes back with no channels.
 */
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace wavfiles
{
// Needs at least one channel, and each as long as the first, whose length sets the frame count.
inline bool write (const juce::File& file, const std::vector<std::vector<float>>& channels, double rate, int bits)
{
    // The framework's output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) channels.size(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream once it exists; until then an early return leaves it to the
    // unique_ptr.
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& ch : channels)
        pointers.push_back (ch.data());
    return writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), (int) channels[0].size());
}

struct Contents
{
    std::vector<std::vector<float>> channels;
    double rate = 0.0;
    unsigned int bits = 0;
    bool isFloat = false;
};

inline Contents read (const juce::File& file)
{
    Contents c;
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return c;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        return c;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        c.channels.emplace_back (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + buffer.getNumSamples());
    c.rate = reader->sampleRate;
    c.bits = reader->bitsPerSample;
    c.isFloat = reader->usesFloatingPointData;
    return c;
}

// Raw float samples, one channel after the other: what the reference
// renderer and the LV2 test host read and write.
inline void writePlanar (const juce::File& file, const std::vector<std::vector<float>>& channels)
{
    juce::MemoryBlock data;
    for (const auto& ch : channels)
        data.append (ch.data(), ch.size() * sizeof (float));
    file.replaceWithData (data.getData(), data.getSize());
}

inline std::vector<std::vector<float>> readPlanar (const juce::File& file, size_t numChannels)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    // Two channels in 80 bytes make 80 / 4 / 2 = 10 frames each; an empty file gives empty
    // channels.
    const size_t frames = data.getSize() / sizeof (float) / numChannels;
    std::vector<std::vector<float>> out (numChannels, std::vector<float> (frames));
    for (size_t ch = 0; ch < numChannels; ++ch)
        std::memcpy (out[ch].data(), (const float*) data.getData() + ch * frames, frames * sizeof (float));
    return out;
}
} // namespace wavfiles
