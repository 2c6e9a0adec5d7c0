// The standalone app's settings file as the app reads it at its start,
// without the app: what it keeps, what it moves aside and which values it
// drops rather than let them stop it at every start.
#include "standalone/SettingsFile.h"
#include "tests/helpers/Scratch.h"

#include <gtest/gtest.h>

#include <set>

TEST (SettingsFile, KeepsMovesAsideOrDropsWhatWouldStopTheApp)
{
    const std::string link = "<LINK from=\"alsa_input.usb-Interface_Two_In-00.analog-stereo:capture_FL\""
                             " to=\"Varnel Loamridge:in_1\"/>";
    const std::string links = "<VALUE name=\"jackLinks\"><JACKLINKS>" + link + "</JACKLINKS></VALUE>";
    struct Case
    {
        const char* name;
        std::string contents;
        bool movedAside;
        std::set<std::string> dropped;
    };
    const Case cases[] = {
        { "as the app writes it",
          "<PROPERTIES>" + links + "<VALUE name=\"filterState\" val=\"12.VMjLgf\"/></PROPERTIES>",
          false,
          {} },
        // The framework's one-line writer, which reads a value in, crashed on it.
        { "text between the links",
          "<PROPERTIES><VALUE name=\"jackLinks\"><JACKLINKS>x" + link + "</JACKLINKS></VALUE></PROPERTIES>",
          true,
          {} },
        // Its parser loops forever on an instruction after text.
        { "a device setup escaped with an instruction in it",
          "<PROPERTIES>" + links
              + "<VALUE name=\"audioSetup\" "
                "val=\"&lt;DEVICESETUP&gt;x&lt;?pi?&gt;y&lt;/DEVICESETUP&gt;\"/></PROPERTIES>",
          false,
          { "audioSetup" } },
        // Its decoder takes a negative size for all of memory.
        { "a tone of negative size",
          "<PROPERTIES>" + links + "<VALUE name=\"filterState\" val=\"-5.AAAA\"/></PROPERTIES>",
          false,
          { "filterState" } },
        { "a tone beyond any blob",
          "<PROPERTIES><VALUE name=\"filterState\" val=\"2000000000.AAAA\"/></PROPERTIES>",
          false,
          { "filterState" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        scratch::Folder f;
        const auto file = f / "Varnel Loamridge.settings";
        ASSERT_TRUE (file.replaceWithText (c.contents));
        EXPECT_EQ (settingsfile::prepare (file).isNotEmpty(), c.movedAside);
        EXPECT_EQ (file.existsAsFile(), ! c.movedAside);
        if (c.movedAside)
            continue;

        juce::PropertiesFile::Options options;
        options.millisecondsBeforeSaving = -1;
        options.doNotSave = true;
        juce::PropertiesFile settings (file, options);
        ASSERT_TRUE (settings.isValidFile());
        const auto keys = settings.getAllProperties().getAllKeys();
        settingsfile::dropUnusableValues (settings);
        for (const auto& key : keys)
            EXPECT_EQ (settings.containsKey (key), c.dropped.count (key.toStdString()) == 0) << key;
        const auto recalled = settingsfile::storedLinks (settings);
        if (settings.containsKey (settingsfile::linksKey))
        {
            ASSERT_TRUE (recalled.has_value());
            EXPECT_EQ (*recalled, (std::set<std::pair<std::string, std::string>> {
                                      { "alsa_input.usb-Interface_Two_In-00.analog-stereo:capture_FL",
                                        "Varnel Loamridge:in_1" } }));
        }
        else
            EXPECT_FALSE (recalled.has_value());
    }
}
