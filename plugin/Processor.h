#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"

namespace
{
struct FloatParameterInfo
{
    const char* id;
    const char* name;
    float defaultValue;
};

// Layout order is the order hosts list the parameters in; the IDs are stored in projects.
constexpr FloatParameterInfo floatParameters[] = {
    { "drive", "Drive", 35.0f },   { "body", "Body", 50.0f },  { "voice", "Voice", 47.0f },
    { "response", "Response", 54.0f }, { "level", "Level", 0.0f }, { "roomAmount", "Room", 25.0f },
};
constexpr int levelParameterIndex = 4;
constexpr auto stateType = "VarnelLoamridgeState";

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (int i = 0; i < (int) std::size (floatParameters); ++i)
    {
        const auto& info = floatParameters[i];
        const auto range = i == levelParameterIndex ? juce::NormalisableRange<float> (-18.0f, 6.0f, 0.1f)
                                                    : juce::NormalisableRange<float> (0.0f, 100.0f, 1.0f);
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { info.id, 1 }, info.name, range,
                                                                  info.defaultValue));
    }
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "roomOn", 1 }, "Room On", false));
    return layout;
}

// Far beyond any tree this plug-in writes. The framework's XML parser recurses
// once per level and pools every attribute name, so a hostile blob must not
// get to choose the depth or the number of attributes of one element.
constexpr int maxStateDepth = 32;
constexpr int maxStateAttributes = 64;

// A linear scan of the XML text for nesting depth and attributes per tag.
// Comments, CDATA, DOCTYPE and processing instructions other than the
// leading declaration are refused too: this plug-in never writes them, and
// the framework's parser can loop forever on a processing instruction that
// follows element text.
bool stateShapeIsReasonable (const char* text, size_t length)
{
    int depth = 0, attributes = 0;
    bool inTag = false, firstTag = true;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i)
    {
        const char c = text[i];
        const char next = i + 1 < length ? text[i + 1] : '\0';
        if (c == '<')
        {
            if (next == '!' || (next == '?' && ! firstTag))
                return false;
            firstTag = false;
            inTag = true;
            attributes = 0;
            if (next == '/')
                --depth;
            else if (next != '?' && ++depth > maxStateDepth)
                return false;
        }
        else if (c == '>')
        {
            inTag = false;
        }
        else if (inTag && c == '/' && next == '>')
        {
            --depth;
        }
        else if (inTag && c == '=' && ++attributes > maxStateAttributes)
        {
            return false;
        }
    }
    return true;
}

// Well-formed UTF-8 up to the first zero byte (where the text ends). The
// framework's UTF-8 reader trusts a lead byte's count of continuation bytes
// and can step over the terminator of a malformed sequence, so only strictly
// valid text may reach its XML parser; malformed text isn't XML anyway.
bool isStrictUtf8 (const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    for (size_t i = 0; i < length && bytes[i] != 0;)
    {
        const unsigned lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        size_t extra;
        std::uint32_t smallest;
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1, smallest = 0x80;
        else if (lead >= 0xe0 && lead <= 0xef)
            extra = 2, smallest = 0x800;
        else if (lead >= 0xf0 && lead <= 0xf4)
            extra = 3, smallest = 0x10000;
        else
            return false;
        if (length - i <= extra)
            return false;
        std::uint32_t codePoint = lead & (0x3fu >> extra);
        for (size_t k = 1; k <= extra; ++k)
        {
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3fu);
        }
        if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// The framework's XML-in-binary wrapper, refusing blobs whose shape alone
// would make parsing them expensive or unsafe.
std::unique_ptr<juce::XmlElement> parseStateBlob (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return {};
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return {};
    const auto textLength = (size_t) std::min (sizeInBytes - 8, length);
    const auto* text = static_cast<const char*> (data) + 8;
    if (! isStrictUtf8 (text, textLength))
        return {};
    if (! stateShapeIsReasonable (text, textLength))
        return {};
    return juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
}

// Adds a "PARAM" child for `id` unless the tree already has a child with that id.
void ensureParamChild (juce::ValueTree& tree, const juce::String& id, float value)
{
    if (tree.getChildWithProperty ("id", id).isValid())
        return;
    juce::ValueTree child ("PARAM");
    child.setProperty ("id", id, nullptr);
    child.setProperty ("value", (double) value, nullptr);
    tree.appendChild (child, nullptr);
}

bool isFiniteNumber (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return true;
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (! value.isString())
        return false;
    const auto text = value.toString().trim();
    return text.isNotEmpty() && text.containsOnly ("0123456789+-.eE") && std::isfinite (text.getDoubleValue());
}

// A stored "value" that isn't a finite number ("nan", "inf", "1e999", text)
// would reach the audio thread as NaN or infinity: such a parameter takes its
// default instead. Returns the ids of the parameters the tree mentions.
juce::StringArray replaceUnusableValues (juce::ValueTree& tree)
{
    juce::StringArray mentioned;
    for (auto child : tree)
    {
        const auto id = child.getProperty ("id").toString();
        for (const auto& info : floatParameters)
            if (id == info.id && child.hasProperty ("value") && ! isFiniteNumber (child.getProperty ("value")))
                child.setProperty ("value", (double) info.defaultValue, nullptr);
        if (id == "roomOn" && child.hasProperty ("value") && ! isFiniteNumber (child.getProperty ("value")))
            child.setProperty ("value", 0.0, nullptr);
        if (child.hasType ("PARAM"))
            mentioned.add (id);
    }
    return mentioned;
}

// Strictly above one half, so a NaN switch counts as off. Not yet limited.
inline float roomMixFor (float roomOn, float roomAmount)
{
    return roomOn > 0.5f ? roomAmount * 0.01f : 0.0f;
}

class Processor final : public juce::AudioProcessor
{
public:
    Processor()
        : AudioProcessor (BusesProperties()
                              .withInput ("Guitar In", juce::AudioChannelSet::stereo(), true)
                              .withOutput ("Amp Out", juce::AudioChannelSet::stereo(), true)),
          parameters (*this, nullptr, stateType, createParameterLayout())
    {
        driveValue = parameters.getRawParameterValue ("drive");
        bodyValue = parameters.getRawParameterValue ("body");
        voiceValue = parameters.getRawParameterValue ("voice");
        responseValue = parameters.getRawParameterValue ("response");
        levelValue = parameters.getRawParameterValue ("level");
        roomAmountValue = parameters.getRawParameterValue ("roomAmount");
        roomOnValue = parameters.getRawParameterValue ("roomOn");

        // The tree seeds each raw value with the unsnapped round trip of its
        // default (Response would read 54.0000038 until first moved); start
        // them on the step grid the parameter itself holds.
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                parameters.getRawParameterValue (ranged->paramID)
                    ->store (ranged->convertFrom0to1 (ranged->getValue()));
    }

    const juce::String getName() const override { return "Varnel Loamridge"; }

    void prepareToPlay (double sampleRate, int) override
    {
        for (auto& amp : amps)
            amp.prepare (sampleRate, readKnobs());
        room.prepare (sampleRate, roomMix());
    }

    void releaseResources() override {}

    // Double precision stays the framework's (unsupported) default.
    using AudioProcessor::processBlock;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        juce::ScopedNoDenormals noDenormals;

        const auto knobs = readKnobs();
        const int numSamples = buffer.getNumSamples();
        const int numInputs = getTotalNumInputChannels();

        const int ampChannels = std::min ({ buffer.getNumChannels(), numInputs, 2 });
        const auto settings = computeVoiceSettings (knobs);
        for (int ch = 0; ch < ampChannels; ++ch)
            amps[(size_t) ch].targetSettings = settings;

        // The channels share nothing, so running both side by side gives each
        // exactly what running it alone would.
        if (ampChannels == 2)
            AmpChannel::processStereoBlock (amps[0], amps[1], buffer.getWritePointer (0), buffer.getWritePointer (1),
                                            numSamples);
        else if (ampChannels == 1)
            amps[0].processBlock (buffer.getWritePointer (0), numSamples);

        for (int ch = ampChannels; ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, 0, numSamples);

        if (buffer.getNumChannels() < 1)
            return;

        auto* left = buffer.getWritePointer (0);
        const bool stereo = buffer.getNumChannels() > 1 && numInputs > 1;
        room.mixTarget = RoomStage::limitMix (roomMix());

        if (stereo)
            room.processStereoBlock (left, buffer.getWritePointer (1), numSamples);
        else
            room.processMonoBlock (left, numSamples);
    }

    double getTailLengthSeconds() const override { return 0.16; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    // Some hosts misbehave with zero programs, so there is always exactly one.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Wirebrander Keel"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override
    {
        const auto state = parameters.copyState();
        if (const auto xml = state.createXml())
            copyXmlToBinary (*xml, destData);
    }

    void setStateInformation (const void* data, int sizeInBytes) override
    {
        const auto xml = parseStateBlob (data, sizeInBytes);
        if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (parameters.state.getType().toString()))
            return;

        auto tree = juce::ValueTree::fromXml (*xml);
        ensureParamChild (tree, "roomOn", 0.0f);
        ensureParamChild (tree, "roomAmount", 25.0f);
        const auto mentioned = replaceUnusableValues (tree);
        parameters.replaceState (tree);

        // The tree keeps the current value of a parameter it doesn't mention;
        // a restored project must not depend on what was set before it.
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                if (! mentioned.contains (ranged->paramID))
                    ranged->setValueNotifyingHost (ranged->getDefaultValue());
    }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        const auto out = layouts.getMainOutputChannelSet();
        if (in != out)
            return false;
        return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
    }

    KnobSnapshot readKnobs() const
    {
        return { driveValue->load(), bodyValue->load(), voiceValue->load(), responseValue->load(),
                 levelValue->load() };
    }

    juce::AudioProcessorValueTreeState parameters;

private:
    float roomMix() const { return roomMixFor (roomOnValue->load(), roomAmountValue->load()); }

    std::atomic<float>* driveValue = nullptr;
    std::atomic<float>* bodyValue = nullptr;
    std::atomic<float>* voiceValue = nullptr;
    std::atomic<float>* responseValue = nullptr;
    std::atomic<float>* levelValue = nullptr;
    std::atomic<float>* roomAmountValue = nullptr;
    std::atomic<float>* roomOnValue = nullptr;
    RoomStage room;
    std::array<AmpChannel, 2> amps {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};
} // namespace
