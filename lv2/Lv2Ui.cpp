// The panel in LV2 hosts, as an X11 UI of the control-port plug-ins. It
// talks to the plug-in only through its ports (no instance access), so it
// works in any host that embeds X11 UIs; the panel's controls attach to the
// seven values alone, held as the framework's parameters, with no engine.
// The framework runs on the host's UI thread, pumped from the host's idle
// callback: no thread of ours polls.
#include "core/Parameters.h"
#include "core/StateText.h"
#include "editor/Panel.h"
#include "lv2/Lv2Ports.h"
#include "plugin/ParameterLayout.h"
#include "x11/QueuedXEvents.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <string_view>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
template <typename Data>
const Data* feature (const LV2_Feature* const* features, const char* uri)
{
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::string_view ((*f)->URI) == uri)
            return static_cast<const Data*> ((*f)->data);
    return nullptr;
}

// The scale the host draws its UIs at (ui:scaleFactor among its options),
// 1 where it says none.
float hostScale (const LV2_Feature* const* features)
{
    const auto* map = feature<LV2_URID_Map> (features, LV2_URID__map);
    const auto* options = feature<LV2_Options_Option> (features, LV2_OPTIONS__options);
    if (map == nullptr || options == nullptr)
        return 1.0f;
    const auto scaleKey = map->map (map->handle, LV2_UI__scaleFactor);
    const auto floatType = map->map (map->handle, LV2_ATOM__Float);
    for (const auto* option = options; option->key != 0; ++option)
        if (option->key == scaleKey && option->type == floatType && option->size == sizeof (float))
            if (const float scale = *static_cast<const float*> (option->value); scale >= 0.5f && scale <= 4.0f)
                return scale;
    return 1.0f;
}

// The values the panel shows, as the framework's parameters for its
// controls to attach to. The framework's editors belong to a processor, so
// this is one, but it plays nothing and keeps nothing.
class PanelValues final : public juce::AudioProcessor
{
public:
    PanelValues() : parameters (*this, nullptr, stateType, createParameterLayout()) {}

    const juce::String getName() const override { return VARNEL_PRODUCT_NAME; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return new Panel (*this, parameters); }
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState parameters;
};

class PanelUi final : private juce::AudioProcessorParameter::Listener
{
public:
    PanelUi (LV2UI_Write_Function writeIn, LV2UI_Controller controllerIn, const LV2UI_Touch* touchIn)
        : write (writeIn), controller (controllerIn), touch (touchIn)
    {
        for (auto* parameter : processor->getParameters())
            parameter->addListener (this);
        editor.reset (processor->createEditorIfNeeded());
    }

    ~PanelUi() override
    {
        for (auto* parameter : processor->getParameters())
            parameter->removeListener (this);
        window.removeAllChildren();
        processor->editorBeingDeleted (editor.get());
        editor.reset();
    }

    // Embedded in the host's window at the host's scale, drawn at the
    // screen's resolution; null if the framework could not make a window.
    // The panel sits in a window of its own: a window's own transform scales
    // neither its painting nor its mouse, a child's does both.
    void* embedIn (void* parent, const LV2UI_Resize* resize, float scale)
    {
        editor->setScaleFactor (scale);
        // The panel covers its window: the window itself paints nothing.
        editor->setOpaque (true);
        window.addAndMakeVisible (*editor);
        window.setSize (juce::roundToInt ((float) editor->getWidth() * scale),
                        juce::roundToInt ((float) editor->getHeight() * scale));
        window.addToDesktop (0, parent);
        window.setVisible (true);
        if (resize != nullptr && resize->ui_resize != nullptr)
            resize->ui_resize (resize->handle, window.getWidth(), window.getHeight());
        return window.getWindowHandle();
    }

    // A port's value from the host: its generic controls, automation, a
    // preset or the plug-in's own value at start.
    void portEvent (uint32_t port, uint32_t size, uint32_t format, const void* buffer)
    {
        if (format != 0 || size != sizeof (float) || port >= numControlPorts)
            return;
        auto* parameter = rangedParameter (port);
        const float value = *static_cast<const float*> (buffer);
        if (parameter == nullptr || ! std::isfinite (value))
            return;
        const juce::ScopedValueSetter<bool> fromHost (applyingHostValue, true);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    static void pumpEvents()
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        while (juce::detail::dispatchNextMessageOnSystemQueue (true))
        {}
        handleQueuedXEvents();
    }

private:
    juce::RangedAudioParameter* rangedParameter (uint32_t port) const
    {
        for (auto* parameter : processor->getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                if (ranged->paramID == parameterTable[port]->id)
                    return ranged;
        return nullptr;
    }

    static uint32_t portOf (juce::AudioProcessorParameter& parameter)
    {
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (&parameter))
            if (const auto* info = parameterWithId (ranged->paramID.toStdString()))
                return controlPortIndex (*info);
        return numControlPorts;
    }

    // The panel moved a value: the host sets the port (and records it).
    void parameterValueChanged (int index, float normalised) override
    {
        auto* parameter = processor->getParameters()[index];
        const auto port = portOf (*parameter);
        if (applyingHostValue || port >= numControlPorts)
            return;
        const float value = static_cast<juce::RangedAudioParameter*> (parameter)->convertFrom0to1 (normalised);
        write (controller, port, sizeof value, 0, &value);
    }

    // Grabbed and released, so hosts can write automation while it moves.
    void parameterGestureChanged (int index, bool starting) override
    {
        const auto port = portOf (*processor->getParameters()[index]);
        if (touch != nullptr && touch->touch != nullptr && port < numControlPorts)
            touch->touch (touch->handle, port, starting);
    }

    struct OnThisThread
    {
        OnThisThread() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }
    };

    juce::ScopedJuceInitialiser_GUI framework;
    OnThisThread messageThread;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Touch* touch;
    std::unique_ptr<juce::AudioProcessor> processor = std::make_unique<PanelValues>();
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Component window;
    bool applyingHostValue = false;
};

LV2UI_Handle instantiate (const LV2UI_Descriptor*, const char*, const char*, LV2UI_Write_Function write,
                          LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
{
    auto* parent = feature<void> (features, LV2_UI__parent);
    if (parent == nullptr || write == nullptr)
        return nullptr;
    auto ui = std::make_unique<PanelUi> (write, controller, feature<LV2UI_Touch> (features, LV2_UI__touch));
    *widget = ui->embedIn (const_cast<void*> (parent), feature<LV2UI_Resize> (features, LV2_UI__resize),
                           hostScale (features));
    if (*widget == nullptr)
        return nullptr;
    return ui.release();
}

void cleanup (LV2UI_Handle handle)
{
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    delete static_cast<PanelUi*> (handle);
}

void portEvent (LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer)
{
    static_cast<PanelUi*> (handle)->portEvent (port, size, format, buffer);
}

int idle (LV2UI_Handle)
{
    PanelUi::pumpEvents();
    return 0;
}

const void* extensionData (const char* uri)
{
    static const LV2UI_Idle_Interface idleInterface { idle };
    return std::string_view (uri) == LV2_UI__idleInterface ? &idleInterface : nullptr;
}

const LV2UI_Descriptor descriptor { VARNEL_LV2_UI_URI, instantiate, cleanup, portEvent, extensionData };
} // namespace

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
