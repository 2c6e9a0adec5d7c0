#pragma once

#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"

#include <array>
#include <cstring>

namespace
{
// What a block is played with, in the parameters' own units: every format
// reads its controls once per block into one of these.
struct EngineControls
{
    KnobSnapshot knobs;
    float roomAmount = 0.0f;
    float roomOn = 0.0f;
};

// A block's controls from the parameters' values in table order.
constexpr EngineControls controlsFrom (const ParameterValues& values)
{
    const auto value = [&values] (const ParameterInfo& info) { return values[indexOf (info)]; };
    return { { value (params::drive), value (params::body), value (params::voice), value (params::response),
               value (params::level) },
             value (params::roomAmount),
             value (params::roomOn) };
}

// The five tone knobs where a fresh instance has them.
constexpr KnobSnapshot defaultKnobs = controlsFrom (defaultParameterValues()).knobs;

// Room On read as every played switch is (so a NaN counts as off). Not yet limited.
inline float roomMixFor (float roomOn, float roomAmount)
{
    return switchIsOn (roomOn) ? roomAmount * 0.01f : 0.0f;
}

// One instance's sound: two amp voices and the room, driven a block at a
// time. The VST3, the standalone app and the LV2 all run this, so they sound
// the same to the last sample.
struct Engine
{
    // Allocates (the room's lines): never on the audio thread.
    void prepare (double sampleRate, const EngineControls& controls)
    {
        for (auto& amp : amps)
            amp.prepare (sampleRate, controls.knobs);
        room.prepare (sampleRate, roomMixFor (controls.roomOn, controls.roomAmount));
        startAtNextBlock = true;
    }

    // Runs `numSamples` in place: the amps on the first `ampChannels` of
    // left and right, then the room, in stereo when `right` is given.
    void process (float* left, float* right, int ampChannels, int numSamples, const EngineControls& controls)
    {
        const float mix = RoomStage::limitMix (roomMixFor (controls.roomOn, controls.roomAmount));
        // Knobs at rest give the same settings as last time: skip the powers.
        if (! haveSettings || std::memcmp (&controls.knobs, &settingsKnobs, sizeof settingsKnobs) != 0)
        {
            haveSettings = true;
            settingsKnobs = controls.knobs;
            settingsForKnobs = computeVoiceSettings (controls.knobs);
        }
        const auto settings = settingsForKnobs;
        for (int ch = 0; ch < ampChannels; ++ch)
            amps[(size_t) ch].targetSettings = settings;

        // Hosts may set values between preparing and the first block (an LV2
        // plug-in is prepared as it is instantiated, before any value or
        // state reaches it): nothing has sounded yet, so start at them
        // instead of gliding from the values prepared with.
        if (startAtNextBlock)
        {
            startAtNextBlock = false;
            for (auto& amp : amps)
                amp.currentSettings = amp.targetSettings = settings;
            room.mixCurrent = mix;
        }

        // Both channels together where one glide serves them: always, unless
        // a block ran one channel alone since they were last set alike.
        float* const channels[2] { left, right };
        if (ampChannels == 2 && right != nullptr && AmpChannel::glideAlike (amps[0], amps[1]))
            AmpChannel::processStereoBlock (amps[0], amps[1], left, right, numSamples);
        else
            for (int ch = 0; ch < ampChannels; ++ch)
                amps[(size_t) ch].processBlock (channels[ch], numSamples);

        room.mixTarget = mix;
        if (right != nullptr)
            room.processStereoBlock (left, right, numSamples);
        else
            room.processMonoBlock (left, numSamples);
    }

    std::array<AmpChannel, 2> amps {};
    RoomStage room;
    bool startAtNextBlock = false;
    // The last block's knobs and their settings.
    bool haveSettings = false;
    KnobSnapshot settingsKnobs;
    VoiceSettings settingsForKnobs;
};
} // namespace
