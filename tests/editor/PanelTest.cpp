// The editor as a host opens it: component tree, bindings to the parameters
// in both directions, the painted pixels, and open/close during playback.
#include "plugin/Parameters.h"
#include "support/PluginHelpers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pluginhelpers;

namespace
{
// The dials from left to right: the continuous parameters in layout order.
const std::vector<const ParameterInfo*> dialInfos = [] {
    std::vector<const ParameterInfo*> dials;
    for (const auto* info : parameterTable)
        if (! info->isSwitch)
            dials.push_back (info);
    return dials;
}();

struct OpenEditor
{
    std::unique_ptr<juce::AudioProcessor> processor = createProcessor();
    OpenedEditor editor { *processor };

    template <typename T>
    T* child (const juce::String& name) const
    {
        for (auto* c : editor->getChildren())
            if (auto* typed = dynamic_cast<T*> (c); typed != nullptr && c->getName() == name)
                return typed;
        return nullptr;
    }

    juce::Slider& dial (int i) const { return *child<juce::Slider> (dialInfos[(size_t) i]->name); }

    juce::Label& readout (int i) const
    {
        const int c = 77 + 105 * i;
        for (auto* comp : editor->getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (comp); label != nullptr && label->getBounds() == juce::Rectangle<int> (c - 46, 273, 92, 18))
                return *label;
        throw std::runtime_error ("no read-out");
    }

    juce::TextButton& roomSwitch() const { return *child<juce::TextButton> ("Room: Off"); }

    juce::Image snapshot() const { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }
};

juce::uint32 argb (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).getARGB();
}

juce::MouseEvent click (juce::Component& target, juce::ModifierKeys mods, int clicks)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> pos (10.0f, 10.0f);
    return { juce::Desktop::getInstance().getMainMouseSource(), pos, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &target,
             &target, now, pos, now, clicks, false };
}
} // namespace

TEST (Panel, LayoutNamesAndTexts)
{
    OpenEditor ui;
    ASSERT_NE (ui.editor.get(), nullptr);
    EXPECT_TRUE (ui.processor->hasEditor());
    EXPECT_EQ (ui.editor->getWidth(), 680);
    EXPECT_EQ (ui.editor->getHeight(), 362);
    EXPECT_FALSE (ui.editor->isResizable());

    const juce::Rectangle<int> dialBounds[] = { { 34, 158, 87, 87 },   { 139, 158, 87, 87 }, { 244, 158, 87, 87 },
                                                { 340, 149, 105, 105 }, { 454, 158, 87, 87 }, { 559, 158, 87, 87 } };
    ASSERT_EQ (dialInfos.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        const auto& info = *dialInfos[(size_t) i];
        SCOPED_TRACE (info.name);
        auto* dial = ui.child<juce::Slider> (info.name);
        ASSERT_NE (dial, nullptr);
        EXPECT_EQ (dial->getBounds(), dialBounds[i]);
        EXPECT_EQ (dial->getTitle(), info.name);
        EXPECT_EQ (dial->getTooltip(), info.tooltip);
        EXPECT_EQ (dial->getDescription(), info.tooltip);
        EXPECT_EQ (dial->getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ (dial->getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_FLOAT_EQ (dial->getRotaryParameters().startAngleRadians, 3.864159f);
        EXPECT_FLOAT_EQ (dial->getRotaryParameters().endAngleRadians, 8.702211f);
        EXPECT_TRUE (dial->getRotaryParameters().stopAtEnd);
        auto& label = ui.readout (i);
        EXPECT_FALSE (label.isEditable());
        bool clicks = true, childClicks = true;
        label.getInterceptsMouseClicks (clicks, childClicks);
        EXPECT_FALSE (clicks);
        EXPECT_FALSE (childClicks);
        EXPECT_EQ (label.getTooltip(), "");
        EXPECT_EQ (label.findColour (juce::Label::textColourId).getARGB(), 0xFF182E32u);
        EXPECT_EQ (label.getJustificationType(), juce::Justification::centred);
    }

    auto& sw = ui.roomSwitch();
    EXPECT_EQ (sw.getBounds(), juce::Rectangle<int> (557, 125, 91, 27));
    EXPECT_EQ (sw.getTitle(), "Room on/off");
    EXPECT_EQ (sw.getTooltip(), params::roomOn.tooltip);
    EXPECT_EQ (sw.findColour (juce::TextButton::buttonColourId).getARGB(), 0xFFF5F0E8u);
    EXPECT_EQ (sw.findColour (juce::TextButton::buttonOnColourId).getARGB(), 0xFF3F817Eu);
    EXPECT_EQ (sw.findColour (juce::TextButton::textColourOffId).getARGB(), 0xFF182E32u);
    EXPECT_EQ (sw.findColour (juce::TextButton::textColourOnId).getARGB(), 0xFFF5F0E8u);

    // Tab order: the six dials left to right, then the switch.
    auto traverser = ui.editor->createKeyboardFocusTraverser();
    juce::StringArray order;
    for (auto* c : traverser->getAllComponents (ui.editor.get()))
        order.add (c->getName());
    EXPECT_EQ (order, (juce::StringArray { "Drive", "Body", "Voice", "Response", "Level", "Room", "Room: Off" }));
}

TEST (Panel, ParameterChangesMoveDialsReadoutsAndSwitch)
{
    OpenEditor ui;
    const char* initial[] = { "35", "50", "47", "54", "0.0 dB", "25%" };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (ui.readout (i).getText(), initial[i]);
    EXPECT_EQ (ui.roomSwitch().getButtonText(), "Room: Off");

    struct Case
    {
        const char* id;
        int dial;
        float value;
        const char* text;
    };
    for (const auto& c : { Case { "level", 4, 0.1f, "+0.1 dB" }, Case { "level", 4, 6.0f, "+6.0 dB" },
                           Case { "level", 4, -18.0f, "-18.0 dB" }, Case { "level", 4, 0.0f, "0.0 dB" },
                           Case { "drive", 0, 72.0f, "72" }, Case { "roomAmount", 5, 25.0f, "25%" },
                           Case { "roomAmount", 5, 90.0f, "90%" }, Case { "response", 3, 3.0f, "3" } })
    {
        setParameter (*ui.processor, c.id, c.value);
        EXPECT_NEAR (ui.dial (c.dial).getValue(), c.value, 1e-5);
        EXPECT_EQ (ui.readout (c.dial).getText(), c.text);
    }

    setParameter (*ui.processor, "roomOn", 1.0f);
    EXPECT_TRUE (ui.roomSwitch().getToggleState());
    EXPECT_EQ (ui.roomSwitch().getButtonText(), "Room: On");
    EXPECT_EQ (ui.roomSwitch().getName(), "Room: Off");
    setParameter (*ui.processor, "roomOn", 0.0f);
    EXPECT_EQ (ui.roomSwitch().getButtonText(), "Room: Off");
}

TEST (Panel, DialGesturesMoveParameters)
{
    OpenEditor ui;
    ui.dial (1).setValue (80.0, juce::sendNotificationSync);
    EXPECT_EQ (parameterValue (*ui.processor, "body"), 80.0f);
    EXPECT_EQ (ui.readout (1).getText(), "80");

    for (int i = 0; i < (int) dialInfos.size(); ++i)
    {
        const auto& info = *dialInfos[(size_t) i];
        const auto* id = info.id;
        const float value = info.defaultValue;
        for (int viaAlt = 0; viaAlt < 2; ++viaAlt)
        {
            setParameter (*ui.processor, id, std::abs (value - info.end) < 1.0f ? info.start : info.end);
            auto& dial = ui.dial (i);
            if (viaAlt == 1)
                dial.mouseDown (click (dial, juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier, 1));
            else
                dial.mouseDoubleClick (click (dial, juce::ModifierKeys::leftButtonModifier, 2));
            EXPECT_EQ (parameterValue (*ui.processor, id), value) << id << (viaAlt ? " alt-click" : " double-click");
        }
    }

    // The switch flips roomOn and leaves the amount alone.
    setParameter (*ui.processor, "roomAmount", 62.0f);
    ui.roomSwitch().triggerClick(); // delivered as a message, like a real click
    dispatchUntil ([&] { return parameterValue (*ui.processor, "roomOn") > 0.5f; });
    EXPECT_EQ (parameterValue (*ui.processor, "roomOn"), 1.0f);
    ui.roomSwitch().triggerClick();
    dispatchUntil ([&] { return parameterValue (*ui.processor, "roomOn") < 0.5f; });
    EXPECT_EQ (parameterValue (*ui.processor, "roomOn"), 0.0f);
    EXPECT_EQ (parameterValue (*ui.processor, "roomAmount"), 62.0f);
    EXPECT_EQ (ui.dial (5).getValue(), 62.0);
}

TEST (Panel, PaintsTheFaceAndDials)
{
    OpenEditor ui;
    setParameter (*ui.processor, "drive", 0.0f);
    const auto atZero = ui.snapshot();
    setParameter (*ui.processor, "drive", 100.0f);
    const auto atOne = ui.snapshot();

    juce::File out (VARNEL_ARTIFACT_DIR "/editor.png");
    out.deleteFile();
    juce::FileOutputStream stream (out);
    juce::PNGImageFormat().writeImageToStream (atOne, stream);

    const juce::uint32 cream = 0xFFF5F0E8, teal = 0xFF3F817E, dust = 0xFFD9D1C5, brass = 0xFFA88B47;
    EXPECT_EQ (argb (atOne, 660, 20), cream);
    EXPECT_EQ (argb (atOne, 40, 45), teal);  // badge
    EXPECT_EQ (argb (atOne, 300, 108), dust); // rules
    EXPECT_EQ (argb (atOne, 548, 200), dust);
    EXPECT_EQ (argb (atOne, 300, 317), dust);
    EXPECT_EQ (argb (atOne, 33, 335), brass); // footer dot
    EXPECT_EQ (argb (atOne, 300, 109), cream);

    // The mark's vertical stroke through the badge: lighter than the teal around it.
    const auto markPixel = atOne.getPixelAt (62, 27);
    EXPECT_GT (markPixel.getRed(), 0x3F + 60) << markPixel.toDisplayString (true);

    // Drive dial, arc at 3 o'clock (x 112) and near its start: track only at 0, value arc at 1.
    EXPECT_EQ (argb (atZero, 112, 201), dust);
    EXPECT_EQ (argb (atOne, 112, 201), teal);
    EXPECT_EQ (argb (atZero, 50, 222), dust);
    EXPECT_EQ (argb (atOne, 50, 222), teal);

    // The Response knob is the dark one: its centre is the middle of its gradient.
    const auto centre = atOne.getPixelAt (392, 201);
    EXPECT_NEAR (centre.getRed(), (0x74 + 0x23) / 2, 10);
    EXPECT_NEAR (centre.getGreen(), (0xA3 + 0x4C) / 2, 10);
    const auto plainKnob = atOne.getPixelAt (182, 201);
    EXPECT_GT (plainKnob.getRed(), 0xD8);
}

TEST (Panel, FocusRingOnlyWhileTheDialHasFocus)
{
    OpenEditor ui;
    ui.editor->addToDesktop (0);
    ui.editor->setVisible (true);
    ASSERT_TRUE (dispatchUntil ([&] { return ui.editor->isShowing(); }));

    // Bottom of the Drive dial's ring: below the knob, in the arc's gap.
    const auto ringPixel = [&] { return ui.snapshot().getPixelAt (77, 238); };
    EXPECT_EQ (ringPixel().getARGB(), 0xFFF5F0E8u);

    ui.dial (0).grabKeyboardFocus();
    ASSERT_TRUE (dispatchUntil ([&] { return ui.dial (0).hasKeyboardFocus (false); }));
    EXPECT_LT (ringPixel().getRed(), 0x80);

    ui.dial (1).grabKeyboardFocus();
    ASSERT_TRUE (dispatchUntil ([&] { return ui.dial (1).hasKeyboardFocus (false); }));
    EXPECT_EQ (ringPixel().getARGB(), 0xFFF5F0E8u);
    ui.editor->removeFromDesktop();
}

TEST (Panel, OpenAndCloseDuringPlaybackLeavesTheAudioAlone)
{
    const auto input = testsignals::pluckedPhrase (48000.0, 48000 * 3);
    auto reference = createProcessor();
    reference->prepareToPlay (48000.0, 256);
    const auto expected = process (*reference, { input, input }, 256);

    auto p = createProcessor();
    p->prepareToPlay (48000.0, 256);
    std::vector<std::vector<float>> out;
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        out = process (*p, { input, input }, 256);
        done = true;
    });

    int openings = 0;
    while (! done || openings < 50)
    {
        OpenedEditor editor (*p);
        ASSERT_NE (editor.get(), nullptr);
        editor->createComponentSnapshot (editor->getLocalBounds());
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        editor.close();
        ++openings;
    }
    audio.join();
    EXPECT_EQ (out, expected);
    std::cout << openings << " editor openings during playback\n";
}
