// Saving and restoring the processor's state: the blob's layout, the repair of
// trees without room controls, and blobs that must change nothing.
#include "core/Parameters.h"
#include "harness/PluginHelpers.h"
#include "tests/helpers/StateBlobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>


using namespace pluginhelpers;

namespace
{
// Values come back in parameterTable's order, which the literal lists further down rely on: drive,
// body, voice, response, level, roomAmount, roomOn. That is not the order of the saved XML, where
// roomOn stands before roomAmount.
std::vector<float> allValues (juce::AudioProcessor& p)
{
    std::vector<float> values;
    for (const auto* info : parameterTable)
        values.push_back (parameterValue (p, info->id));
    return values;
}

// Copies the core's defaults into a vector so that they compare element by element with what
// allValues returns.
std::vector<float> defaultValues()
{
    const auto values = defaultParameterValues();
    return { values.begin(), values.end() };
}

// Needs well-formed XML, because parseXML returns null on a parse error and the result is
// dereferenced unchecked. The framework writes the header here, so the length field fits the text;
// blobs that must be broken go through rawBlob instead.
juce::MemoryBlock blobFromXml (const juce::String& xmlText)
{
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), blob);
    return blob;
}

// The text is never parsed and the length field is whatever the caller passes, so malformed XML
// and wrong lengths can both be built.
juce::MemoryBlock rawBlob (const juce::String& text, int lengthField)
{
    return stateblobs::withText (text.toStdString(), lengthField);
}

// Starting point for restore tests: four parameters sit away from their defaults, so a blob that
// was ignored, one that was loaded and one that merely reset things leave different values. Body,
// voice and response are not moved.
std::unique_ptr<juce::AudioProcessor> processorWithNonDefaults()
{
    auto p = createProcessor();
    setParameter (*p, params::drive, 71.0f);
    setParameter (*p, params::level, -7.3f);
    setParameter (*p, params::roomAmount, 80.0f);
    setParameter (*p, params::roomOn, 1.0f);
    return p;
}

juce::String savedXml (juce::AudioProcessor& p)
{
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    // Skips the 8 header bytes and drops the closing zero byte as well, hence 9: a blob of 100
    // bytes holds 91 bytes of text.
    return juce::String::fromUTF8 ((const char*) blob.getData() + 8, (int) blob.getSize() - 9);
}
} // namespace

TEST (State, FreshInstanceRoundTripsItsDefaults)
{
    auto source = createProcessor();
    juce::MemoryBlock blob;
    source->getStateInformation (blob);

    // The target must not start at the defaults, or a restore that did nothing would pass.
    auto target = processorWithNonDefaults();
    target->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (allValues (*target), defaultValues());
}

// A host may leave the switch anywhere between 0 and 1: it plays off below
// halfway and on from there, and a saved project gives the host back the
// value it left, whatever the instance held before.
TEST (State, TheSwitchKeepsTheValueAHostGaveItAndPlaysAsBefore)
{
    struct Case
    {
        float hostValue, heldBefore, played;
    };
    // 0.5 is the boundary and already plays on. In the row with 0.0 over 0.3 both values play off,
    // so only the comparison of the raw value shows that the restore took place.
    for (const auto& c : { Case { 0.140478f, 0.9f, 0.0f }, Case { 0.7f, 0.0f, 1.0f }, Case { 0.0f, 0.3f, 0.0f },
                           Case { 1.0f, 0.49f, 1.0f }, Case { 0.5f, 0.0f, 1.0f } })
    {
        SCOPED_TRACE (testing::Message() << "host value " << c.hostValue << " over " << c.heldBefore);
        auto source = createProcessor();
        // This takes the normalised value itself, so a position such as 0.140478 reaches the
        // parameter as a host would send it.
        parameter (*source, params::roomOn)->setValueNotifyingHost (c.hostValue);
        EXPECT_EQ (parameterValue (*source, params::roomOn), c.played);
        juce::MemoryBlock blob;
        source->getStateInformation (blob);

        auto target = createProcessor();
        parameter (*target, params::roomOn)->setValueNotifyingHost (c.heldBefore);
        target->setStateInformation (blob.getData(), (int) blob.getSize());
        // Compared exactly: the position has to survive being written as text and read back, not
        // come back as the 0 or 1 it plays as.
        EXPECT_EQ (parameter (*target, params::roomOn)->getValue(), c.hostValue);
        EXPECT_EQ (parameterValue (*target, params::roomOn), c.played);
        // Saving the restored instance gives the same text, so a project doesn't drift over
        // repeated saves and loads.
        EXPECT_EQ (savedXml (*target), savedXml (*source));
    }
    // The values it plays are stored as they always were.
    auto p = createProcessor();
    setParameter (*p, params::roomOn, 1.0f);
    EXPECT_TRUE (savedXml (*p).contains ("<PARAM id=\"roomOn\" value=\"1.0\"/>")) << savedXml (*p);
}

TEST (State, BlobLayout)
{
    auto p = processorWithNonDefaults();
    juce::MemoryBlock blob;
    p->getStateInformation (blob);
    const auto* bytes = static_cast<const std::uint8_t*> (blob.getData());
    // Checked first because the size is unsigned: with fewer than 9 bytes, the subtraction below
    // would wrap round to a huge number.
    ASSERT_GT (blob.getSize(), 9u);
    EXPECT_EQ (std::vector<int> (bytes, bytes + 4), (std::vector<int> { 0x56, 0x43, 0x32, 0x21 }));
    // The length field is little-endian and counts the text alone, without the 8 header bytes and
    // the closing zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const auto xml = savedXml (*p);
    EXPECT_TRUE (xml.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarnelLoamridgeState>")) << xml;
    // The whole document is on one line; a formatted XML writer would break this.
    EXPECT_FALSE (xml.containsAnyOf ("\r\n\t"));
    EXPECT_TRUE (xml.contains ("<PARAM id=\"drive\" value=\"71.0\"/>")) << xml;
    EXPECT_TRUE (xml.contains ("<PARAM id=\"roomOn\" value=\"1.0\"/>")) << xml;
}

TEST (State, TreeWithoutRoomControlsRestoresRoomOffAt25)
{
    // The room starts on at 80, so the 25 and 0 expected below can come only from the restore, not
    // from values left standing.
    auto p = processorWithNonDefaults();
    const auto blob = blobFromXml ("<VarnelLoamridgeState><PARAM id=\"drive\" value=\"12\"/>"
                                   "<PARAM id=\"body\" value=\"13\"/><PARAM id=\"voice\" value=\"14\"/>"
                                   "<PARAM id=\"response\" value=\"15\"/><PARAM id=\"level\" value=\"-2.5\"/>"
                                   "</VarnelLoamridgeState>");
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (allValues (*p), (std::vector<float> { 12, 13, 14, 15, -2.5f, 25, 0 }));

    const auto xml = juce::parseXML (savedXml (*p));
    // The two missing controls are written out on the next save, after the five that the blob
    // held.
    ASSERT_EQ (xml->getNumChildElements(), 7);
    EXPECT_EQ (xml->getChildElement (5)->getStringAttribute ("id"), "roomOn");
    EXPECT_EQ (xml->getChildElement (6)->getStringAttribute ("id"), "roomAmount");
}

// The repair works per parameter: a stored amount stays although the switch is missing, and the
// switch alone falls back to off.
TEST (State, StoredRoomAmountIsKept)
{
    auto p = createProcessor();
    const auto blob = blobFromXml ("<VarnelLoamridgeState><PARAM id=\"roomAmount\" value=\"60\"/>"
                                   "</VarnelLoamridgeState>");
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (parameterValue (*p, params::roomAmount), 60.0f);
    EXPECT_EQ (parameterValue (*p, params::roomOn), 0.0f);
}

TEST (State, RootTagIsComparedWithoutLetterCase)
{
    struct Case
    {
        const char* tag;
        bool accepted;
    };
    // The last tag shows that starting with the right name is not enough: the whole tag has to
    // match.
    for (const auto& c : { Case { "varnelloamridgestate", true }, Case { "VARNELLOAMRIDGESTATE", true },
                           Case { "OtherPluginState", false }, Case { "VarnelLoamridgeState2", false } })
    {
        auto p = createProcessor();
        const auto blob = blobFromXml (juce::String ("<") + c.tag + "><PARAM id=\"drive\" value=\"90\"/></" + c.tag
                                       + ">");
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (parameterValue (*p, params::drive), c.accepted ? 90.0f : params::drive.defaultValue) << c.tag;
    }
}

TEST (State, BrokenBlobsChangeNothing)
{
    auto good = createProcessor();
    juce::MemoryBlock valid;
    good->getStateInformation (valid);
    // Drive is 99 here and 71 in the processors under test, so a blob read by mistake would show.
    const juce::String text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarnelLoamridgeState>"
                             "<PARAM id=\"drive\" value=\"99\"/></VarnelLoamridgeState>");

    struct Case
    {
        const char* name;
        juce::MemoryBlock blob;
    };
    // The length field is right, which leaves the changed first byte as the sole reason to refuse
    // this blob.
    auto wrongMagic = rawBlob (text, text.getNumBytesAsUTF8());
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    // The truncated XML keeps 52 bytes of text after the header and so ends inside the root's tag.
    // The literals with zero bytes in them need their explicit sizes. In the last row 0x19 is 25,
    // the exact length of the text, so the cut character is what counts. The 200s exceed their
    // texts, which by itself is no reason for refusal, as the end of this test shows.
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
        { "instruction in content",
          rawBlob ("<?xml version=\"1.0\"?> <VarnelLoamridgeState>x<?pi?>y</VarnelLoamridgeState>", 200) },
        { "comment",
          rawBlob ("<VarnelLoamridgeState><!-- hi --><PARAM id=\"drive\" value=\"99\"/></VarnelLoamridgeState>", 200) },
        { "truncated utf-8", juce::MemoryBlock ("\x56\x43\x32\x21\x19\x00\x00\x00<?xml version=\"1.0\"?> <a\xf3", 33) },
    };
    for (auto& c : cases)
    {
        auto p = processorWithNonDefaults();
        const auto before = allValues (*p);
        p->setStateInformation (c.blob.getData(), (int) c.blob.getSize());
        // The values must be those from before, not the defaults: a refused blob doesn't reset
        // anything.
        EXPECT_EQ (allValues (*p), before) << c.name;
    }

    // A length field larger than the data parses what is there.
    auto p = createProcessor();
    const auto longer = rawBlob (text, 100000);
    p->setStateInformation (longer.getData(), (int) longer.getSize());
    EXPECT_EQ (parameterValue (*p, params::drive), 99.0f);
}

TEST (State, ExtraChildrenAndUnknownIdsSurviveASave)
{
    auto p = createProcessor();
    const auto blob = blobFromXml ("<VarnelLoamridgeState><PARAM id=\"drive\" value=\"40\"/>"
                                   "<PARAM id=\"futureKnob\" value=\"3\"/><Notes text=\"live rig\"/>"
                                   "</VarnelLoamridgeState>");
    p->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (parameterValue (*p, params::drive), 40.0f);
    const auto xml = savedXml (*p);
    // The unknown value is still "3" as it was read, whereas known parameters are written as
    // numbers, such as "71.0".
    EXPECT_TRUE (xml.contains ("<PARAM id=\"futureKnob\" value=\"3\"/>")) << xml;
    EXPECT_TRUE (xml.contains ("<Notes text=\"live rig\"/>")) << xml;
}

TEST (State, UnusableValuesFallBackToDefaultsAndRangesHold)
{
    // NaN can mark these rows because no parameter is expected to hold it. It never equals itself,
    // so the check below has to use isnan.
    constexpr float itsDefault = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        // A reference, not a copy: the loop below recognises drive by its address.
        const ParameterInfo& info;
        const char* value;
        float expected; // itsDefault: the parameter's default
    };
    // A number too large for a float, such as 1e999, counts as unusable and gives the default,
    // while 1e30 still fits and is held to the top of the range, 100. Likewise -40 becomes -18,
    // 2.349 goes to the nearest tenth, and 0.7 plays as on.
    const Case cases[] = {
        { params::drive, "nan", itsDefault },  { params::drive, "inf", itsDefault },
        { params::level, "-inf", itsDefault }, { params::body, "1e999", itsDefault },
        { params::voice, "loud", itsDefault }, { params::response, "", itsDefault },
        { params::roomOn, "nan", itsDefault }, { params::roomAmount, "NaN", itsDefault },
        { params::drive, "1e30", 100 },        { params::level, "-40", -18 },
        { params::level, "2.349", 2.3f },      { params::roomOn, "0.7", 1 },
    };
    for (const auto& c : cases)
    {
        auto p = processorWithNonDefaults();
        const auto blob = blobFromXml (juce::String ("<VarnelLoamridgeState><PARAM id=\"") + c.info.id + "\" value=\""
                                       + c.value + "\"/></VarnelLoamridgeState>");
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        const float expected = std::isnan (c.expected) ? c.info.defaultValue : c.expected;
        EXPECT_NEAR (parameterValue (*p, c.info), expected, 1e-5f) << c.info.id << "=" << c.value;
        // Parameters the blob doesn't mention return to their defaults.
        if (&c.info != &params::drive)
        {
            // Drive stood at 71 before the restore. Rows about drive itself are left out, since
            // their blobs do mention it.
            EXPECT_EQ (parameterValue (*p, params::drive), params::drive.defaultValue);
        }
    }
}

// Blobs saved by earlier builds through a VST3 host (the framework's private
// section after the plug-in's own): every later build restores their values.
TEST (State, BlobsSavedByEarlierBuildsRestoreTheirValues)
{
    struct Fixture
    {
        const char* file;
        std::vector<float> values; // in layout order
    };
    // The first and last rows expect the same values for different reasons: five-knobs.bin holds
    // no room controls, so its 25 and 0 are filled in over the 80 and on that the processor had.
    const Fixture fixtures[] = {
        { "defaults.bin", { 35, 50, 47, 54, 0, 25, 0 } },     { "rig.bin", { 77, 12, 91, 3, -4.7f, 62, 1 } },
        { "highest.bin", { 100, 100, 100, 100, 6, 100, 1 } }, { "lowest.bin", { 0, 0, 0, 0, -18, 0, 0 } },
        { "five-knobs.bin", { 35, 50, 47, 54, 0, 25, 0 } }, // saved before the room existed
    };
    for (const auto& f : fixtures)
    {
        SCOPED_TRACE (f.file);
        juce::MemoryBlock blob;
        ASSERT_TRUE (juce::File (VARNEL_STATE_FIXTURES).getChildFile (f.file).loadFileAsData (blob));
        auto p = processorWithNonDefaults();
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        const auto restored = allValues (*p);
        // Stops here on a size mismatch, because the loop below indexes both lists.
        ASSERT_EQ (restored.size(), f.values.size());
        for (size_t i = 0; i < restored.size(); ++i)
            EXPECT_NEAR (restored[i], f.values[i], 1e-5f) << parameterTable[i]->id;

        // Saved again, they come back the same.
        juce::MemoryBlock again;
        p->getStateInformation (again);
        auto q = createProcessor();
        q->setStateInformation (again.getData(), (int) again.getSize());
        // Exact this time, without the tolerance used above: values that have been restored once
        // must not move on a second trip.
        EXPECT_EQ (allValues (*q), restored);
    }
}
