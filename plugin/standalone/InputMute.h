#pragma once

// Whether the input is live, remembered per audio device. On JACK the input
// is the guitar wherever the user routed it, so it is live unless muted
// there; on any other device it may be a laptop's own microphone next to its
// speakers, so it starts muted unless the user unmuted that very device.
// One device's choice never carries over to another.
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

class InputMute final : private juce::ChangeListener, private juce::Value::Listener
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
        apply();
    }

    ~InputMute() override
    {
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

    // A device opened or changed: its own choice applies.
    void apply()
    {
        appliedKey = currentKey();
        if (appliedKey.isNotEmpty())
            holder.getMuteInputValue().setValue (! remembersLive (appliedKey));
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
