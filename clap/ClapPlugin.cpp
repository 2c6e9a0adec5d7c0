// The CLAP plug-ins, stereo and mono, as CLAP hosts expect an effect: the
// seven parameters in their own units, automation at its sample, the state
// every other format stores, no threads, no framework. The sound is the
// engine's, through the same seam as the VST3 and the LV2.
//
// Read top to bottom: the ids, then one instance and its calls, then a table
// of extensions, each a few small functions, then the factory and the entry.
// The GUI (ClapGui.cpp, with the framework) reaches an instance only through
// its GuiLink: the panel's moves wait in a queue for the next process or
// flush, which sends them to the host and plays them.
#include "clap/ClapGui.h"
#include "core/FlushDenormals.h"
#include "core/Parameters.h"
#include "core/Sound.h"
#include "core/StateBlob.h"
#include "core/Tail.h"

#include <clap/clap.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace
{
// A parameter's CLAP id: its table id hashed (FNV-1a), so a session's
// automation stays with the parameter whatever order the table lists it in.
constexpr clap_id clapIdOf (const ParameterInfo& info)
{
    std::uint32_t hash = 2166136261u;
    for (const char* c = info.id; *c != '\0'; ++c)
        hash = (hash ^ (std::uint8_t) *c) * 16777619u;
    return hash == CLAP_INVALID_ID ? 1u : hash;
}

constexpr bool clapIdsAreDistinct()
{
    for (std::size_t i = 0; i < parameterCount; ++i)
        for (std::size_t k = i + 1; k < parameterCount; ++k)
            if (clapIdOf (*parameterTable[i]) == clapIdOf (*parameterTable[k]))
                return false;
    return true;
}
static_assert (clapIdsAreDistinct(), "a parameter's id must not share its hash with another's");

const ParameterInfo* parameterWithClapId (clap_id id)
{
    for (const auto* info : parameterTable)
        if (clapIdOf (*info) == id)
            return info;
    return nullptr;
}

const char* const stereoFeatures[] { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DISTORTION, "guitar",
                                     CLAP_PLUGIN_FEATURE_STEREO, nullptr };
const char* const monoFeatures[] { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DISTORTION, "guitar",
                                   CLAP_PLUGIN_FEATURE_MONO, nullptr };

constexpr auto description = "Guitar amplifier and speaker cabinet, with a short room";

// Published: sessions refer to the plug-ins by these ids. Never change them.
const clap_plugin_descriptor descriptors[] {
    { CLAP_VERSION_INIT, VARNEL_CLAP_ID, VARNEL_PRODUCT_NAME, VARNEL_VENDOR, "", "", "", VARNEL_VERSION, description,
      stereoFeatures },
    { CLAP_VERSION_INIT, VARNEL_CLAP_MONO_ID, VARNEL_PRODUCT_NAME " (mono)", VARNEL_VENDOR, "", "", "", VARNEL_VERSION,
      description, monoFeatures },
};

// The panel's moves, from the main thread to whichever thread processes or
// flushes next: one writer, one reader, fixed size, no lock. A move that
// finds it full is dropped (the host has stopped taking them).
class MoveQueue
{
public:
    struct Move
    {
        std::uint16_t type; // CLAP_EVENT_PARAM_GESTURE_BEGIN, _VALUE or _END
        std::uint16_t index;
        float value;
    };

    bool push (const Move& move)
    {
        const auto w = written.load (std::memory_order_relaxed);
        if (w - read.load (std::memory_order_acquire) == size)
            return false;
        moves[w % size] = move;
        written.store (w + 1, std::memory_order_release);
        return true;
    }

    bool pop (Move& move)
    {
        const auto r = read.load (std::memory_order_relaxed);
        if (r == written.load (std::memory_order_acquire))
            return false;
        move = moves[r % size];
        read.store (r + 1, std::memory_order_release);
        return true;
    }

private:
    static constexpr std::uint32_t size = 256;
    std::array<Move, size> moves {};
    std::atomic<std::uint32_t> written { 0 }, read { 0 };
};

struct Instance final : clap::GuiLink
{
    clap_plugin plugin {};
    const clap_host_thread_check* threadCheck = nullptr;
    const clap_host_params* hostParams = nullptr;
    int channels = 2;
    double sampleRate = 48000.0; // the active rate, or the last one
    bool active = false;

    // The values played, in table order: set by events on the audio thread,
    // by a flush or a state on the main thread, read by both; each one a
    // lock-free atomic, so neither thread waits.
    std::array<std::atomic<float>, parameterCount> values {};
    Engine engine;
    MoveQueue moves;
    // A value from the host the open panel has not shown yet; set from any
    // thread, cleared in on_main_thread.
    std::atomic<bool> panelBehind { false };

    Instance()
    {
        for (std::size_t i = 0; i < parameterCount; ++i)
            values[i].store (parameterTable[i]->defaultValue, std::memory_order_relaxed);
    }

    // Where the host cannot say, every call is taken to come where it should.
    bool onMainThread() const { return threadCheck == nullptr || threadCheck->is_main_thread (host); }

    ParameterValues current() const
    {
        ParameterValues now;
        for (std::size_t i = 0; i < parameterCount; ++i)
            now[i] = values[i].load (std::memory_order_relaxed);
        return now;
    }

    // A host's value, in the parameter's own units, as every format plays it.
    void apply (const clap_event_header& header)
    {
        if (header.space_id != CLAP_CORE_EVENT_SPACE_ID || header.type != CLAP_EVENT_PARAM_VALUE)
            return;
        const auto& event = reinterpret_cast<const clap_event_param_value&> (header);
        if (const auto* info = parameterWithClapId (event.param_id))
        {
            values[indexOf (*info)].store (playedValue (*info, (float) event.value), std::memory_order_relaxed);
            panelToCatchUp();
        }
    }

    // request_callback is thread-safe: the panel catches up on the main thread.
    void panelToCatchUp()
    {
        if (guiOpen.load (std::memory_order_relaxed) && ! panelBehind.exchange (true))
            host->request_callback (host);
    }

    // The panel's moves, sent to the host and played from frame 0.
    void sendMoves (const clap_output_events* out)
    {
        for (MoveQueue::Move move; moves.pop (move);)
        {
            const auto& info = *parameterTable[move.index];
            const std::uint32_t flags = CLAP_EVENT_IS_LIVE;
            if (move.type == CLAP_EVENT_PARAM_VALUE)
            {
                const float value = playedValue (info, move.value);
                values[move.index].store (value, std::memory_order_relaxed);
                clap_event_param_value event {};
                event.header = { sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, flags };
                event.param_id = clapIdOf (info);
                event.note_id = event.port_index = event.channel = event.key = -1;
                event.value = value;
                if (out != nullptr)
                    out->try_push (out, &event.header);
            }
            else
            {
                clap_event_param_gesture event {};
                event.header = { sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, move.type, flags };
                event.param_id = clapIdOf (info);
                if (out != nullptr)
                    out->try_push (out, &event.header);
            }
        }
    }

    // ---- the GUI's side (main thread) ----

    float value (std::size_t index) const override { return values[index].load (std::memory_order_relaxed); }
    void edit (std::size_t index, float value) override { move (CLAP_EVENT_PARAM_VALUE, index, value); }
    void begin (std::size_t index) override { move (CLAP_EVENT_PARAM_GESTURE_BEGIN, index, 0.0f); }
    void end (std::size_t index) override { move (CLAP_EVENT_PARAM_GESTURE_END, index, 0.0f); }

    void move (std::uint16_t type, std::size_t index, float value)
    {
        if (index < parameterCount && moves.push ({ type, (std::uint16_t) index, value }) && hostParams != nullptr)
            hostParams->request_flush (host);
    }

    void applyAll (const clap_input_events* events)
    {
        const std::uint32_t count = events == nullptr ? 0 : events->size (events);
        for (std::uint32_t e = 0; e < count; ++e)
            if (const auto* header = events->get (events, e))
                apply (*header);
    }

    // Frames [from, to) of the outputs, in place, at the values now.
    void play (float* const* outputs, std::uint32_t from, std::uint32_t to)
    {
        float* part[2] { outputs[0] + from, channels > 1 ? outputs[1] + from : nullptr };
        playInPlace (engine, part, channels, channels, (int) (to - from), controlsFrom (current()));
    }
};

Instance& self (const clap_plugin* plugin)
{
    return *static_cast<Instance*> (plugin->plugin_data);
}

// ---- the plug-in's calls ----

bool init (const clap_plugin* plugin)
{
    auto& s = self (plugin);
    s.threadCheck = static_cast<const clap_host_thread_check*> (s.host->get_extension (s.host, CLAP_EXT_THREAD_CHECK));
    s.hostParams = static_cast<const clap_host_params*> (s.host->get_extension (s.host, CLAP_EXT_PARAMS));
    return true;
}

void destroy (const clap_plugin* plugin)
{
    clap::destroyGui (self (plugin));
    delete &self (plugin);
}

// The room's lines are allocated here, never in process; the first block
// starts at the values flushed or restored before it.
bool activate (const clap_plugin* plugin, double sampleRate, std::uint32_t, std::uint32_t)
{
    auto& s = self (plugin);
    if (! s.onMainThread() || ! (sampleRate > 0.0))
        return false;
    s.sampleRate = sampleRate;
    s.engine.prepare (sampleRate, controlsFrom (s.current()));
    s.active = true;
    return true;
}

void deactivate (const clap_plugin* plugin)
{
    self (plugin).active = false;
}

bool startProcessing (const clap_plugin*)
{
    return true;
}

void stopProcessing (const clap_plugin*)
{}

// Filters and room cleared at the same rate: the lines keep their size, so
// nothing is allocated.
void reset (const clap_plugin* plugin)
{
    auto& s = self (plugin);
    s.engine.prepare (s.sampleRate, controlsFrom (s.current()));
}

// Each event applies from its own frame on: the block is played in parts
// split there, as a host that sent smaller blocks would have it played.
clap_process_status process (const clap_plugin* plugin, const clap_process* process)
{
    auto& s = self (plugin);
    FlushDenormals flush;
    const std::uint32_t frames = process->frames_count;
    const auto* in = process->audio_inputs_count > 0 ? &process->audio_inputs[0] : nullptr;
    auto* out = process->audio_outputs_count > 0 ? &process->audio_outputs[0] : nullptr;
    const bool playable = out != nullptr && out->data32 != nullptr && out->channel_count >= (std::uint32_t) s.channels
                          && (in == nullptr || in->data32 == nullptr || in->channel_count >= (std::uint32_t) s.channels)
                          && inputsToOutputs (in == nullptr ? nullptr : in->data32, out->data32, s.channels, frames);
    if (out != nullptr)
        out->constant_mask = 0;

    s.sendMoves (process->out_events);
    const auto* events = process->in_events;
    const std::uint32_t count = events == nullptr ? 0 : events->size (events);
    std::uint32_t done = 0;
    for (std::uint32_t e = 0; e < count; ++e)
    {
        const auto* header = events->get (events, e);
        if (header == nullptr)
            continue;
        const std::uint32_t at = std::min (header->time, frames);
        if (at > done && playable)
            s.play (out->data32, done, at);
        done = std::max (done, at);
        s.apply (*header);
    }
    if (frames > done && playable)
        s.play (out->data32, done, frames);
    return playable ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_ERROR;
}

void onMainThread (const clap_plugin* plugin)
{
    auto& s = self (plugin);
    if (s.panelBehind.exchange (false))
        clap::showValues (s);
}

// ---- audio ports: one in, one out, the same width, in place ----

std::uint32_t audioPortCount (const clap_plugin*, bool)
{
    return 1;
}

bool audioPortInfo (const clap_plugin* plugin, std::uint32_t index, bool isInput, clap_audio_port_info* info)
{
    if (index != 0)
        return false;
    const auto& s = self (plugin);
    info->id = 0;
    std::snprintf (info->name, sizeof info->name, "%s", isInput ? "Guitar In" : "Amp Out");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = (std::uint32_t) s.channels;
    info->port_type = s.channels == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
    info->in_place_pair = 0;
    return true;
}

const clap_plugin_audio_ports audioPorts { audioPortCount, audioPortInfo };

// ---- parameters, in their own units ----

std::uint32_t paramCount (const clap_plugin*)
{
    return (std::uint32_t) parameterCount;
}

bool paramInfo (const clap_plugin*, std::uint32_t index, clap_param_info* out)
{
    if (index >= parameterCount)
        return false;
    const auto& info = *parameterTable[index];
    *out = {};
    out->id = clapIdOf (info);
    out->flags = CLAP_PARAM_IS_AUTOMATABLE | (info.isSwitch ? (clap_param_info_flags) CLAP_PARAM_IS_STEPPED : 0u);
    std::snprintf (out->name, sizeof out->name, "%s", info.name);
    out->min_value = info.start;
    out->max_value = info.end;
    out->default_value = info.defaultValue;
    return true;
}

bool paramValue (const clap_plugin* plugin, clap_id id, double* value)
{
    const auto* info = parameterWithClapId (id);
    if (info == nullptr)
        return false;
    *value = self (plugin).values[indexOf (*info)].load (std::memory_order_relaxed);
    return true;
}

bool paramValueToText (const clap_plugin*, clap_id id, double value, char* text, std::uint32_t capacity)
{
    const auto* info = parameterWithClapId (id);
    if (info == nullptr || capacity == 0)
        return false;
    std::snprintf (text, capacity, "%s", readoutText (*info, value).c_str());
    return true;
}

bool paramTextToValue (const clap_plugin*, clap_id id, const char* text, double* value)
{
    const auto* info = parameterWithClapId (id);
    const auto typed = info == nullptr || text == nullptr ? std::nullopt : valueFromText (*info, text);
    if (typed.has_value())
        *value = *typed;
    return typed.has_value();
}

// On the main thread while inactive, on the audio thread while processing:
// either way only the values change.
void paramFlush (const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out)
{
    auto& s = self (plugin);
    s.sendMoves (out);
    s.applyAll (in);
}

const clap_plugin_params params { paramCount, paramInfo, paramValue, paramValueToText, paramTextToValue, paramFlush };

// ---- state: the blob every format stores ----

bool stateSave (const clap_plugin* plugin, const clap_ostream* stream)
{
    auto& s = self (plugin);
    if (! s.onMainThread())
        return false;
    const auto blob = blobOfValues (s.current());
    for (std::size_t written = 0; written < blob.size();)
    {
        const auto n = stream->write (stream, blob.data() + written, blob.size() - written);
        if (n <= 0)
            return false;
        written += (std::size_t) n;
    }
    return true;
}

// A blob the plug-in refuses changes nothing, as in every format.
bool stateLoad (const clap_plugin* plugin, const clap_istream* stream)
{
    auto& s = self (plugin);
    if (! s.onMainThread())
        return false;
    std::string blob;
    char chunk[4096];
    for (;;)
    {
        const auto n = stream->read (stream, chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        blob.append (chunk, (std::size_t) n);
        if (blob.size() > maxBlobSize + 8)
            return false;
    }
    const auto values = restoredValues (blob);
    if (! values.has_value())
        return false;
    for (std::size_t i = 0; i < parameterCount; ++i)
        s.values[i].store ((*values)[i], std::memory_order_relaxed);
    if (s.hostParams != nullptr)
        s.hostParams->rescan (s.host, CLAP_PARAM_RESCAN_VALUES);
    clap::showValues (s);
    return true;
}

const clap_plugin_state state { stateSave, stateLoad };

// ---- latency, tail, render ----

std::uint32_t latency (const clap_plugin*)
{
    return 0;
}

const clap_plugin_latency latencyExtension { latency };

// In frames at the active rate.
std::uint32_t tail (const clap_plugin* plugin)
{
    return (std::uint32_t) tailFrames (self (plugin).sampleRate);
}

const clap_plugin_tail tailExtension { tail };

// Plays the same in real time and offline.
bool hasHardRealtimeRequirement (const clap_plugin*)
{
    return false;
}

bool setRenderMode (const clap_plugin*, clap_plugin_render_mode)
{
    return true;
}

const clap_plugin_render render { hasHardRealtimeRequirement, setRenderMode };

const void* extension (const clap_plugin*, const char* id)
{
    const std::string_view name (id);
    if (name == CLAP_EXT_AUDIO_PORTS)
        return &audioPorts;
    if (name == CLAP_EXT_PARAMS)
        return &params;
    if (name == CLAP_EXT_STATE)
        return &state;
    if (name == CLAP_EXT_LATENCY)
        return &latencyExtension;
    if (name == CLAP_EXT_TAIL)
        return &tailExtension;
    if (name == CLAP_EXT_RENDER)
        return &render;
    return clap::guiExtension (id);
}

// ---- the factory and the entry ----

std::uint32_t pluginCount (const clap_plugin_factory*)
{
    return (std::uint32_t) std::size (descriptors);
}

const clap_plugin_descriptor* pluginDescriptor (const clap_plugin_factory*, std::uint32_t index)
{
    return index < std::size (descriptors) ? &descriptors[index] : nullptr;
}

const clap_plugin* createPlugin (const clap_plugin_factory*, const clap_host* host, const char* id)
{
    if (host == nullptr || id == nullptr || ! clap_version_is_compatible (host->clap_version))
        return nullptr;
    for (const auto& descriptor : descriptors)
    {
        if (std::string_view (id) != descriptor.id)
            continue;
        auto* s = new (std::nothrow) Instance();
        if (s == nullptr)
            return nullptr;
        s->host = host;
        s->channels = &descriptor == &descriptors[0] ? 2 : 1;
        s->plugin = { &descriptor,    s,     init,    destroy,   activate,    deactivate, startProcessing,
                      stopProcessing, reset, process, extension, onMainThread };
        return &s->plugin;
    }
    return nullptr;
}

const clap_plugin_factory factory { pluginCount, pluginDescriptor, createPlugin };

bool entryInit (const char*)
{
    return true;
}

void entryDeinit()
{}

const void* entryFactory (const char* id)
{
    return std::string_view (id) == CLAP_PLUGIN_FACTORY_ID ? &factory : nullptr;
}
} // namespace

clap::GuiLink& clap::linkOf (const clap_plugin* plugin)
{
    return self (plugin);
}

extern "C" CLAP_EXPORT const clap_plugin_entry clap_entry { CLAP_VERSION_INIT, entryInit, entryDeinit, entryFactory };
