// The editor as a host opens it: component tree, bindings to the parameters
// in both directions, the painted pixels, and open/close during playback.
#include "core/Parameters.h"
#include "harness/PluginHelpers.h"
#include "tests/helpers/MouseEvents.h"
#include "harness/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pluginhelpers;

namespace
{
// The dials from left to right: the continuous parameters in layout order.
const std::vector<const ParameterInfo*> dialInfos = [] {
    // The order comes from parameterTable itself, so the index taken by dial (int) and readout
    // (int) follows that table; reordering it shifts every expectation below that is held by
    // position.
    std::vector<const ParameterInfo*> dials;
    for (const auto* info : parameterTable)
        if (! info->isSwitch)
            dials.push_back (info);
    return dials;
}();

// A fresh processor with its editor open, whose controls are looked up by type and component name.
// Members are built in declaration order and destroyed in reverse, so the editor is made from a
// finished processor and goes before it; the two must keep this order.
struct OpenEditor
{
    std::unique_ptr<juce::AudioProcessor> processor = createProcessor();
    OpenedEditor editor { *processor };

    // The controls sit on the panel, the editor's one child.
    template <typename T>
    T* child (const juce::String& name) const
    {
        // Any other number of children counts as a missing control, so the lookup gives null
        // instead of searching an unexpected tree.
        if (editor->getNumChildComponents() != 1)
            return nullptr;
        // Only the panel's direct children are searched, and both type and name must match; a
        // control nested deeper would not be found.
        for (auto* c : editor->getChildComponent (0)->getChildren())
            if (auto* typed = dynamic_cast<T*> (c); typed != nullptr && c->getName() == name)
                return typed;
        return nullptr;
    }

    juce::Slider& dial (const ParameterInfo& info) const { return found (child<juce::Slider> (info.name)); }
    juce::Slider& dial (int i) const { return dial (*dialInfos[(size_t) i]); }

    juce::Label& readout (const ParameterInfo& info) const
    {
        return found (child<juce::Label> (juce::String (info.name) + " readout"));
    }
    juce::Label& readout (int i) const { return readout (*dialInfos[(size_t) i]); }

    // Works in either state because the component's name stays "Room: Off" while its button text
    // changes.
    juce::TextButton& roomSwitch() const { return *child<juce::TextButton> ("Room: Off"); }

    template <typename T>
    static T& found (T* component)
    {
        // GoogleTest catches the exception by default and fails the one test with this message,
        // where a null dereference would end the whole run.
        if (component == nullptr)
            throw std::runtime_error ("the panel lacks a control");
        return *component;
    }

    // Paints the editor into an image without needing a window. The scale multiplies the picture's
    // size, not the layout: 680 by 362 at scale 2 gives 1360 by 724 pixels.
    juce::Image snapshot (float scale = 1.0f) const
    {
        return editor->createComponentSnapshot (editor->getLocalBounds(), true, scale);
    }
};

// Packs a pixel as 0xAARRGGBB, so it compares directly with literals such as 0xFFF5F0E8. A point
// outside the image reads as transparent black and so fails against an opaque colour.
juce::uint32 argb (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).getARGB();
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

    // The fourth dial is larger but shares the others' centre line: 149 + 105 / 2 and 158 + 87 / 2
    // are both 201.5. The pixel tests below take their coordinates from these centres.
    const juce::Rectangle<int> dialBounds[] = { { 34, 158, 87, 87 },    { 139, 158, 87, 87 }, { 244, 158, 87, 87 },
                                                { 340, 149, 105, 105 }, { 454, 158, 87, 87 }, { 559, 158, 87, 87 } };
    // Each readout is 92 wide and sits under its dial to within half a pixel: 31 + 46 = 77 against
    // the Drive dial's centre at 34 + 43.5 = 77.5.
    const int readoutLeft[] = { 31, 136, 241, 346, 451, 556 };
    // Fatal, because the loop indexes dialInfos and both tables up to 5.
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
        // Angles run clockwise from twelve o'clock. The two add up to 4 pi, so the sweep is
        // symmetric about the top: about 221.4 to 498.6 degrees, or 277.2 in all, with the gap at
        // the bottom.
        EXPECT_FLOAT_EQ (dial->getRotaryParameters().startAngleRadians, 3.864159f);
        EXPECT_FLOAT_EQ (dial->getRotaryParameters().endAngleRadians, 8.702211f);
        EXPECT_TRUE (dial->getRotaryParameters().stopAtEnd);
        auto& label = ui.readout (i);
        EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (readoutLeft[i], 273, 92, 18));
        EXPECT_FALSE (label.isEditable());
        // Both start as true so that the checks pass only if the label itself turned them off.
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
    // The whole list is compared, so an extra tab stop, such as a readout taking focus, fails as
    // surely as a wrong order.
    EXPECT_EQ (order, (juce::StringArray { "Drive", "Body", "Voice", "Response", "Level", "Room", "Room: Off" }));
}

// The direction from parameter to panel. Each check follows its setParameter directly, so the
// panel must have caught up by the time that helper returns.
TEST (Panel, ParameterChangesMoveDialsReadoutsAndSwitch)
{
    OpenEditor ui;
    for (const auto* info : dialInfos)
        EXPECT_EQ (ui.readout (*info).getText().toStdString(), readoutText (*info, info->defaultValue)) << info->id;
    EXPECT_EQ (ui.roomSwitch().getButtonText(), "Room: Off");

    struct Case
    {
        const ParameterInfo& info;
        float value;
        const char* text;
    };
    // The level cases fix the sign rule: a plus above zero, a minus below, and none at zero.
    for (const auto& c : { Case { params::level, 0.1f, "+0.1 dB" }, Case { params::level, 6.0f, "+6.0 dB" },
                           Case { params::level, -18.0f, "-18.0 dB" }, Case { params::level, 0.0f, "0.0 dB" },
                           Case { params::drive, 72.0f, "72" }, Case { params::roomAmount, 25.0f, "25%" },
                           Case { params::roomAmount, 90.0f, "90%" }, Case { params::response, 3.0f, "3" } })
    {
        setParameter (*ui.processor, c.info, c.value);
        // The slider holds a double, and 0.1f widened to double is not exactly 0.1, hence the
        // tolerance.
        EXPECT_NEAR (ui.dial (c.info).getValue(), c.value, 1e-5);
        EXPECT_EQ (ui.readout (c.info).getText(), c.text);
    }

    setParameter (*ui.processor, params::roomOn, 1.0f);
    EXPECT_TRUE (ui.roomSwitch().getToggleState());
    EXPECT_EQ (ui.roomSwitch().getButtonText(), "Room: On");
    // roomSwitch() searches by this name; if it followed the text, the next lookup would find
    // nothing.
    EXPECT_EQ (ui.roomSwitch().getName(), "Room: Off");
    setParameter (*ui.processor, params::roomOn, 0.0f);
    EXPECT_EQ (ui.roomSwitch().getButtonText(), "Room: Off");
}

// The direction from panel to parameter, first by a set value, then by both reset gestures on
// every dial, then by the switch.
TEST (Panel, DialGesturesMoveParameters)
{
    OpenEditor ui;
    // The synchronous notification runs the listeners before setValue returns, so the parameter
    // can be read on the next line without running the message loop.
    ui.dial (params::body).setValue (80.0, juce::sendNotificationSync);
    EXPECT_EQ (parameterValue (*ui.processor, params::body), 80.0f);
    EXPECT_EQ (ui.readout (params::body).getText(), "80");

    for (int i = 0; i < (int) dialInfos.size(); ++i)
    {
        const auto& info = *dialInfos[(size_t) i];
        const auto* id = info.id;
        const float value = info.defaultValue;
        for (int viaAlt = 0; viaAlt < 2; ++viaAlt)
        {
            // Moves the parameter off its default first, or the reset would prove nothing. The end
            // is used unless the default lies within 1 of it: a default of 99.5 with an end of 100
            // would go to the start.
            setParameter (*ui.processor, id, std::abs (value - info.end) < 1.0f ? info.start : info.end);
            auto& dial = ui.dial (i);
            if (viaAlt == 1)
                dial.mouseDown (
                    mouseEventOn (dial, juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier, 1));
            else
                dial.mouseDoubleClick (mouseEventOn (dial, juce::ModifierKeys::leftButtonModifier, 2));
            EXPECT_EQ (parameterValue (*ui.processor, id), value) << id << (viaAlt ? " alt-click" : " double-click");
        }
    }

    // The switch flips roomOn and leaves the amount alone.
    setParameter (*ui.processor, params::roomAmount, 62.0f);
    ui.roomSwitch().triggerClick(); // delivered as a message, like a real click
    // The wait's own result is dropped; if it gives up, the check below reports the value the
    // parameter was left at.
    dispatchUntil ([&] { return parameterValue (*ui.processor, params::roomOn) > 0.5f; });
    EXPECT_EQ (parameterValue (*ui.processor, params::roomOn), 1.0f);
    ui.roomSwitch().triggerClick();
    dispatchUntil ([&] { return parameterValue (*ui.processor, params::roomOn) < 0.5f; });
    EXPECT_EQ (parameterValue (*ui.processor, params::roomOn), 0.0f);
    EXPECT_EQ (parameterValue (*ui.processor, params::roomAmount), 62.0f);
    EXPECT_EQ (ui.dial (params::roomAmount).getValue(), 62.0);
}

// At 1x and at 200 %, as a HiDPI host or desktop shows it: the face is painted
// at the shown density, so a one-pixel rule is two sharp rows, not a blur.
TEST (Panel, PaintsTheFaceAndDials)
{
    for (const int scale : { 1, 2 })
    {
        SCOPED_TRACE ("scale " + std::to_string (scale));
        OpenEditor ui;
        // The two pictures differ only in Drive, so a pixel that changes between them belongs to
        // what that value draws.
        setParameter (*ui.processor, params::drive, 0.0f);
        const auto atZero = ui.snapshot ((float) scale);
        setParameter (*ui.processor, params::drive, 100.0f);
        const auto atOne = ui.snapshot ((float) scale);
        ASSERT_EQ (atOne.getBounds(), juce::Rectangle<int> (680 * scale, 362 * scale));

        juce::File out (VARNEL_ARTIFACT_DIR + juce::String (scale == 1 ? "/editor.png" : "/editor@2x.png"));
        // FileOutputStream writes on from the end of an existing file, so an old picture has to go
        // first.
        out.deleteFile();
        juce::FileOutputStream stream (out);
        // Saved ahead of the pixel checks, so a failing run still leaves the picture to look at.
        juce::PNGImageFormat().writeImageToStream (atOne, stream);

        // A point of the 1x layout, in the picture's pixels.
        const auto at = [scale] (const juce::Image& image, int x, int y) { return argb (image, x * scale, y * scale); };
        const auto pixel = [scale] (const juce::Image& image, int x, int y) {
            return image.getPixelAt (x * scale, y * scale);
        };

        const juce::uint32 cream = 0xFFF5F0E8, teal = 0xFF3F817E, dust = 0xFFD9D1C5, brass = 0xFFA88B47;
        EXPECT_EQ (at (atOne, 660, 20), cream);
        EXPECT_EQ (at (atOne, 40, 45), teal);   // badge
        EXPECT_EQ (at (atOne, 300, 108), dust); // rules
        EXPECT_EQ (at (atOne, 548, 200), dust);
        EXPECT_EQ (at (atOne, 300, 317), dust);
        EXPECT_EQ (at (atOne, 33, 335), brass); // footer dot
        EXPECT_EQ (at (atOne, 300, 109), cream);
        // Every row of the rule is the rule's colour, and the rows beside it the face's.
        EXPECT_EQ (argb (atOne, 600, 108 * scale + scale - 1), dust);
        // At scale 2 the rule at row 108 covers rows 216 and 217: the line above reads 217, its
        // last row, and this one 215, just outside it. At scale 1 they read 108 and 107.
        EXPECT_EQ (argb (atOne, 600, 108 * scale - 1), cream);

        // The mark's vertical stroke through the badge: lighter than the teal around it.
        const auto markPixel = pixel (atOne, 62, 27);
        // The teal's red is 0x3F, or 63, so the stroke must exceed 123; a bound rather than an
        // exact colour leaves room for smoothed edges.
        EXPECT_GT (markPixel.getRed(), 0x3F + 60) << markPixel.toDisplayString (true);

        // Drive dial, arc at 3 o'clock (x 112) and near its start: track only at 0, value arc at 1.
        EXPECT_EQ (at (atZero, 112, 201), dust);
        EXPECT_EQ (at (atOne, 112, 201), teal);
        // Both points lie on one ring around the dial's centre (77.5, 201.5): x 112 is 34.5 to the
        // right, and (50, 222) is 27.5 left and 20.5 down, about 34.3 away. The latter is some 4 %
        // into the sweep.
        EXPECT_EQ (at (atZero, 50, 222), dust);
        EXPECT_EQ (at (atOne, 50, 222), teal);

        // The Response knob is the dark one: its centre is the middle of its gradient.
        const auto centre = pixel (atOne, 392, 201);
        // The midpoints are 75 for red and 119 for green, and the tolerance of 10 allows for the
        // sample not falling exactly on the middle.
        EXPECT_NEAR (centre.getRed(), (0x74 + 0x23) / 2, 10);
        EXPECT_NEAR (centre.getGreen(), (0xA3 + 0x4C) / 2, 10);
        EXPECT_GT (pixel (atOne, 182, 201).getRed(), 0xD8);
    }
}

TEST (Panel, FocusRingOnlyWhileTheDialHasFocus)
{
    OpenEditor ui;
    // A component can take keyboard focus only while it is showing, so this test needs a real
    // window, unlike the snapshot tests above.
    ui.editor->addToDesktop (0);
    ui.editor->setVisible (true);
    ASSERT_TRUE (dispatchUntil ([&] { return ui.editor->isShowing(); }));

    // Bottom of the Drive dial's ring: below the knob, in the arc's gap.
    const auto ringPixel = [&] { return ui.snapshot().getPixelAt (77, 238); };
    // Each call paints a new snapshot, so the same point can be compared before, during and after
    // focus. This first reading also shows that opening the window alone draws no ring on Drive.
    EXPECT_EQ (ringPixel().getARGB(), 0xFFF5F0E8u);

    ui.dial (params::drive).grabKeyboardFocus();
    ASSERT_TRUE (dispatchUntil ([&] { return ui.dial (params::drive).hasKeyboardFocus (false); }));
    EXPECT_LT (ringPixel().getRed(), 0x80);

    // Focus moves to another dial instead of being dropped, so the ring must leave Drive even
    // though the editor still holds focus.
    ui.dial (params::body).grabKeyboardFocus();
    ASSERT_TRUE (dispatchUntil ([&] { return ui.dial (params::body).hasKeyboardFocus (false); }));
    EXPECT_EQ (ringPixel().getARGB(), 0xFFF5F0E8u);
    ui.editor->removeFromDesktop();
}

// Renders the same phrase twice with equal settings, once with no editor and once while editors
// open, paint and close on this thread, then compares the results sample for sample.
TEST (Panel, OpenAndCloseDuringPlaybackLeavesTheAudioAlone)
{
    const auto input = testsignals::pluckedPhrase (48000.0, 48000 * 3);
    auto reference = createProcessor();
    reference->prepareToPlay (48000.0, 256);
    const auto expected = process (*reference, { input, input }, 256);

    auto p = createProcessor();
    p->prepareToPlay (48000.0, 256);
    // Written by the audio thread alone and read here only after the join, so it needs no lock.
    std::vector<std::vector<float>> out;
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        out = process (*p, { input, input }, 256);
        done = true;
    });

    int openings = 0;
    // Runs until the render has finished and at least 50 editors have opened, so a fast render
    // cannot cut the count short; openings after its end no longer overlap the audio.
    while (! done || openings < 50)
    {
        OpenedEditor editor (*p);
        ASSERT_NE (editor.get(), nullptr);
        editor->createComponentSnapshot (editor->getLocalBounds());
        // Gives messages and timers the editor has set going a chance to run before it closes.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        editor.close();
        ++openings;
    }
    audio.join();
    // Exact equality, with no tolerance: a single differing sample fails.
    EXPECT_EQ (out, expected);
    std::cout << openings << " editor openings during playback\n";
}
