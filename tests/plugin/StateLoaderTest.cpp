// The state loader on its own: which blobs it takes, and the tree it hands the
// parameters after its repairs.
#include "plugin/StateLoader.h"
#include "lv2/Lv2State.h"
#include "harness/PluginHelpers.h"
#include "tests/helpers/StateBlobs.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using stateblobs::withText;

juce::MemoryBlock blob (const std::string& text)
{
    return withText (text);
}

juce::MemoryBlock state (const std::string& children)
{
    return blob ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarnelLoamridgeState>" + children
                 + "</VarnelLoamridgeState>");
}

// The children as "TYPE id=value", in order; a missing value reads as "-".
juce::String describe (const juce::ValueTree& tree)
{
    juce::StringArray children;
    for (const auto& child : tree)
        children.add (child.getType().toString() + " " + child.getProperty ("id").toString() + "="
                      + (child.hasProperty ("value") ? child.getProperty ("value").toString() : "-"));
    return children.joinIntoString (", ");
}

std::string nested (int depth)
{
    std::string text = "<VarnelLoamridgeState>";
    for (int i = 1; i < depth; ++i)
        text += "<a>";
    for (int i = 1; i < depth; ++i)
        text += "</a>";
    return text + "</VarnelLoamridgeState>";
}

std::string withAttributes (int count)
{
    std::string text = "<VarnelLoamridgeState";
    for (int i = 0; i < count; ++i)
        text += " a" + std::to_string (i) + "=\"1\"";
    return text + "/>";
}

struct Case
{
    const char* name;
    juce::MemoryBlock blob;
    std::optional<juce::String> tree; // none: refused
};

std::vector<Case> blobCases()
{
    const auto all = "<PARAM id=\"drive\" value=\"77\"/><PARAM id=\"body\" value=\"12\"/>"
                     "<PARAM id=\"voice\" value=\"91\"/><PARAM id=\"response\" value=\"3\"/>"
                     "<PARAM id=\"level\" value=\"-4.7\"/><PARAM id=\"roomAmount\" value=\"62\"/>"
                     "<PARAM id=\"roomOn\" value=\"1\"/>";
    auto wrongMagic = state (all);
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    const std::vector<Case> cases = {
        // Taken as they are.
        { "complete", state (all),
          "PARAM drive=77, PARAM body=12, PARAM voice=91, PARAM response=3, PARAM level=-4.7, PARAM roomAmount=62, "
          "PARAM roomOn=1" },
        { "root in other letter case", blob ("<varnelloamridgestate><PARAM id=\"roomOn\" value=\"1\"/>"
                                             "<PARAM id=\"roomAmount\" value=\"5\"/></varnelloamridgestate>"),
          "PARAM roomOn=1, PARAM roomAmount=5" },
        { "unknown children kept", state ("<PARAM id=\"roomOn\" value=\"0\"/><PARAM id=\"roomAmount\" value=\"9\"/>"
                                          "<Notes id=\"x\" value=\"live rig\"/><PARAM id=\"future\" value=\"nan\"/>"),
          "PARAM roomOn=0, PARAM roomAmount=9, Notes x=live rig, PARAM future=nan" },
        { "length field past the end", withText ("<VarnelLoamridgeState/>", 100000),
          "PARAM roomOn=0.0, PARAM roomAmount=25.0" },
        // Repaired: projects from before the room, and values that are no number.
        { "five knobs", state ("<PARAM id=\"drive\" value=\"12\"/><PARAM id=\"level\" value=\"-2.5\"/>"),
          "PARAM drive=12, PARAM level=-2.5, PARAM roomOn=0.0, PARAM roomAmount=25.0" },
        { "room amount only", state ("<PARAM id=\"roomAmount\" value=\"60\"/>"),
          "PARAM roomAmount=60, PARAM roomOn=0.0" },
        { "no value kept", state ("<PARAM id=\"roomOn\"/><PARAM id=\"roomAmount\" value=\"1\"/>"),
          "PARAM roomOn=-, PARAM roomAmount=1" },
        { "non-finite values", state ("<PARAM id=\"drive\" value=\"nan\"/><PARAM id=\"level\" value=\"-inf\"/>"
                                      "<PARAM id=\"body\" value=\"1e999\"/><PARAM id=\"voice\" value=\"loud\"/>"
                                      "<PARAM id=\"roomOn\" value=\"NaN\"/><PARAM id=\"roomAmount\" value=\"\"/>"
                                      "<PARAM id=\"response\" value=\"1e30\"/>"),
          "PARAM drive=35.0, PARAM level=0.0, PARAM body=50.0, PARAM voice=47.0, PARAM roomOn=0.0, PARAM roomAmount=25.0, "
          "PARAM response=1e30" },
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
        { "comment", state ("<!-- hi --><PARAM id=\"drive\" value=\"9\"/>"), std::nullopt },
        { "instruction after text", blob ("<VarnelLoamridgeState>x<?pi?>y</VarnelLoamridgeState>"), std::nullopt },
        { "truncated utf-8", blob ("<VarnelLoamridgeState a=\"\xf3\""), std::nullopt },
        { "overlong encoding", blob ("<VarnelLoamridgeState a=\"\xc0\xaf\"/>"), std::nullopt },
        // The framework's parser reads past the end of text that ends inside one.
        { "text ending in a reference", blob ("<VarnelLoamridgeState>&#x"), std::nullopt },
        { "malformed reference", state ("<PARAM id=\"drive\" value=\"&#x4g;\"/>"), std::nullopt },
        { "32 levels deep", blob (nested (32)), "a =-, PARAM roomOn=0.0, PARAM roomAmount=25.0" },
        { "33 levels deep", blob (nested (33)), std::nullopt },
        { "64 attributes", blob (withAttributes (64)), "PARAM roomOn=0.0, PARAM roomAmount=25.0" },
        { "65 attributes", blob (withAttributes (65)), std::nullopt },
        // The framework's tree would take the first as a size of all memory.
        { "base64 attribute of negative size", state ("<PARAM id=\"drive\" base64:value=\"-5.AAAA\"/>"), std::nullopt },
        { "base64 attribute of its own size", state ("<PARAM id=\"roomOn\" base64:note=\"1.E\"/>"),
          "PARAM roomOn=-, PARAM roomAmount=25.0" },
    };
    return cases;
}
} // namespace

TEST (StateLoader, AcceptsRepairsOrRefuses)
{
    for (const auto& c : blobCases())
    {
        const auto restored = restoredState (c.blob.getData(), (int) c.blob.getSize());
        ASSERT_EQ (restored.has_value(), c.tree.has_value()) << c.name;
        if (restored.has_value())
        {
            EXPECT_EQ (describe (restored->tree), *c.tree) << c.name;
        }
    }
}

TEST (StateLoader, ReportsWhichParametersTheTreeMentions)
{
    const auto blob = state ("<PARAM id=\"drive\" value=\"1\"/><Notes id=\"body\"/><PARAM id=\"future\" value=\"1\"/>");
    const auto restored = restoredState (blob.getData(), (int) blob.getSize());
    ASSERT_TRUE (restored.has_value());
    EXPECT_EQ (restored->mentioned, (juce::StringArray { "drive", "future", "roomOn", "roomAmount" }));
}

// The LV2 reads the blob without the framework, in sessions saved by the
// framework-built LV2: it must take the blobs the processor takes, to the
// same seven values, and refuse the rest.
TEST (StateLoader, TheLv2ReadsBlobsAsTheProcessorDoes)
{
    auto cases = blobCases();
    for (const auto& entry : juce::File (VARNEL_STATE_FIXTURES).findChildFiles (juce::File::findFiles, false, "*.bin"))
    {
        juce::MemoryBlock fixture;
        ASSERT_TRUE (entry.loadFileAsData (fixture));
        cases.push_back ({ "fixture", fixture, juce::String() });
    }
    for (const auto& c : cases)
    {
        const std::string_view bytes (static_cast<const char*> (c.blob.getData()), c.blob.getSize());
        // Through the framework's base64, as the framework-built LV2 stored it.
        const auto encoded = encodeBlobText (bytes);
        ASSERT_EQ (juce::String (encoded), c.blob.toBase64Encoding()) << c.name;
        const auto decoded = decodeBlobText (encoded);
        ASSERT_TRUE (decoded.has_value() && *decoded == bytes) << c.name;

        const auto values = valuesInBlob (*decoded);
        EXPECT_EQ (values.has_value(), c.tree.has_value()) << c.name;
        if (! values.has_value())
            continue;
        const auto processor = pluginhelpers::createProcessor();
        processor->setStateInformation (c.blob.getData(), (int) c.blob.getSize());
        for (const auto* info : parameterTable)
            EXPECT_EQ ((*values)[controlPortIndex (*info)], pluginhelpers::parameterValue (*processor, info->id))
                << c.name << " " << info->id;

        // Written back as a blob, the processor reads the same values.
        const auto written = blobOfValues (*values);
        const auto reread = pluginhelpers::createProcessor();
        reread->setStateInformation (written.data(), (int) written.size());
        for (const auto* info : parameterTable)
            EXPECT_EQ ((*values)[controlPortIndex (*info)], pluginhelpers::parameterValue (*reread, info->id))
                << c.name << " " << info->id;
    }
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
