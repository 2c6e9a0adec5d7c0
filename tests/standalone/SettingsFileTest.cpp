// The standalone app's settings file as the app reads it at its start,
// without the app: what it keeps, what it sets aside (with the original
// file) and what it tells the user, whatever the file holds.
#include "standalone/SettingsFile.h"
#include "tests/helpers/Scratch.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
// Packs a small state document into the text form that a filterState value holds: four marker
// bytes, a four-byte length, the XML and a zero byte, all in base64. driveText goes in unescaped,
// so "nan" or "1e39" arrives exactly as given, but a quote or an angle bracket in it would break
// the XML itself.
std::string toneWith (const std::string& driveText)
{
    // Level stays at -6 whatever Drive is given, so a test can tell that one bad value did not
    // cost its neighbour.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VarnelLoamridgeState><PARAM id=\"drive\" value=\""
                      + driveText + "\"/><PARAM id=\"level\" value=\"-6\"/></VarnelLoamridgeState>";
    std::string blob ("VC2!");
    // The length counts the zero byte appended at the end, hence the one added here.
    const auto length = (std::uint32_t) xml.size() + 1;
    // Lowest byte first, whatever the machine's own order: a length of 300 (0x012c) becomes 2c 01
    // 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        blob += (char) ((length >> shift) & 0xffu);
    blob += xml;
    blob += '\0';
    // JUCE's encoding starts with the byte count in decimal and a dot, then the data. The damaged
    // tones in the table below, such as "-5.AAAA", forge that count.
    return juce::MemoryBlock (blob.data(), blob.size()).toBase64Encoding().toStdString();
}
} // namespace

// Runs one table of file contents through the same steps: write the file, open it with a Store,
// then compare the message, the surviving keys, the file set aside and, where they survived, the
// links and the tone.
TEST (SettingsFile, KeepsWhatIsUsableAndSaysWhatItSetAside)
{
    // The check of storedLinks near the end of this test spells out these two port names again, so
    // change both together.
    const std::string link = "<LINK from=\"alsa_input.usb-Interface_Two_In-00.analog-stereo:capture_FL\""
                             " to=\"Varnel Loamridge:in_1\"/>";
    const std::string links = "<VALUE name=\"jackLinks\"><JACKLINKS>" + link + "</JACKLINKS></VALUE>";
    const std::string tone = "<VALUE name=\"filterState\" val=\"" + toneWith ("35") + "\"/>";
    struct Case
    {
        const char* name;
        // Also the reference for the byte-for-byte comparison with the file set aside.
        std::string contents;
        std::set<std::string> kept; // the keys kept
        const char* said;           // part of the line the user is told, or "" for none
        // Independent of the message: a tone with one bad number is reported, yet its file stays
        // where it is.
        bool movedAside;
    };
    // Two of the numbers sit just past a limit: 4294967291 is -5 when taken as a signed 32-bit
    // integer, and 1e39 fits a double but not a float, which ends near 3.4e38.
    const Case cases[] = {
        { "as the app writes it",
          "<PROPERTIES>" + links + tone + "</PROPERTIES>",
          { "jackLinks", "filterState" },
          "",
          false },
        { "with a comment and a note added by hand",
          "<?xml version=\"1.0\"?>\n<!-- my rig -->\n<PROPERTIES>" + tone + "<NOTE text=\"mine\"/></PROPERTIES>",
          { "filterState" },
          "",
          false },
        // The framework's one-line writer, which reads a value in, crashed on it.
        { "text between the links",
          "<PROPERTIES><VALUE name=\"jackLinks\"><JACKLINKS>x" + link + "</JACKLINKS></VALUE>" + tone + "</PROPERTIES>",
          { "filterState" },
          "but not the JACK connections",
          true },
        // Its parser loops forever on an instruction after text.
        { "a device setup escaped with an instruction in it",
          "<PROPERTIES>" + links + tone
              + "<VALUE name=\"audioSetup\" "
                "val=\"&lt;DEVICESETUP&gt;x&lt;?pi?&gt;y&lt;/DEVICESETUP&gt;\"/></PROPERTIES>",
          { "jackLinks", "filterState" },
          "but not the audio device",
          true },
        // Its decoder takes these sizes for all of memory.
        { "a tone of negative size",
          "<PROPERTIES>" + links + "<VALUE name=\"filterState\" val=\"-5.AAAA\"/></PROPERTIES>",
          { "jackLinks" },
          "but not the stored tone",
          true },
        { "a tone of 2^32 - 5 bytes",
          "<PROPERTIES><VALUE name=\"filterState\" val=\"4294967291.AAAA\"/></PROPERTIES>",
          {},
          "but not the stored tone",
          true },
        { "a tone of 10^20 bytes",
          "<PROPERTIES><VALUE name=\"filterState\" val=\"99999999999999999999.AAAA\"/></PROPERTIES>",
          {},
          "but not the stored tone",
          true },
        { "a file cut before its closing tag",
          "<PROPERTIES>" + links + tone + "<VALUE name=\"audioSe",
          { "jackLinks", "filterState" },
          "its end (it stops before its closing tag)",
          true },
        { "garbage between values",
          "<PROPERTIES>" + links + "<VALUE name=\"x\" <<&&>" + tone + "</PROPERTIES>",
          { "jackLinks", "filterState" },
          "parts that are not well-formed XML",
          true },
        { "a relative last state file",
          "<PROPERTIES><VALUE name=\"lastStateFile\" val=\"abc\"/>" + tone + "</PROPERTIES>",
          { "filterState" },
          "but not the setting 'lastStateFile'",
          true },
        { "a device setup of another element",
          "<PROPERTIES><VALUE name=\"audioSetup\"><devicesetup/></VALUE>" + tone + "</PROPERTIES>",
          { "filterState" },
          "but not the audio device",
          true },
        // Kept, but the user is told: the blob is intact, a value in it is not.
        { "a tone with values that are no numbers",
          "<PROPERTIES><VALUE name=\"filterState\" val=\"" + toneWith ("nan") + "\"/></PROPERTIES>",
          { "filterState" },
          "the stored tone's Drive ('nan') is not a number, so it starts at its default",
          false },
        { "a tone with a value beyond a float",
          "<PROPERTIES><VALUE name=\"filterState\" val=\"" + toneWith ("1e39") + "\"/></PROPERTIES>",
          { "filterState" },
          "the stored tone's Drive ('1e39') is not a number",
          false },
        { "nothing of the kind", "first damaged", {}, "the settings file could not be read and was kept as", true },
        { "a document of another kind", "<a>m<?x?>;", {}, "the settings file could not be read", true },
        { "malformed UTF-8", "\xff\xfe<PROPERTIES/>", {}, "the settings file could not be read", true },
        { "empty", "", {}, "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared inside the loop because the checks look for one exact name set aside: a file
        // left by an earlier case would fail a case that expects none.
        scratch::Folder f;
        const auto file = f / "Varnel Loamridge.settings";
        ASSERT_TRUE (file.replaceWithData (c.contents.data(), c.contents.size()));
        settingsfile::Store store;
        const auto said = store.open (file, 1000);
        // An empty expectation means complete silence, not that any message will do.
        if (*c.said == 0)
            EXPECT_TRUE (said.isEmpty()) << said;
        else
            EXPECT_TRUE (said.contains (c.said)) << said;
        // However many things were set aside, the message must stay a single line.
        EXPECT_FALSE (said.containsChar ('\n'));
        std::set<std::string> kept;
        for (const auto& key : store.getUserSettings()->getAllProperties().getAllKeys())
            kept.insert (key.toStdString());
        // The sets must be equal, so a damaged value that slips through fails just as a lost one
        // does.
        EXPECT_EQ (kept, c.kept);
        // Only the last extension is replaced, which gives "Varnel Loamridge.settings.unreadable".
        const auto aside = file.withFileExtension (".settings.unreadable");
        EXPECT_EQ (aside.existsAsFile(), c.movedAside);
        if (c.movedAside)
        {
            juce::MemoryBlock original;
            ASSERT_TRUE (aside.loadFileAsData (original));
            // Compared as raw bytes with an explicit length, since some contents are not valid
            // UTF-8 and would not survive a trip through a text string.
            EXPECT_EQ (std::string (static_cast<const char*> (original.getData()), original.getSize()), c.contents)
                << "the original was not kept as it was";
            // What was kept is on the disk at once, and reads back the same.
            settingsfile::Store again;
            // The first store is still alive here, so its destructor cannot be what wrote the file
            // that this one reads.
            again.open (file, 1000);
            EXPECT_EQ (again.getUserSettings()->getAllProperties(), store.getUserSettings()->getAllProperties());
        }
        if (kept.count ("jackLinks") != 0)
        {
            EXPECT_EQ (
                settingsfile::storedLinks (*store.getUserSettings()),
                (std::set<std::pair<std::string, std::string>> {
                    { "alsa_input.usb-Interface_Two_In-00.analog-stereo:capture_FL", "Varnel Loamridge:in_1" } }));
        }
        if (kept.count ("filterState") != 0)
        {
            juce::MemoryBlock blob;
            ASSERT_TRUE (blob.fromBase64Encoding (store.getUserSettings()->getValue ("filterState")));
            const auto values = storedValues (bytesOf (blob));
            ASSERT_TRUE (values.has_value());
            // Exact comparison is fine, as -6 has an exact float form. In the "nan" and "1e39"
            // cases this shows that Level outlives the unusable Drive.
            EXPECT_EQ ((*values)[indexOf (params::level)], -6.0f);
        }
    }
}

// Whatever is in the file's place, the reading ends at once: a device, a
// pipe or a link to one is not read at all, and a file past the bound is
// read only up to it, keeping the values before it.
TEST (SettingsFile, ReadsNoMoreThanItsBoundOfAnything)
{
    scratch::Folder f;
    const auto file = f / "Varnel Loamridge.settings";
    // Neither device has an end, so a reader that waited for one would not return.
    for (const char* device : { "/dev/zero", "/dev/urandom" })
    {
        SCOPED_TRACE (device);
        ASSERT_TRUE (juce::File (device).createSymbolicLink (file, true));
        settingsfile::Store store;
        EXPECT_TRUE (store.open (file, 1000).contains ("is not a regular file"));
        // The link itself must have been moved: copying through it would mean reading the device.
        EXPECT_TRUE (file.withFileExtension (".settings.unreadable").isSymbolicLink()) << "the link was not kept";
        EXPECT_FALSE (file.exists());
        // Frees the name for the next round, which expects its own link under it.
        file.withFileExtension (".settings.unreadable").deleteFile();
    }
    // Opening a pipe for reading normally blocks until a writer comes, and none does here. mkfifo
    // also fails if the path is taken, so the last link must be gone from it.
    ASSERT_EQ (mkfifo (file.getFullPathName().toRawUTF8(), 0644), 0);
    {
        settingsfile::Store store;
        EXPECT_TRUE (store.open (file, 1000).contains ("is not a regular file"));
        file.withFileExtension (".settings.unreadable").deleteFile();
    }

    // A 60 MB attribute after the tone.
    const auto tone = "<VALUE name=\"filterState\" val=\"" + toneWith ("35") + "\"/>";
    // Outlives the block below, whose end closes the stream before the store opens the file.
    juce::int64 written = 0;
    {
        juce::FileOutputStream out (file);
        out << "<PROPERTIES>" << juce::String (tone) << "<VALUE name=\"huge\" val=\"";
        // One chunk is 1048576 bytes, so the first alone carries the file past the bound; sixty
        // make 62914560 bytes plus the markup.
        const std::string chunk (1 << 20, 'A');
        for (int i = 0; i < 60; ++i)
            out.write (chunk.data(), chunk.size());
        // The document is well formed as a whole, so only the bound can cut it short.
        out << "\"/></PROPERTIES>";
        out.flush();
        written = out.getPosition();
    }
    settingsfile::Store store;
    const auto said = store.open (file, 1000);
    EXPECT_TRUE (said.contains ("what follows its first 1 MB")) << said;
    // The tone ends well inside the first megabyte and is kept; "huge" is cut in the middle of its
    // value and must leave no key.
    EXPECT_EQ (store.getUserSettings()->getAllProperties().getAllKeys(), juce::StringArray ("filterState"));
    // The full size shows that the whole original was set aside, not just the part that was read.
    EXPECT_EQ (file.withFileExtension (".settings.unreadable").getSize(), written) << "the original was not kept";
}
