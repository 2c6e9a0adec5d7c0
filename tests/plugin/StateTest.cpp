// Saving and restoring the processor's state: the blob's layout, the repair of
// trees without room controls, and blobs that must change nothing.
#include "tests/helpers/PluginHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

using namespace pluginhelpers;

namespace
{
const char* const ids[] = { "drive", "body", "voice", "response", "level", "roomAmount", "roomOn" };

std::vector<float> allValues (juce::AudioProcessor& p)
{
    std::vector<float> values;
    for (auto* id : ids)
        values.push_back (parameterValue (p, id));
    return values;
}

juce::MemoryBlock blobFromXml (const juce::String& xmlText)
{
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), blob);
    return blob;
}

juce::MemoryBlock rawBlob (const juce::String& text, int lengthField)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt (lengthField);
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte (0);
    return out.getMemoryBlock();
}

std::unique_ptr<juce::AudioProcessor> processorWithNonDefaults()
{
    auto p = createProcessor();
    setParameter (*p, "drive", 71.0f);
    setParameter (*p, "level", -7.3f);
    setParameter (*p, "roomAmount", 80.0f);
    setParameter (*p, "roomOn", 1.0f);
    return p;
}

juce::String savedXml (juce::AudioProcessor& p)
{
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    return juce::String::fromUTF8 ((const char*) blob.getData() + 8, (int) blob.getSize() - 9);
}
} // namespace

TEST (State, FreshInstanceRoundTripsItsDefaults)
{
    auto source = createProcessor();
    juce::MemoryBlock blob;
    source->getStateInformation (blob);

    auto target = processorWithNonDefaults();
    target->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (allValues (*target), (std::vector<float> { 35, 50, 47, 54, 0, 25, 0 }));
}

TEST (State, BlobLayout)
{
    auto p = processorWithNonDefaults();
    juce::MemoryBlock blob;
    p->getStateInformation (blob);
    const auto* bytes = static_cast<const std::uint8_t*> (blob.getData());
    ASSERT_GT (blob.getSize(), 9u);
    EXPECT_EQ (std::vector<int> (bytes, bytes + 4), (std::vector<int> { 0x56, 0x43, 0x32, 0x21 }));
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const auto xml = savedXml (*p);
    EXPECT_TRUE (xml.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarnelLoamridgeState>")) << xml;
    EXPECT_FALSE (xml.containsAnyOf ("\r\n\t"));
    EXPECT_TRUE (xml.contains ("<PARAM id=\"drive\" value=\"71.0\"/>")) << xml;
    EXPECT_TRUE (xml.contains ("<PARAM id=\"roomOn\" value=\"1.0\"/>")) << xml;
}

TEST (State, TreeWithoutRoomControlsRestoresRoomOffAt25)
{
    auto p = processorWithNonDefaults();
    const auto blob = blobFromXml ("<VarnelLoamridgeState><PARAM id=\"drive\" value=\"12\"/>"
                                   "<PARAM id=\"body\" value=\"13\"/><PARAM id=\"voice\" value=\"14\"/>"
                                   "<PARAM id=\"response\" value=\"15\"/><PARAM id=\"level\" value=\"-2.5\"/>"
                                   "</VarnelLoamridgeState>");
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (allValues (*p), (std::vector<float> { 12, 13, 14, 15, -2.5f, 25, 0 }));

    const auto xml = juce::parseXML (savedXml (*p));
    ASSERT_EQ (xml->getNumChildElements(), 7);
    EXPECT_EQ (xml->getChildElement (5)->getStringAttribute ("id"), "roomOn");
    EXPECT_EQ (xml->getChildElement (6)->getStringAttribute ("id"), "roomAmount");
}

TEST (State, StoredRoomAmountIsKept)
{
    auto p = createProcessor();
    const auto blob = blobFromXml ("<VarnelLoamridgeState><PARAM id=\"roomAmount\" value=\"60\"/>"
                                   "</VarnelLoamridgeState>");
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (parameterValue (*p, "roomAmount"), 60.0f);
    EXPECT_EQ (parameterValue (*p, "roomOn"), 0.0f);
}

TEST (State, RootTagIsComparedWithoutLetterCase)
{
    struct Case
    {
        const char* tag;
        bool accepted;
    };
    for (const auto& c : { Case { "varnelloamridgestate", true }, Case { "VARNELLOAMRIDGESTATE", true },
                           Case { "OtherPluginState", false }, Case { "VarnelLoamridgeState2", false } })
    {
        auto p = createProcessor();
        const auto blob = blobFromXml (juce::String ("<") + c.tag + "><PARAM id=\"drive\" value=\"90\"/></" + c.tag + ">");
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (parameterValue (*p, "drive"), c.accepted ? 90.0f : 35.0f) << c.tag;
    }
}

TEST (State, BrokenBlobsChangeNothing)
{
    auto good = createProcessor();
    juce::MemoryBlock valid;
    good->getStateInformation (valid);
    const juce::String text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarnelLoamridgeState>"
                             "<PARAM id=\"drive\" value=\"99\"/></VarnelLoamridgeState>");

    struct Case
    {
        const char* name;
        juce::MemoryBlock blob;
    };
    auto wrongMagic = rawBlob (text, text.getNumBytesAsUTF8());
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    std::vector<Case> cases = {
        { "empty", {} },
        { "eight bytes", juce::MemoryBlock (valid.getData(), 8) },
        { "wrong magic", wrongMagic },
        { "zero length", rawBlob (text, 0) },
        { "negative length", rawBlob (text, -5) },
        { "truncated xml", juce::MemoryBlock (rawBlob (text, text.getNumBytesAsUTF8()).getData(), 60) },
        { "not xml", rawBlob ("drive=99", 8) },
        { "random bytes", juce::MemoryBlock ("\x56\x43\x32\x21\x40\x00\x00\x00\xff\xfe<\x01", 12) },
        // A multi-byte lead with its continuation bytes cut off: the parser must never see it.
        // The framework's parser never returns from a processing instruction after element text.
        { "instruction in content", rawBlob ("<?xml version=\"1.0\"?> <VarnelLoamridgeState>x<?pi?>y</VarnelLoamridgeState>", 200) },
        { "comment", rawBlob ("<VarnelLoamridgeState><!-- hi --><PARAM id=\"drive\" value=\"99\"/></VarnelLoamridgeState>", 200) },
        { "truncated utf-8", juce::MemoryBlock ("\x56\x43\x32\x21\x19\x00\x00\x00<?xml version=\"1.0\"?> <a\xf3", 33) },
    };
    for (auto& c : cases)
    {
        auto p = processorWithNonDefaults();
        const auto before = allValues (*p);
        p->setStateInformation (c.blob.getData(), (int) c.blob.getSize());
        EXPECT_EQ (allValues (*p), before) << c.name;
    }

    // A length field larger than the data parses what is there.
    auto p = createProcessor();
    const auto longer = rawBlob (text, 100000);
    p->setStateInformation (longer.getData(), (int) longer.getSize());
    EXPECT_EQ (parameterValue (*p, "drive"), 99.0f);
}

TEST (State, ExtraChildrenAndUnknownIdsSurviveASave)
{
    auto p = createProcessor();
    const auto blob = blobFromXml ("<VarnelLoamridgeState><PARAM id=\"drive\" value=\"40\"/>"
                                   "<PARAM id=\"futureKnob\" value=\"3\"/><Notes text=\"live rig\"/>"
                                   "</VarnelLoamridgeState>");
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (parameterValue (*p, "drive"), 40.0f);
    const auto xml = savedXml (*p);
    EXPECT_TRUE (xml.contains ("<PARAM id=\"futureKnob\" value=\"3\"/>")) << xml;
    EXPECT_TRUE (xml.contains ("<Notes text=\"live rig\"/>")) << xml;
}

TEST (State, UnusableValuesFallBackToDefaultsAndRangesHold)
{
    struct Case
    {
        const char* id;
        const char* value;
        float expected;
    };
    const Case cases[] = {
        { "drive", "nan", 35 },   { "drive", "inf", 35 },    { "level", "-inf", 0 },   { "body", "1e999", 50 },
        { "voice", "loud", 47 },  { "response", "", 54 },    { "roomOn", "nan", 0 },   { "roomAmount", "NaN", 25 },
        { "drive", "1e30", 100 }, { "level", "-40", -18 },   { "level", "2.349", 2.3f }, { "roomOn", "0.7", 1 },
    };
    for (const auto& c : cases)
    {
        auto p = processorWithNonDefaults();
        const auto blob = blobFromXml (juce::String ("<VarnelLoamridgeState><PARAM id=\"") + c.id + "\" value=\""
                                       + c.value + "\"/></VarnelLoamridgeState>");
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        const float v = parameterValue (*p, c.id);
        EXPECT_NEAR (v, c.expected, 1e-5f) << c.id << "=" << c.value;
        // Parameters the blob doesn't mention return to their defaults.
        if (juce::String (c.id) != "drive")
            EXPECT_EQ (parameterValue (*p, "drive"), 35.0f);
    }
}

TEST (State, HostileShapesAreRefusedQuickly)
{
    const auto timed = [] (const juce::MemoryBlock& blob) {
        auto p = processorWithNonDefaults();
        const auto before = allValues (*p);
        const auto start = std::chrono::steady_clock::now();
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        std::cout << blob.getSize() << " bytes refused in " << seconds << " s\n";
        EXPECT_EQ (allValues (*p), before);
        return seconds;
    };

    // Four megabytes of nesting: the recursive parser must never see it.
    std::string deep = "<VarnelLoamridgeState>";
    for (int i = 0; i < 1400000; ++i)
        deep += "<a>";
    deep += "</VarnelLoamridgeState>";
    EXPECT_LT (timed (rawBlob (juce::String (deep), (int) deep.size())), 2.0);

    // Two hundred thousand attributes on one element.
    std::string attrText = "<VarnelLoamridgeState x=\"1\"><PARAM id=\"drive\" value=\"1\"";
    for (int i = 0; i < 200000; ++i)
        attrText += " a" + std::to_string (i) + "=\"1\"";
    attrText += "/></VarnelLoamridgeState>";
    EXPECT_LT (timed (rawBlob (juce::String (attrText), (int) attrText.size())), 5.0);

    // Flat but large: four megabytes of unknown siblings parse in linear time and are kept.
    std::string wide = "<VarnelLoamridgeState><PARAM id=\"drive\" value=\"64\"/>";
    for (int i = 0; i < 150000; ++i)
        wide += "<PARAM id=\"x" + std::to_string (i) + "\" value=\"1\"/>";
    wide += "</VarnelLoamridgeState>";
    auto p = createProcessor();
    const auto blob = rawBlob (juce::String (wide), (int) wide.size());
    const auto start = std::chrono::steady_clock::now();
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    std::cout << blob.getSize() << " bytes of siblings restored in " << seconds << " s\n";
    EXPECT_EQ (parameterValue (*p, "drive"), 64.0f);
    EXPECT_LT (seconds, 10.0);
}
