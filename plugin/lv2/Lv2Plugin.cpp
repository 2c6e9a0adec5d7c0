// The LV2 plug-ins, stereo and mono, as LV2 hosts expect an effect: one
// control input port per parameter, audio ports, no threads, no framework.
// The sound comes from the same engine the VST3 and the standalone app run.
#include "dsp/Engine.h"
#include "plugin/Lv2Ports.h"
#include "plugin/Parameters.h"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>

#if defined(__SSE__)
    #include <xmmintrin.h>
#endif

namespace
{
// Denormals flushed to zero (and read as zero) for the length of a run, as
// the framework's guard does for the VST3.
class FlushDenormals
{
public:
#if defined(__SSE__)
    FlushDenormals() : saved (_mm_getcsr()) { _mm_setcsr (saved | 0x8040); }
    ~FlushDenormals() { _mm_setcsr (saved); }

private:
    unsigned int saved;
#elif defined(__aarch64__)
    FlushDenormals()
    {
        asm volatile ("mrs %0, fpcr" : "=r"(saved));
        asm volatile ("msr fpcr, %0" : : "r"(saved | (1ull << 24)));
    }
    ~FlushDenormals() { asm volatile ("msr fpcr, %0" : : "r"(saved)); }

private:
    unsigned long long saved;
#endif
};

struct Instance
{
    double sampleRate = 48000.0;
    int channels = 2;
    std::array<const float*, numControlPorts> controls {};
    const float* inputs[2] {};
    float* outputs[2] {};
    Engine engine;

    // A port's value on the parameter's grid; a port not connected, or
    // holding no number, plays the default.
    float control (const ParameterInfo& info) const
    {
        const float* port = controls[controlPortIndex (info)];
        if (port == nullptr || ! std::isfinite (*port))
            return info.defaultValue;
        return snappedValue (info, *port);
    }

    EngineControls read() const
    {
        return { { control (params::drive), control (params::body), control (params::voice),
                   control (params::response), control (params::level) },
                 control (params::roomAmount),
                 control (params::roomOn) };
    }

    EngineControls defaults() const
    {
        return { { params::drive.defaultValue, params::body.defaultValue, params::voice.defaultValue,
                   params::response.defaultValue, params::level.defaultValue },
                 params::roomAmount.defaultValue,
                 params::roomOn.defaultValue };
    }
};

LV2_Handle instantiate (const LV2_Descriptor* descriptor, double sampleRate, const char*, const LV2_Feature* const*)
{
    auto* self = new (std::nothrow) Instance();
    if (self == nullptr)
        return nullptr;
    self->sampleRate = sampleRate;
    self->channels = descriptor->URI == std::string_view (VARNEL_LV2_MONO_URI) ? 1 : 2;
    // The room's lines are allocated here, never in run.
    self->engine.prepare (sampleRate, self->defaults());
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
    self.engine.prepare (self.sampleRate, self.defaults());
}

void run (LV2_Handle handle, uint32_t numFrames)
{
    auto& self = *static_cast<Instance*> (handle);
    FlushDenormals flush;
    const auto controls = self.read();
    for (int ch = 0; ch < self.channels; ++ch)
    {
        if (self.outputs[ch] == nullptr)
            return;
        // Hosts may hand the same buffer in and out; an unconnected input is silence.
        if (self.inputs[ch] == nullptr)
            std::fill (self.outputs[ch], self.outputs[ch] + numFrames, 0.0f);
        else if (self.inputs[ch] != self.outputs[ch])
            std::copy (self.inputs[ch], self.inputs[ch] + numFrames, self.outputs[ch]);
    }
    self.engine.process (self.outputs[0], self.channels == 2 ? self.outputs[1] : nullptr, self.channels,
                         (int) numFrames, controls);
}

void cleanup (LV2_Handle handle)
{
    delete static_cast<Instance*> (handle);
}

const void* extensionData (const char*)
{
    return nullptr;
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
