// processBlock must not allocate, free, lock or sleep: checked by counting
// those calls on the audio thread while realistic blocks run.
#include "core/Parameters.h"
#include "harness/PluginHelpers.h"
#include "harness/Signals.h"
#include "tests/robust/RealtimeHooks.h"

#include <clap/clap.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>
#include <string_view>

using namespace pluginhelpers;

// The result is the largest jump in the counters over any single processBlock call, taken over 400
// blocks in stereo and 400 in mono. Creating the processor, moving a parameter and filling the
// buffer all happen outside a Scope, so whatever they allocate doesn't count against the audio
// thread.
TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    // Make sure the hooks see anything at all, or a zero below would prove nothing.
    {
        realtimehooks::Scope scope;
        auto probe = std::make_unique<std::vector<int>> (10);
        std::mutex m;
        std::lock_guard<std::mutex> lock (m);
    }
    // The vector object and its storage for ten ints are two separate heap allocations, hence at
    // least 2.
    ASSERT_GE (realtimehooks::allocations.load(), 2);
    ASSERT_GE (realtimehooks::locks.load(), 1);

    // A fixed seed repeats the same random sequence on each run, so a failure can be reproduced.
    std::mt19937 random (5);
    long worst = 0;
    for (const auto& set : { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() })
    {
        auto p = createProcessor();
        setLayout (*p, set);
        p->prepareToPlay (48000.0, 512);
        const int channels = set.size();
        juce::AudioBuffer<float> buffer (channels, 512);
        juce::MidiBuffer midi;
        // One continuous phrase of 204800 samples: block 399 reads samples 204288 to 204799,
        // exactly up to its end.
        const auto signal = testsignals::pluckedPhrase (48000.0, 512 * 400);

        for (int block = 0; block < 400; ++block)
        {
            // The host moves parameters between blocks, from its own threads.
            auto* param = parameter (*p, parameterTable[(size_t) block % parameterTable.size()]->id);
            param->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));
            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom (ch, 0, signal.data() + block * 512, 512);

            // The counters are never reset here and already hold the probe's calls, so only the
            // difference across one block means anything.
            const long before = realtimehooks::total();
            {
                realtimehooks::Scope scope;
                p->processBlock (buffer, midi);
            }
            worst = std::max (worst, realtimehooks::total() - before);
        }
    }
    EXPECT_EQ (worst, 0) << "allocations " << realtimehooks::allocations << ", frees " << realtimehooks::deallocations
                         << ", locks " << realtimehooks::locks << ", sleeps " << realtimehooks::sleeps;
}

// The CLAP's process, with parameter events inside its blocks, neither
// allocates nor locks either; its state calls (main thread) do allocate,
// which shows the hooks see the module's calls at all.
TEST (Realtime, ClapProcessNeitherAllocatesNorLocks)
{
    // RTLD_NOW binds the module's symbols at load. Bound lazily, a first call could do that work
    // in the middle of a counted block.
    void* library = dlopen (VARNEL_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    const auto* entry = static_cast<const clap_plugin_entry*> (dlsym (library, "clap_entry"));
    ASSERT_TRUE (entry != nullptr && entry->init (VARNEL_CLAP_FILE));
    const auto* factory = static_cast<const clap_plugin_factory*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));
    // A minimal host: it offers no extensions and ignores the plug-in's requests. It must outlive
    // the plug-ins created with it, which keep using its pointer.
    const clap_host host { CLAP_VERSION_INIT,
                           nullptr,
                           "robust",
                           "",
                           "",
                           "1",
                           [] (const clap_host*, const char*) -> const void* { return nullptr; },
                           [] (const clap_host*) {},
                           [] (const clap_host*) {},
                           [] (const clap_host*) {} };
    struct Events
    {
        std::vector<clap_event_param_value> list;
        // The list's ctx points back at this object, so an Events must not be copied or moved: the
        // copy's callbacks would still read the original's list.
        clap_input_events in { this,
                               [] (const clap_input_events* e) {
                                   return (std::uint32_t) static_cast<const Events*> (e->ctx)->list.size();
                               },
                               [] (const clap_input_events* e, std::uint32_t i) {
                                   // The header is the event's first member, so the plug-in can
                                   // cast this pointer back to the full event. It stays valid only
                                   // until the list is cleared or regrown.
                                   return &static_cast<const Events*> (e->ctx)->list[i].header;
                               } };
    };
    const clap_output_events out { nullptr, [] (const clap_output_events*, const clap_event_header*) { return true; } };

    std::mt19937 random (9);
    long worst = 0;
    for (const auto* id : { VARNEL_CLAP_ID, VARNEL_CLAP_MONO_ID })
    {
        const auto* plugin = factory->create_plugin (factory, &host, id);
        ASSERT_TRUE (plugin != nullptr && plugin->init (plugin));
        const auto* params = static_cast<const clap_plugin_params*> (plugin->get_extension (plugin, CLAP_EXT_PARAMS));
        const auto* state = static_cast<const clap_plugin_state*> (plugin->get_extension (plugin, CLAP_EXT_STATE));
        ASSERT_TRUE (params != nullptr && state != nullptr);
        // Blocks may hold 1 to 512 frames. CLAP expects activate before start_processing, and both
        // before process.
        ASSERT_TRUE (plugin->activate (plugin, 48000.0, 1, 512));
        ASSERT_TRUE (plugin->start_processing (plugin));
        const int channels = std::string_view (id) == VARNEL_CLAP_ID ? 2 : 1;
        std::vector<std::vector<float>> buffers ((size_t) channels, std::vector<float> (512));
        // In mono, front and back are the same vector, so both pointers name one channel, and a
        // channel count of 1 leaves the second unused.
        float* pointers[2] { buffers[0].data(), buffers.back().data() };
        clap_audio_buffer audio { pointers, nullptr, (std::uint32_t) channels, 0, 0 };
        const auto signal = testsignals::pluckedPhrase (48000.0, 512 * 200);
        Events events;
        events.list.reserve (8);
        for (int block = 0; block < 200; ++block)
        {
            events.list.clear();
            for (std::uint32_t k = 0; k < 3; ++k)
            {
                clap_param_info info {};
                // Three neighbouring parameters, moving on by one each block: block 0 takes
                // indices 0, 1, 2 and block 1 takes 1, 2, 3, wrapping at the count.
                params->get_info (plugin, (std::uint32_t) (block + (int) k) % params->count (plugin), &info);
                clap_event_param_value e {};
                // Times 0, 150 and 300 fall inside the 512 frames and ascend, as CLAP requires of
                // an input list.
                e.header = { sizeof e, k * 150, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
                e.param_id = info.id;
                e.value = std::uniform_real_distribution<double> (info.min_value, info.max_value) (random);
                events.list.push_back (e);
            }
            // Processing is in place, with one buffer as input and output, so the last block's
            // output must be overwritten with fresh signal.
            for (auto& ch : buffers)
                std::copy (signal.begin() + block * 512, signal.begin() + (block + 1) * 512, ch.begin());
            const clap_process process { block * 512, 512, nullptr, &audio, &audio, 1, 1, &events.in, &out };
            const long before = realtimehooks::total();
            {
                realtimehooks::Scope scope;
                // This check runs while counting, so it may cost nothing when it passes; the
                // message of a failing one would be counted too.
                EXPECT_EQ (plugin->process (plugin, &process), CLAP_PROCESS_CONTINUE);
                // Sends the same three events again through the path that changes parameters
                // without audio, under the same count.
                params->flush (plugin, &events.in, &out);
            }
            worst = std::max (worst, realtimehooks::total() - before);
        }
        plugin->stop_processing (plugin);
        plugin->deactivate (plugin);

        struct Sink
        {
            std::string bytes;
            // Returning n tells the plug-in that the whole chunk was taken; a smaller number would
            // mean a partial write.
            clap_ostream stream { this, [] (const clap_ostream* s, const void* b, std::uint64_t n) -> std::int64_t {
                                     static_cast<Sink*> (s->ctx)->bytes.append (static_cast<const char*> (b), n);
                                     return (std::int64_t) n;
                                 } };
        } sink;
        const long before = realtimehooks::allocations;
        {
            realtimehooks::Scope scope;
            EXPECT_TRUE (state->save (plugin, &sink.stream));
        }
        EXPECT_GT (realtimehooks::allocations - before, 0);
        plugin->destroy (plugin);
    }
    // Each plug-in is already destroyed by now. The entry is shut down before dlclose, which may
    // unmap the code it points to.
    entry->deinit();
    dlclose (library);
    EXPECT_EQ (worst, 0) << "allocations " << realtimehooks::allocations << ", frees " << realtimehooks::deallocations
                         << ", locks " << realtimehooks::locks << ", sleeps " << realtimehooks::sleeps;
}
