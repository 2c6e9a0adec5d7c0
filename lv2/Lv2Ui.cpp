// The panel in LV2 hosts, as an X11 UI of the control-port plug-ins. It
// talks to the plug-in only through its ports (no instance access), so it
// works in any host that embeds X11 UIs. The panel runs on the embedding
// seam, pumped from the host's idle callback: no thread of ours polls.
#include "core/Parameters.h"
#include "editor/EmbeddedPanel.h"
#include "lv2/Lv2Ports.h"

#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <memory>
#include <string_view>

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
// 0 where it says none.
float hostScale (const LV2_Feature* const* features)
{
    const auto* map = feature<LV2_URID_Map> (features, LV2_URID__map);
    const auto* options = feature<LV2_Options_Option> (features, LV2_OPTIONS__options);
    if (map == nullptr || options == nullptr)
        return 0.0f;
    const auto scaleKey = map->map (map->handle, LV2_UI__scaleFactor);
    const auto floatType = map->map (map->handle, LV2_ATOM__Float);
    for (const auto* option = options; option->key != 0; ++option)
        if (option->key == scaleKey && option->type == floatType && option->size == sizeof (float))
            return *static_cast<const float*> (option->value);
    return 0.0f;
}

// The host sets a port when the panel moves a value (and records it), and
// hears the control grabbed and released (ui:touch).
PanelCallbacks portWriter (LV2UI_Write_Function write, LV2UI_Controller controller, const LV2UI_Touch* touch)
{
    const auto grab = [touch] (const ParameterInfo& info, bool grabbed) {
        if (touch != nullptr && touch->touch != nullptr)
            touch->touch (touch->handle, controlPortIndex (info), grabbed);
    };
    return { [write, controller] (const ParameterInfo& info, float value) {
                write (controller, controlPortIndex (info), sizeof value, 0, &value);
            },
             [grab] (const ParameterInfo& info) { grab (info, true); },
             [grab] (const ParameterInfo& info) { grab (info, false); } };
}

LV2UI_Handle instantiate (const LV2UI_Descriptor*, const char*, const char*, LV2UI_Write_Function write,
                          LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
{
    auto* parent = feature<void> (features, LV2_UI__parent);
    if (parent == nullptr || write == nullptr)
        return nullptr;
    auto ui = std::make_unique<EmbeddedPanel> (
        defaultParameterValues(), portWriter (write, controller, feature<LV2UI_Touch> (features, LV2_UI__touch)));
    // A host that passes its scale has the last word; without one, the
    // parent's size as the host answers the panel's decides.
    const bool scaled = ui->setScale (hostScale (features));
    const auto window = ui->embedIn ((unsigned long) (uintptr_t) parent);
    if (window == 0)
        return nullptr;
    *widget = (LV2UI_Widget) (uintptr_t) window;
    if (const auto* resize = feature<LV2UI_Resize> (features, LV2_UI__resize);
        resize != nullptr && resize->ui_resize != nullptr)
        resize->ui_resize (resize->handle, ui->width(), ui->height());
    if (! scaled)
        ui->fitParent();
    return ui.release();
}

void cleanup (LV2UI_Handle handle)
{
    delete static_cast<EmbeddedPanel*> (handle);
}

// A port's value from the host: its generic controls, automation, a preset
// or the plug-in's own value at start.
void portEvent (LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer)
{
    if (format != 0 || size != sizeof (float) || port >= numControlPorts)
        return;
    if (const float value = *static_cast<const float*> (buffer); std::isfinite (value))
        static_cast<EmbeddedPanel*> (handle)->show (*parameterTable[port], value);
}

int idle (LV2UI_Handle)
{
    EmbeddedPanel::idle();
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
