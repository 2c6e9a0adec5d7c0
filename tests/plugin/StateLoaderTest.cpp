// The one state reader: which blobs it takes and the values it reads, the
// same in the reader itself, in the processor and in the LV2's session
// path; and what the processor's tree carries through a save.
#include "plugin/StateLoader.h"
#include "lv2/Lv2State.h"
#include "harness/PluginHelpers.h"
#include "tests/helpers/SameTree.h"
#include "tests/helpers/StateBlobs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace
{
using stateblobs::withText;

// For text whose length field is right. Cases that need a wrong one call withText themselves with
// the length as second argument.
juce::MemoryBlock blob (const std::string& text)
{
    return withText (text);
}

// The children go in as raw text without escaping, so a case can also place a comment or other
// refused markup inside the root.
juce::MemoryBlock state (const std::string& children)
{
    return blob ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarnelLoamridgeState>" + children
                 + "</VarnelLoamridgeState>");
}

// The root counts as the first level, so both loops start at 1: nested (32) is the root with 31
// elements inside it.
std::string nested (int depth)
{
    std::string text = "<VarnelLoamridgeState>";
    for (int i = 1; i < depth; ++i)
        text += "<a>";
    for (int i = 1; i < depth; ++i)
        text += "</a>";
    return text + "</VarnelLoamridgeState>";
}

// The attributes are numbered a0, a1 and so on because XML does not allow the same name twice on
// one element; a repeated name would be refused for the wrong reason.
std::string withAttributes (int count)
{
    std::string text = "<VarnelLoamridgeState";
    for (int i = 0; i < count; ++i)
        text += " a" + std::to_string (i) + "=\"1\"";
    return text + "/>";
}

using Stored = std::map<std::string, float>; // what a blob holds besides defaults

struct Case
{
    const char* name;
    juce::MemoryBlock blob;
    std::optional<Stored> stored; // none: refused
};

std::vector<Case> blobCases()
{
    const auto all = "<PARAM id=\"drive\" value=\"77\"/><PARAM id=\"body\" value=\"12\"/>"
                     "<PARAM id=\"voice\" value=\"91\"/><PARAM id=\"response\" value=\"3\"/>"
                     "<PARAM id=\"level\" value=\"-4.7\"/><PARAM id=\"roomAmount\" value=\"62\"/>"
                     "<PARAM id=\"roomOn\" value=\"1\"/>";
    const Stored allValues { { "drive", 77 },    { "body", 12 },       { "voice", 91 }, { "response", 3 },
                             { "level", -4.7f }, { "roomAmount", 62 }, { "roomOn", 1 } };
    auto wrongMagic = state (all);
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    const std::vector<Case> cases = {
        // Taken as they are.
        { "complete", state (all), allValues },
        { "root in other letter case",
          blob ("<varnelloamridgestate><PARAM id=\"roomOn\" value=\"1\"/>"
                "<PARAM id=\"roomAmount\" value=\"5\"/></varnelloamridgestate>"),
          Stored { { "roomOn", 1 }, { "roomAmount", 5 } } },
        { "unknown children and attributes",
          blob ("<VarnelLoamridgeState rig=\"live\"><Notes id=\"x\" value=\"a &lt; b\">"
                "text<b/></Notes><PARAM id=\"future\" value=\"nan\"/>"
                "<PARAM id=\"drive\" value=\"9\" by=\"me\"/></VarnelLoamridgeState>"),
          Stored { { "drive", 9 } } },
        { "length field past the end", withText ("<VarnelLoamridgeState/>", 100000), Stored {} },
        { "spaces, quotes and references",
          state ("<PARAM  id = 'drive'\n value='&#52;2'/><PARAM id=\"body\" value=\" +8 \"></PARAM>"
                 "<PARAM id=\"voice\" value=\"&#x33;&#x30;\"/><PARAM id=\"level\" value=\"a&gt;b\"/>"
                 "<PARAM id=\"r&#101;sponse\" value=\"1e1\"/>"),
          Stored { { "drive", 42 }, { "body", 8 }, { "voice", 30 }, { "response", 10 } } },
        { "the first of two decides",
          state ("<PARAM id=\"drive\" value=\"20\"/><PARAM id=\"drive\" value=\"30\"/>"
                 "<PARAM id=\"body\"/><PARAM id=\"body\" value=\"5\"/>"),
          Stored { { "drive", 20 } } },
        // Only the root's own "PARAM" children give values.
        { "nested or other elements",
          state ("<Rig><PARAM id=\"drive\" value=\"99\"/></Rig>"
                 "<Notes id=\"body\" value=\"3\"/><param id=\"voice\" value=\"4\"/>"),
          Stored {} },
        // Repaired: projects from before the room, and values that are no number.
        { "five knobs", state ("<PARAM id=\"drive\" value=\"12\"/><PARAM id=\"level\" value=\"-2.5\"/>"),
          Stored { { "drive", 12 }, { "level", -2.5f } } },
        { "no value", state ("<PARAM id=\"roomOn\"/><PARAM id=\"roomAmount\" value=\"1\"/>"),
          Stored { { "roomAmount", 1 } } },
        { "no numbers",
          state ("<PARAM id=\"drive\" value=\"nan\"/><PARAM id=\"level\" value=\"-inf\"/>"
                 "<PARAM id=\"body\" value=\"1e999\"/><PARAM id=\"voice\" value=\"loud\"/>"
                 "<PARAM id=\"roomOn\" value=\"NaN\"/><PARAM id=\"roomAmount\" value=\"\"/>"
                 "<PARAM id=\"response\" value=\"12-3\"/>"),
          Stored {} },
        { "beyond a float or the range",
          state ("<PARAM id=\"drive\" value=\"1e39\"/><PARAM id=\"response\" value=\"1e30\"/>"
                 "<PARAM id=\"level\" value=\"-99\"/><PARAM id=\"voice\" value=\"+-3\"/>"),
          Stored { { "response", 1e30f }, { "level", -99 } } },
        // Refused: the parameters keep what they had.
        { "empty", {}, std::nullopt },
        { "eight bytes", juce::MemoryBlock (state (all).getData(), 8), std::nullopt },
        { "wrong magic", wrongMagic, std::nullopt },
        { "zero length", withText ("<VarnelLoamridgeState/>", 0), std::nullopt },
        { "negative length", withText ("<VarnelLoamridgeState/>", -5), std::nullopt },
        { "truncated", juce::MemoryBlock (state (all).getData(), 60), std::nullopt },
        { "not xml", blob ("drive=99"), std::nullopt },
        { "another plug-in's root", blob ("<OtherPluginState><PARAM id=\"drive\" value=\"9\"/></OtherPluginState>"),
          std::nullopt },
        { "mismatched closing tag", state ("<PARAM id=\"drive\" value=\"9\"></Param>"), std::nullopt },
        { "unclosed root", blob ("<VarnelLoamridgeState><PARAM id=\"drive\" value=\"9\"/>"), std::nullopt },
        { "repeated attribute", state ("<PARAM id=\"drive\" value=\"9\" value=\"10\"/>"), std::nullopt },
        { "'<' in a value", state ("<PARAM id=\"drive\" value=\"<9\"/>"), std::nullopt },
        { "unknown reference", state ("<PARAM id=\"drive\" value=\"&nine;\"/>"), std::nullopt },
        { "attributes without a space", state ("<PARAM id=\"drive\"value=\"9\"/>"), std::nullopt },
        { "comment", state ("<!-- hi --><PARAM id=\"drive\" value=\"9\"/>"), std::nullopt },
        { "instruction after text", blob ("<VarnelLoamridgeState>x<?pi?>y</VarnelLoamridgeState>"), std::nullopt },
        { "truncated utf-8", blob ("<VarnelLoamridgeState a=\"\xf3\""), std::nullopt },
        { "overlong encoding", blob ("<VarnelLoamridgeState a=\"\xc0\xaf\"/>"), std::nullopt },
        // The framework's parser reads past the end of text that ends inside one.
        { "text ending in a reference", blob ("<VarnelLoamridgeState>&#x"), std::nullopt },
        { "malformed reference", state ("<PARAM id=\"drive\" value=\"&#x4g;\"/>"), std::nullopt },
        // The framework's parser asserts on such names.
        { "an attribute named from a digit", state ("<PARAM id=\"drive\" 6clue=\"3\"/>"), std::nullopt },
        { "an attribute right after a value", state ("<PARAM id=\"drive\"1.=\"3\"/>"), std::nullopt },
        { "an element named from a dot", state ("<.PARAM id=\"drive\" value=\"9\"/>"), std::nullopt },
        { "a name beyond ASCII", state ("<PARAM id=\"drive\" n\xc3\x97=\"9\"/>"), std::nullopt },
        { "32 levels deep", blob (nested (32)), Stored {} },
        { "33 levels deep", blob (nested (33)), std::nullopt },
        { "64 attributes", blob (withAttributes (64)), Stored {} },
        { "65 attributes", blob (withAttributes (65)), std::nullopt },
        // The framework's tree would take the first as a size of all memory.
        { "base64 attribute of negative size", state ("<PARAM id=\"drive\" base64:value=\"-5.AAAA\"/>"), std::nullopt },
        { "base64 attribute of its own size", state ("<PARAM id=\"roomOn\" base64:note=\"1.E\"/>"), Stored {} },
    };
    return cases;
}

// The values a case restores: its stored ones where it has them, as played.
ParameterValues played (const Stored& stored)
{
    auto values = defaultParameterValues();
    for (const auto& [id, value] : stored)
        values[indexOf (*parameterWithId (id))] = restoredValue (*parameterWithId (id), value);
    return values;
}

// Every parameter away from its default and from every case's value.
void moveAway (juce::AudioProcessor& processor)
{
    for (const auto* info : parameterTable)
        pluginhelpers::setParameter (processor, *info, info->isSwitch ? 1.0f : info->start + info->interval * 7);
}
} // namespace

TEST (StateLoader, TheReaderTakesOrRefusesAndEveryFormatPlaysWhatItRead)
{
    auto cases = blobCases();
    for (const auto& entry : juce::File (VARNEL_STATE_FIXTURES).findChildFiles (juce::File::findFiles, false, "*.bin"))
    {
        juce::MemoryBlock fixture;
        ASSERT_TRUE (entry.loadFileAsData (fixture));
        cases.push_back ({ "fixture", fixture, std::nullopt });
    }
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const bool fixture = std::string_view (c.name) == "fixture";
        const auto read = storedValues (bytesOf (c.blob));
        ASSERT_EQ (read.has_value(), fixture || c.stored.has_value());
        ParameterValues expected;
        if (read.has_value())
            for (const auto* info : parameterTable)
                expected[indexOf (*info)] = restoredValue (*info, (*read)[indexOf (*info)]);
        if (c.stored.has_value())
        {
            EXPECT_EQ (expected, played (*c.stored));
        }

        // The processor, from values that are none of these.
        const auto processor = pluginhelpers::createProcessor();
        moveAway (*processor);
        ParameterValues before;
        for (const auto* info : parameterTable)
            before[indexOf (*info)] = pluginhelpers::parameterValue (*processor, *info);
        processor->setStateInformation (c.blob.getData(), (int) c.blob.getSize());
        for (const auto* info : parameterTable)
            EXPECT_EQ (pluginhelpers::parameterValue (*processor, *info),
                       (read.has_value() ? expected : before)[indexOf (*info)])
                << info->id;

        // The LV2, from a session of the framework-built LV2: the blob in the
        // framework's base64.
        const auto bytes = bytesOf (c.blob);
        const auto encoded = encodeBlobText (bytes);
        ASSERT_EQ (juce::String (encoded), c.blob.toBase64Encoding());
        const auto decoded = decodeBlobText (encoded);
        ASSERT_TRUE (decoded.has_value() && *decoded == bytes);
        EXPECT_EQ (storedValues (*decoded), read);

        // Written back as a blob, every format reads the same values.
        if (read.has_value())
        {
            const auto reread = storedValues (blobOfValues (expected));
            EXPECT_EQ (reread, expected);
        }
    }
}

bool hasBareBase64Attribute (const StoredElement& element)
{
    for (const auto& [name, value] : element.attributes)
        if (name == "base64:")
            return true;
    for (const auto& child : element.children)
        if (hasBareBase64Attribute (child))
            return true;
    return false;
}

// The processor's tree comes from core's one reading of a blob: for every
// blob it takes, the tree the framework's own parser would have built.
TEST (StateLoader, TheTreeOfTheOneReadingIsTheFrameworksOwn)
{
    auto cases = blobCases();
    const auto fixtures = juce::File (VARNEL_STATE_FIXTURES);
    for (const auto& folder : { fixtures, fixtures.getChildFile ("../../fuzz/corpus/state"),
                                fixtures.getChildFile ("../../fuzz/regressions/state") })
        for (const auto& entry : folder.findChildFiles (juce::File::findFiles, false, "*.bin"))
        {
            juce::MemoryBlock blob;
            ASSERT_TRUE (entry.loadFileAsData (blob));
            cases.push_back ({ "file", blob, std::nullopt });
        }
    cases.push_back (
        { "extras",
          stateblobs::withText (
              "<?xml version='1.0'?>\n<VarnelLoamridgeState mood='a &amp; b' n=\"&#233;&#x263A;\">"
              " text <PARAM id='drive' value=' 12 '/>\n<Extra base64:blob=\"3.AB,CD\" base64:none=\"0.\" x='\xc3\xa9'>"
              "<Deeper y='&lt;&gt;&quot;&apos;'/>more</Extra><PARAM id='nope' value='1'/>"
              "</VarnelLoamridgeState>"),
          std::nullopt });
    int compared = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto stored = storedState (bytesOf (c.blob));
        // An attribute called just "base64:" gives the framework's tree a
        // property without a name (its parse asserts on it): below.
        if (! stored.has_value() || hasBareBase64Attribute (stored->document))
            continue;
        auto xml = juce::AudioProcessor::getXmlFromBinary (c.blob.getData(), (int) c.blob.getSize());
        ASSERT_NE (xml, nullptr);
        std::function<void (juce::XmlElement&)> removeText = [&] (juce::XmlElement& e) {
            e.deleteAllTextElements();
            for (auto* child : e.getChildIterator())
                removeText (*child);
        };
        removeText (*xml);
        const auto framework = juce::ValueTree::fromXml (*xml);
        EXPECT_TRUE (sameTree (treeOf (stored->document), framework)) << treeOf (stored->document).toXmlString() << "\n"
                                                                      << framework.toXmlString();
        EXPECT_EQ (stored->values, storedValues (bytesOf (c.blob)));
        ++compared;
    }
    EXPECT_GE (compared, 10);
}

// Such an attribute names no property (the framework's own reading asserts
// on it and keeps one without a name): left out of the tree, and the project
// saved next still reads, with the same values.
TEST (StateLoader, AnAttributeCalledJustBase64IsLeftOutAndTheResaveReads)
{
    juce::MemoryBlock blob;
    ASSERT_TRUE (juce::File (VARNEL_STATE_FIXTURES)
                     .getChildFile ("../../fuzz/regressions/state/attribute-named-only-base64.bin")
                     .loadFileAsData (blob));
    const auto stored = storedState (bytesOf (blob));
    ASSERT_TRUE (stored.has_value() && hasBareBase64Attribute (stored->document));
    const auto processor = pluginhelpers::createProcessor();
    processor->setStateInformation (blob.getData(), (int) blob.getSize());
    juce::MemoryBlock resaved;
    processor->getStateInformation (resaved);
    const auto reread = storedState (bytesOf (resaved));
    ASSERT_TRUE (reread.has_value());
    EXPECT_FALSE (hasBareBase64Attribute (reread->document));
    EXPECT_EQ (restoredValues (bytesOf (resaved)), restoredValues (bytesOf (blob)));
}

// What this version doesn't know survives a save and a reload; what it
// knows is written as it plays, once, where the reader will find it.
TEST (StateLoader, TheProcessorCarriesWhatItDoesNotKnowThroughASave)
{
    const auto saved = blob ("<VarnelLoamridgeState rig=\"live\"><Notes id=\"x\" value=\"a &lt; b\"/>"
                             "<PARAM id=\"future\" value=\"7\"/><PARAM id=\"drive\" value=\"9.4\"/>"
                             "<PARAM id=\"level\" value=\"nan\"/><PARAM id=\"drive\" value=\"30\"/>"
                             "<Notes id=\"body\" value=\"3\"/></VarnelLoamridgeState>");
    const auto processor = pluginhelpers::createProcessor();
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_EQ (pluginhelpers::parameterValue (*processor, params::drive), 9);
    // Moved after the restore, as a user does before saving.
    pluginhelpers::setParameter (*processor, params::body, 61);
    juce::MemoryBlock resaved;
    processor->getStateInformation (resaved);

    const auto xml = juce::AudioProcessor::getXmlFromBinary (resaved.getData(), (int) resaved.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("rig"), "live");
    auto* notes = xml->getChildByName ("Notes");
    ASSERT_NE (notes, nullptr);
    EXPECT_EQ (notes->getStringAttribute ("value"), "a < b");
    auto* future = xml->getChildByAttribute ("id", "future");
    ASSERT_NE (future, nullptr);
    EXPECT_EQ (future->getStringAttribute ("value"), "7");

    auto values = defaultParameterValues();
    values[indexOf (params::drive)] = 9;
    values[indexOf (params::body)] = 61;
    EXPECT_EQ (storedValues (bytesOf (resaved)), values);
}

// Session text that is not all the framework's alphabet (edited by hand, or
// damaged) decodes as the framework's own decoder read it in the LV2 of
// earlier versions: characters from '+' to 'z' outside the alphabet count
// as zeros, anything else is skipped.
TEST (StateLoader, TheLv2DecodesStrayCharactersAsTheFrameworkDoes)
{
    for (const char* text : { "3.AB,CDE", "3.AB=CDE", "4.AB/C:D@E[F`G", "3.AB CD\nE~F", "2.Vn\xc3\xa9x", "5.+++" })
    {
        juce::MemoryBlock framework;
        ASSERT_TRUE (framework.fromBase64Encoding (text)) << text;
        const auto decoded = decodeBlobText (text);
        ASSERT_TRUE (decoded.has_value()) << text;
        EXPECT_EQ (juce::MemoryBlock (decoded->data(), decoded->size()), framework) << text;
    }
}
