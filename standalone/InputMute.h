#pragma once

// Whether the input is live, remembered per audio device. On JACK the input
// is the guitar wherever the user routed it, so it is live unless muted
// there; on any other device it may be a laptop's own microphone next to its
// speakers, so it starts muted unless the user unmuted that very device.
// One device's choice never carries over to another. With no device at all
// nothing can feed back, so nothing is muted and no banner says it is.
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <algorithm>

class InputMute final : private juce::ChangeListener, private juce::Value::Listener, private juce::AudioIODeviceCallback
{
public:
    static constexpr auto settingsKey = "inputLive";

    // Before the device opens, so that it never starts with a choice made
    // for another device.
    static void muteUntilDecided (juce::PropertySet& settings) { settings.setValue ("shouldMuteInput", true); }

    InputMute (juce::PropertySet& settingsToUse, juce::StandalonePluginHolder& holderToUse)
        : settings (settingsToUse), holder (holderToUse)
    {
        holder.deviceManager.addChangeListener (this);
        holder.getMuteInputValue().addListener (this);
        holder.deviceManager.addAudioCallback (this);
        apply();
    }

    ~InputMute() override
    {
        holder.deviceManager.removeAudioCallback (this);
        holder.getMuteInputValue().removeListener (this);
        holder.deviceManager.removeChangeListener (this);
    }

    static juce::String keyFor (const juce::String& deviceType, const juce::String& inputName)
    {
        return deviceType + "/" + inputName;
    }

    static bool liveByDefault (const juce::String& deviceType) { return deviceType == "JACK"; }

private:
    juce::String currentKey() const
    {
        auto* device = holder.deviceManager.getCurrentAudioDevice();
        if (device == nullptr || ! device->isOpen())
            return {};
        return keyFor (device->getTypeName(), holder.deviceManager.getAudioDeviceSetup().inputDeviceName);
    }

    bool remembersLive (const juce::String& key) const
    {
        if (const auto stored = settings.getXmlValue (settingsKey))
            if (auto* device = stored->getChildByAttribute ("key", key))
                return device->getBoolAttribute ("live");
        return liveByDefault (key.upToFirstOccurrenceOf ("/", false, false));
    }

    void remember (const juce::String& key, bool live)
    {
        auto stored = settings.getXmlValue (settingsKey);
        if (stored == nullptr)
            stored = std::make_unique<juce::XmlElement> ("INPUTS");
        auto* device = stored->getChildByAttribute ("key", key);
        if (device == nullptr)
            (device = stored->createNewChildElement ("DEVICE"))->setAttribute ("key", key);
        device->setAttribute ("live", live);
        settings.setValue (settingsKey, stored.get());
    }

    // A device opened or changed: its own choice applies, told to the holder
    // at once, so that its audio callback has it before the device's first block.
    void apply()
    {
        appliedKey = currentKey();
        auto& muted = holder.getMuteInputValue();
        muted.setValue (appliedKey.isNotEmpty() && ! remembersLive (appliedKey));
        muted.getValueSource().sendChangeMessage (true);
    }

    // Called as a device starts, before its first block.
    void audioDeviceAboutToStart (juce::AudioIODevice*) override { apply(); }
    void audioDeviceStopped() override {}
    // The device manager adds what each further callback writes to the output.
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                std::fill (outputs[ch], outputs[ch] + numSamples, 0.0f);
    }

    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        if (currentKey() != appliedKey)
            apply();
    }

    // The value's listeners are told later, so a change that differs from
    // what is remembered for the device came from the user.
    void valueChanged (juce::Value& muted) override
    {
        const bool live = ! (bool) muted.getValue();
        if (appliedKey.isNotEmpty() && appliedKey == currentKey() && live != remembersLive (appliedKey))
            remember (appliedKey, live);
    }

    juce::PropertySet& settings;
    juce::StandalonePluginHolder& holder;
    juce::String appliedKey;
};
