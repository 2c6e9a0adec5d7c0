/*
 * Builds the panel from the parameter table: the parameters that are not switches become a row of
 * dials with readouts, and the room switch stands beside them. Controls get their values through
 * the attachments a PanelBinding hands out, and their change callbacks refresh the texts. What
 * never changes with a value is painted into an image that paint() reuses until the pixel density
 * changes. Coordinates are in unscaled panel units throughout, so scaling is left to whoever holds
 * the panel.
 */
#pragma once

#include "editor/Badge.h"
#include "editor/DialStyle.h"
#include "editor/Palette.h"
#include "editor/PanelBinding.h"
#include "x11/QueuedXEvents.h"
#include "core/Parameters.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cmath>

namespace
{
// One dial per continuous parameter, in layout order from left to right; the
// switches are drawn otherwise.
constexpr int numDials = [] {
    int n = 0;
    for (const auto* info : parameterTable)
        n += info->isSwitch ? 0 : 1;
    return n;
}();

// Filters with the same test as numDials, so the array is filled exactly. An index into it also
// selects the dial, its readout, its attachment and its column.
constexpr auto dialParameters = [] {
    std::array<const ParameterInfo*, numDials> dials {};
    int i = 0;
    for (const auto* info : parameterTable)
        if (! info->isSwitch)
            dials[(size_t) i++] = info;
    return dials;
}();

// The literal coordinates below are laid out for this size, and EmbeddedPanel derives its window
// size and scale from it, so a change here means moving them too.
constexpr int panelWidth = 680;
constexpr int panelHeight = 362;

// Centres fall at 77, 182, 287 and so on. Index 5 would land at 602, beyond the divider at 548 and
// below the room switch, so more dials need a new layout.
int columnCentre (int index)
{
    return 77 + 105 * index;
}

// The feature dial is the larger; all dial centres share one row.
juce::Rectangle<int> dialBounds (int index)
{
    // Both boxes centre on y = 201.5 (149 + 52.5 and 158 + 43.5). The feature dial is found by
    // address here but by name in DialStyle, and the two must agree on which dial it is.
    const int c = columnCentre (index);
    return dialParameters[(size_t) index] == &featureParameter ? juce::Rectangle<int> (c - 52, 149, 105, 105)
                                                               : juce::Rectangle<int> (c - 43, 158, 87, 87);
}

juce::Font panelFont (float height, bool bold)
{
    return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
}

// The panel itself, on whatever holds the values (the processor's parameter
// tree in PanelEditor.h, a host's values in EmbeddedPanel.h): every format
// shows this one component.
class Panel final : public juce::Component, private juce::AsyncUpdater
{
public:
    // Only the attachments are kept, but they may point back into the binding, as ValueBinding's
    // links do, so the binding has to outlive the panel.
    explicit Panel (PanelBinding& binding)
    {
        for (int i = 0; i < numDials; ++i)
        {
            const auto& info = *dialParameters[(size_t) i];
            auto& dial = dials[(size_t) i];
            auto& label = valueLabels[(size_t) i];

            dial.setLookAndFeel (&dialStyle);
            // DialStyle reads this name to choose between its two styles.
            dial.setName (info.name);
            dial.setTitle (info.name);
            dial.setDescription (info.tooltip);
            dial.setTooltip (info.tooltip);
            dial.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
            dial.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
            // A 277.2 degree sweep with the gap centred at 6 o'clock.
            dial.setRotaryParameters (1.23f * juce::MathConstants<float>::pi, 2.77f * juce::MathConstants<float>::pi,
                                      true);
            dial.setWantsKeyboardFocus (true);
            dial.setExplicitFocusOrder (i + 1);
            addAndMakeVisible (dial);
            addAndMakeVisible (label);

            label.setName (juce::String (info.name) + " readout");
            label.setJustificationType (juce::Justification::centred);
            label.setFont (panelFont (13.0f, false));
            label.setColour (juce::Label::textColourId, inkColour);
            label.setInterceptsMouseClicks (false, false);

            // Attaching gives the slider its range and current value, so it comes before the
            // readout is first filled. The change callback is not yet set at that point, which is
            // why updateValueLabel() is also called directly below.
            dialAttachments[(size_t) i] = binding.attach (info, dial);
            dial.setDoubleClickReturnValue (true, info.defaultValue, juce::ModifierKeys::altModifier);
            // Runs for values from the host as well as for drags: ValueBinding sets the slider
            // with a synchronous notification, and without one the readout would go stale.
            dial.onValueChange = [this, i] { updateValueLabel (i); };
            updateValueLabel (i);
        }

        // The button flips its state before its click is reported; ValueBinding's button link
        // reads the new state from it.
        roomSwitch.setClickingTogglesState (true);
        roomSwitch.setTitle ("Room on/off");
        roomSwitch.setTooltip (params::roomOn.tooltip);
        roomSwitch.setColour (juce::TextButton::buttonColourId, creamColour);
        roomSwitch.setColour (juce::TextButton::buttonOnColourId, tealColour);
        roomSwitch.setColour (juce::TextButton::textColourOffId, inkColour);
        roomSwitch.setColour (juce::TextButton::textColourOnId, creamColour);
        roomSwitch.setExplicitFocusOrder (numDials + 1);
        addAndMakeVisible (roomSwitch);
        roomAttachment = binding.attach (params::roomOn, roomSwitch);
        // Also called on hover and press changes; setting an unchanged text is free.
        roomSwitch.onStateChange = [this] { updateSwitchText(); };
        // The attachment may have switched the button on before the callback existed, so the text
        // is matched to it once here.
        updateSwitchText();

        setSize (panelWidth, panelHeight);
    }

    ~Panel() override
    {
        // The dials hold only a pointer to dialStyle; it is cleared before any member is
        // destroyed.
        for (auto& dial : dials)
            dial.setLookAndFeel (nullptr);
    }

    void paint (juce::Graphics& g) override
    {
        // The face is painted at the density it is shown at (200 % on a HiDPI
        // screen), so it stays as sharp as the controls drawn over it.
        if (const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
            background.isNull() || ! juce::approximatelyEqual (scale, backgroundScale))
            renderArtwork (scale);

        // At other densities the larger image is fitted back into the panel's bounds: at 2.0 it is
        // 1360 by 724 pixels drawn into 680 by 362 units, which the context's own scale turns into
        // one image pixel per screen pixel.
        if (juce::approximatelyEqual (backgroundScale, 1.0f))
            g.drawImageAt (background, 0, 0);
        else
            g.drawImage (background, getLocalBounds().toFloat());
        // Showing what was painted waits on the X server, and Xlib keeps what
        // arrives meanwhile (the rest of an expose, a click) where the host's
        // loop cannot see it; look there once the picture is out.
        triggerAsyncUpdate();
    }

    void resized() override
    {
        roomSwitch.setBounds (557, 125, 91, 27);
        for (int i = 0; i < numDials; ++i)
        {
            dials[(size_t) i].setBounds (dialBounds (i));
            // The readout, from y = 273 to 291, fits between the name (251 to 273) and the
            // subtitle (from 292) that renderArtwork() paints; move the three together.
            valueLabels[(size_t) i].setBounds (columnCentre (i) - 46, 273, 92, 18);
        }
    }

private:
    // Runs from the message loop after paint() has returned; several paints before then lead to a
    // single call.
    void handleAsyncUpdate() override { handleQueuedXEvents(); }

    void updateValueLabel (int index)
    {
        const auto text = readoutText (*dialParameters[(size_t) index], dials[(size_t) index].getValue());
        valueLabels[(size_t) index].setText (text, juce::dontSendNotification);
    }

    void updateSwitchText() { roomSwitch.setButtonText (roomSwitch.getToggleState() ? "Room: On" : "Room: Off"); }

    // The static face, painted once per pixel density: paint() only copies it.
    void renderArtwork (float scale)
    {
        // Recorded with the image, as paint() compares it to decide whether the image still fits.
        backgroundScale = scale;
        background = juce::Image (juce::Image::RGB, juce::roundToInt ((float) panelWidth * scale),
                                  juce::roundToInt ((float) panelHeight * scale), true);
        juce::Graphics g (background);
        if (! juce::approximatelyEqual (scale, 1.0f))
            g.addTransform (juce::AffineTransform::scale (scale));

        // Leaves no part of the face unpainted, which EmbeddedPanel relies on when it marks the
        // panel opaque.
        g.fillAll (creamColour);

        drawBadge (g);

        const auto text = [&g] (const juce::String& s, juce::Colour colour, float height, bool bold,
                                juce::Rectangle<int> box, juce::Justification justification) {
            g.setColour (colour);
            g.setFont (panelFont (height, bold));
            // The last argument lets text too wide for its box end in an ellipsis.
            g.drawText (s, box, justification, true);
        };
        text ("Z O V I V E", inkColour, 26.0f, true, { 112, 24, 190, 34 }, juce::Justification::centredLeft);
        text ("Z U Z A V O", inkColour, 12.0f, true, { 122, 57, 165, 22 }, juce::Justification::centredLeft);
        text ("Z O R U Z I R E V", inkColour, 19.0f, true, { 308, 26, 204, 29 }, juce::Justification::centredLeft);
        text ("Slide amplifier  /  4 x 10", slateColour, 11.0f, false, { 308, 54, 204, 18 },
              juce::Justification::centredLeft);

        g.setColour (dustColour);
        g.drawHorizontalLine (108, 27.0f, 653.0f);
        g.drawVerticalLine (548, 120.0f, 309.0f);
        g.drawHorizontalLine (317, 27.0f, 653.0f);

        g.setColour (brassColour);
        g.fillEllipse (30.0f, 332.0f, 6.0f, 6.0f);

        text ("Z A Z O R O Z O D O Z   O Z A R", inkColour, 10.0f, true, { 44, 326, 290, 17 },
              juce::Justification::centredLeft);
        text (juce::String ("PRIVATE AUDITION  /  ") + JucePlugin_VersionString, slateColour, 10.0f, false,
              { 450, 326, 201, 17 }, juce::Justification::centredRight);

        // Names and subtitles are fixed, so they can be part of the image; the changing values are
        // labels on top.
        for (int i = 0; i < numDials; ++i)
        {
            const int c = columnCentre (i);
            text (dialParameters[(size_t) i]->name, inkColour, 15.0f, true, { c - 54, 251, 108, 22 },
                  juce::Justification::centred);
            text (dialParameters[(size_t) i]->subtitle, inkColour.withAlpha (0.83f), 11.0f, false,
                  { c - 53, 292, 106, 15 }, juce::Justification::centred);
        }
    }

    DialStyle dialStyle;
    std::array<juce::Slider, numDials> dials;
    std::array<juce::Label, numDials> valueLabels;
    // Declared after the dials so that it is destroyed first: an attachment may still detach
    // itself from its slider then, as ValueBinding's does. The room switch and its attachment
    // follow the same order.
    std::array<std::unique_ptr<PanelBinding::Attachment>, numDials> dialAttachments;
    juce::TextButton roomSwitch { "Room: Off" };
    std::unique_ptr<PanelBinding::Attachment> roomAttachment;
    juce::Image background;
    float backgroundScale = 1.0f;
    // Being a child of the panel, tooltips are drawn inside it and follow its scale; they appear
    // after 550 ms.
    juce::TooltipWindow tooltipWindow { this, 550 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Panel)
};
} // namespace
