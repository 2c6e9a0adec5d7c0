// The panel on a host's values, as the embedding seam runs it, with no
// processor: what the host sends shows and goes nowhere, what the panel does
// reaches the host once, in the parameter's own units, between a grab and
// a release.
#include "editor/Panel.h"
#include "editor/ValueBinding.h"
#include "harness/PluginHelpers.h"
#include "tests/helpers/MouseEvents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct HostValues
{
    std::vector<std::string> heard; // "begin drive", "value drive 36", "end drive"
    ValueBinding binding {
        defaultParameterValues(),
        { [this] (const ParameterInfo& info, float value) {
             heard.push_back (std::string ("value ") + info.id + " " + juce::String (value).toStdString());
         },
          [this] (const ParameterInfo& info) { heard.push_back (std::string ("begin ") + info.id); },
          [this] (const ParameterInfo& info) { heard.push_back (std::string ("end ") + info.id); } }
    };
    Panel panel { binding };

    template <typename T>
    T& child (const juce::String& name)
    {
        for (auto* c : panel.getChildren())
            if (auto* typed = dynamic_cast<T*> (c); typed != nullptr && c->getName() == name)
                return *typed;
        throw std::runtime_error ("the panel lacks " + name.toStdString());
    }

    juce::Slider& dial (const ParameterInfo& info) { return child<juce::Slider> (info.name); }
    juce::Label& readout (const ParameterInfo& info)
    {
        return child<juce::Label> (juce::String (info.name) + " readout");
    }
    juce::TextButton& roomSwitch() { return child<juce::TextButton> ("Room: Off"); }
};
} // namespace

TEST (ValueBinding, ThePanelShowsTheHostsValuesAndSendsNoneBack)
{
    HostValues host;
    for (const auto* info : parameterTable)
        if (! info->isSwitch)
        {
            EXPECT_EQ (host.readout (*info).getText().toStdString(), readoutText (*info, info->defaultValue))
                << info->id;
        }

    struct Case
    {
        const ParameterInfo& info;
        float sent, shown;
        const char* text;
    };
    // On the played grid: what the host sends between steps shows as it plays.
    for (const auto& c :
         { Case { params::level, 0.1f, 0.1f, "+0.1 dB" }, Case { params::level, -18.0f, -18.0f, "-18.0 dB" },
           Case { params::drive, 72.4f, 72.0f, "72" }, Case { params::roomAmount, 900.0f, 100.0f, "100%" },
           Case { params::response, 3.0f, 3.0f, "3" } })
    {
        SCOPED_TRACE (c.info.id);
        host.binding.show (c.info, c.sent);
        EXPECT_NEAR (host.dial (c.info).getValue(), c.shown, 1e-5);
        EXPECT_EQ (host.readout (c.info).getText(), c.text);
        EXPECT_EQ (host.binding.value (c.info), snappedValue (c.info, c.sent));
    }
    host.binding.show (params::roomOn, 0.7f);
    EXPECT_TRUE (host.roomSwitch().getToggleState());
    EXPECT_EQ (host.roomSwitch().getButtonText(), "Room: On");
    host.binding.show (params::roomOn, 0.0f);
    EXPECT_EQ (host.roomSwitch().getButtonText(), "Room: Off");
    EXPECT_TRUE (host.heard.empty()) << host.heard.front();
}

TEST (ValueBinding, ThePanelsMovesReachTheHostOnceBetweenGrabAndRelease)
{
    HostValues host;

    // A turn of the wheel is a whole gesture, on the dial's steps.
    host.dial (params::drive)
        .mouseWheelMove (mouseEventOn (host.dial (params::drive), {}),
                         juce::MouseWheelDetails { 0.0f, 0.5f, false, false, false });
    ASSERT_EQ (host.heard.size(), 3u);
    EXPECT_EQ (host.heard[0], "begin drive");
    EXPECT_EQ (host.heard[2], "end drive");
    const float turned = host.binding.value (params::drive);
    EXPECT_GT (turned, params::drive.defaultValue);
    EXPECT_EQ (turned, snappedValue (params::drive, turned));
    EXPECT_EQ (host.heard[1], "value drive " + juce::String (turned).toStdString());
    EXPECT_EQ (host.readout (params::drive).getText(), juce::String (readoutText (params::drive, turned)));

    // Moved between steps, it sends the step once; to where it is, nothing.
    host.heard.clear();
    host.dial (params::level).setValue (-3.04, juce::sendNotificationSync);
    host.dial (params::level).setValue (-3.0, juce::sendNotificationSync);
    const auto step = juce::String (snappedValue (params::level, -3.0f)).toStdString();
    EXPECT_EQ (host.heard, (std::vector<std::string> { "value level " + step }));

    // Alt-click returns a dial to its default.
    host.heard.clear();
    host.dial (params::level)
        .mouseDown (mouseEventOn (host.dial (params::level),
                                  juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier));
    EXPECT_EQ (host.heard, (std::vector<std::string> { "begin level", "value level 0", "end level" }));
    EXPECT_EQ (host.binding.value (params::level), params::level.defaultValue);

    // The switch: a click is grabbed, set and released; the amount stays.
    host.heard.clear();
    host.roomSwitch().triggerClick(); // delivered as a message, like a real click
    ASSERT_TRUE (pluginhelpers::dispatchUntil ([&] { return host.heard.size() >= 3; }));
    EXPECT_EQ (host.heard, (std::vector<std::string> { "begin roomOn", "value roomOn 1", "end roomOn" }));
    EXPECT_EQ (host.binding.value (params::roomAmount), params::roomAmount.defaultValue);
}
