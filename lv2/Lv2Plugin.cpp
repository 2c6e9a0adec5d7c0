// The LV2 plug-ins, stereo and mono, as LV2 hosts expect an effect: one
// control input port per parameter, audio ports, no threads, no framework.
// The sound comes from the same engine the VST3 and the standalone app run.
#include "core/FlushDenormals.h"
#include "core/Parameters.h"
#include "core/Sound.h"
#include "lv2/Lv2Ports.h"
#include "lv2/Lv2State.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <new>
#include <string_view>

namespace
{
struct Instance
{
    double sampleRate = 48000.0;
    int channels = 2;
    std::array<const float*, numControlPorts> controls {};
    const float* inputs[2] {};
    float* outputs[2] {};
    Engine engine;

    // Sessions saved by the framework-built LV2 keep their values in its
    // state blob, not in ports. Restored, each value plays until the host
    // moves that port away from where it stood at the first run after.
    PortValues restored {};
    std::array<std::atomic<bool>, numControlPorts> held {};
    std::array<float, numControlPorts> portWhenRestored {};
    std::array<bool, numControlPorts> portWhenRestoredKnown {};
    LV2_URID blobKey = 0, atomString = 0;

    static bool sameBits (float a, float b) { return std::memcmp (&a, &b, sizeof a) == 0; }

    // What a port holds, the default if it is not connected.
    float rawPort (const ParameterInfo& info) const
    {
        const float* port = controls[controlPortIndex (info)];
        return port == nullptr ? info.defaultValue : *port;
    }

    // The values played: the ports' as every format plays a host's value (a
    // toggle on above 0, as LV2 hosts expect of lv2:toggled ports), and a
    // held one while its port stays where it stood.
    ParameterValues read()
    {
        ParameterValues raw;
        for (const auto* info : parameterTable)
            raw[indexOf (*info)] = rawPort (*info);
        auto values = playedValues (raw);
        for (std::size_t index = 0; index < numControlPorts; ++index)
        {
            if (! held[index].load (std::memory_order_relaxed))
                continue;
            if (! portWhenRestoredKnown[index])
                portWhenRestored[index] = raw[index], portWhenRestoredKnown[index] = true;
            if (sameBits (raw[index], portWhenRestored[index]))
                values[index] = restored[index];
            else
                held[index].store (false, std::memory_order_relaxed);
        }
        return values;
    }
};

LV2_Handle instantiate (const LV2_Descriptor* descriptor, double sampleRate, const char*,
                        const LV2_Feature* const* features)
{
    auto* self = new (std::nothrow) Instance();
    if (self == nullptr)
        return nullptr;
    self->sampleRate = sampleRate;
    for (const auto* const* feature = features; feature != nullptr && *feature != nullptr; ++feature)
        if (std::string_view ((*feature)->URI) == LV2_URID__map)
        {
            const auto* map = static_cast<const LV2_URID_Map*> ((*feature)->data);
            self->blobKey = map->map (map->handle, lv2BlobProperty);
            self->atomString = map->map (map->handle, LV2_ATOM__String);
        }
    self->channels = descriptor->URI == std::string_view (VARNEL_LV2_MONO_URI) ? 1 : 2;
    // The room's lines are allocated here, never in run.
    self->engine.prepare (sampleRate, controlsFrom (defaultParameterValues()));
    return self;
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    auto& self = *static_cast<Instance*> (handle);
    const auto layout = Lv2PortLayout { self.channels };
    if (port < numControlPorts)
        self.controls[port] = static_cast<const float*> (data);
    else if (layout.isInput (port))
        self.inputs[layout.channelOf (port)] = static_cast<const float*> (data);
    else if (layout.isOutput (port))
        self.outputs[layout.channelOf (port)] = static_cast<float*> (data);
}

// A fresh start: filters and room cleared; the first run starts at the
// ports' values rather than gliding to them.
void activate (LV2_Handle handle)
{
    auto& self = *static_cast<Instance*> (handle);
    self.engine.prepare (self.sampleRate, controlsFrom (defaultParameterValues()));
}

void run (LV2_Handle handle, uint32_t numFrames)
{
    auto& self = *static_cast<Instance*> (handle);
    FlushDenormals flush;
    const auto controls = controlsFrom (self.read());
    if (inputsToOutputs (self.inputs, self.outputs, self.channels, numFrames))
        playInPlace (self.engine, self.outputs, self.channels, self.channels, (int) numFrames, controls);
}

void cleanup (LV2_Handle handle)
{
    delete static_cast<Instance*> (handle);
}

// The host keeps the values in its ports; only values restored from an old
// session that the ports do not hold yet are worth saving.
LV2_State_Status saveState (LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                            const LV2_Feature* const*)
{
    auto& self = *static_cast<Instance*> (handle);
    if (self.blobKey == 0)
        return LV2_STATE_ERR_NO_FEATURE;
    bool anyHeld = false;
    ParameterValues raw;
    for (const auto* info : parameterTable)
        raw[indexOf (*info)] = self.rawPort (*info);
    auto values = playedValues (raw);
    for (std::size_t index = 0; index < numControlPorts; ++index)
        if (self.held[index].load (std::memory_order_relaxed))
            anyHeld = true, values[index] = self.restored[index];
    if (! anyHeld)
        return LV2_STATE_SUCCESS;
    const auto text = encodeBlobText (blobOfValues (values));
    return store (state, self.blobKey, text.c_str(), text.size() + 1, self.atomString,
                  LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status restoreState (LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                               uint32_t, const LV2_Feature* const*)
{
    auto& self = *static_cast<Instance*> (handle);
    if (self.blobKey == 0)
        return LV2_STATE_ERR_NO_FEATURE;
    for (auto& held : self.held)
        held.store (false, std::memory_order_relaxed);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const auto* data = static_cast<const char*> (retrieve (state, self.blobKey, &size, &type, &flags));
    if (data == nullptr || type != self.atomString)
        return LV2_STATE_SUCCESS;
    const auto blob = decodeBlobText (std::string_view (data, strnlen (data, size)));
    const auto values = blob.has_value() ? restoredValues (*blob) : std::nullopt;
    if (! values.has_value())
        return LV2_STATE_SUCCESS; // what the processor refuses changes nothing here either
    self.restored = *values;
    self.portWhenRestoredKnown = {};
    for (auto& held : self.held)
        held.store (true, std::memory_order_relaxed);
    return LV2_STATE_SUCCESS;
}

const void* extensionData (const char* uri)
{
    static const LV2_State_Interface state { saveState, restoreState };
    return std::string_view (uri) == LV2_STATE__interface ? &state : nullptr;
}

const LV2_Descriptor descriptors[] = {
    { VARNEL_LV2_URI, instantiate, connectPort, activate, run, nullptr, cleanup, extensionData },
    { VARNEL_LV2_MONO_URI, instantiate, connectPort, activate, run, nullptr, cleanup, extensionData },
};
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return index < std::size (descriptors) ? &descriptors[index] : nullptr;
}
