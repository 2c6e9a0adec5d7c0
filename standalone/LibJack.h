#pragma once

// libjack, opened at run time so that the app still starts where no JACK
// client library is installed, and can say so. Debian's jackd2 and jack1
// put theirs on the library path; PipeWire's (pipewire-jack) keeps its own in
// a folder of its own, which `pw-jack` puts first on the path. Both may be
// installed (a PipeWire desktop pulls in jackd2's with many programs): the
// system's is used until a look for a server finds none through it but one
// through PipeWire's, so that PipeWire's JACK plays without `pw-jack` too.
// Each is loaded once and kept: unloaded, what its static objects hold would
// be lost. Chosen on the message thread; a client keeps the library it was
// made with.
#include <dlfcn.h>
#include <jack/jack.h>

#include <initializer_list>

#ifndef VARNEL_PIPEWIRE_JACK_DIR
    #define VARNEL_PIPEWIRE_JACK_DIR "/usr/lib/pipewire-0.3/jack"
#endif

struct LibJack
{
    static constexpr auto libraryName = "libjack.so.0";

    // The library new clients are made with.
    static const LibJack& get() { return *current(); }

    static const LibJack& system()
    {
        static const LibJack lib ({ libraryName, "libjack.so" });
        return lib;
    }

    static const LibJack& pipeWire()
    {
        static const LibJack lib ({ VARNEL_PIPEWIRE_JACK_DIR "/libjack.so.0" });
        return lib;
    }

    static void use (const LibJack& lib) { current() = &lib; }

    bool usable() const
    {
        return clientOpen && clientClose && clientName && portRegister && portBuffer && portName && getPorts
               && portByName && portFlags && portConnections && connect && disconnect && free && activate && deactivate
               && setProcess && onShutdown && setXrun && sampleRate && bufferSize;
    }

    void* const library;

    template <typename Function>
    Function find (const char* name) const
    {
        return library != nullptr ? reinterpret_cast<Function> (dlsym (library, name)) : nullptr;
    }

#define VARNEL_JACK_FUNCTION(member, name) decltype (&name) const member = find<decltype (&name)> (#name);
    VARNEL_JACK_FUNCTION (clientOpen, jack_client_open)
    VARNEL_JACK_FUNCTION (clientClose, jack_client_close)
    VARNEL_JACK_FUNCTION (clientName, jack_get_client_name)
    VARNEL_JACK_FUNCTION (portRegister, jack_port_register)
    VARNEL_JACK_FUNCTION (portBuffer, jack_port_get_buffer)
    VARNEL_JACK_FUNCTION (portName, jack_port_name)
    VARNEL_JACK_FUNCTION (getPorts, jack_get_ports)
    VARNEL_JACK_FUNCTION (portByName, jack_port_by_name)
    VARNEL_JACK_FUNCTION (portFlags, jack_port_flags)
    VARNEL_JACK_FUNCTION (portConnections, jack_port_get_all_connections)
    VARNEL_JACK_FUNCTION (connect, jack_connect)
    VARNEL_JACK_FUNCTION (disconnect, jack_disconnect)
    VARNEL_JACK_FUNCTION (free, jack_free)
    VARNEL_JACK_FUNCTION (activate, jack_activate)
    VARNEL_JACK_FUNCTION (deactivate, jack_deactivate)
    VARNEL_JACK_FUNCTION (setProcess, jack_set_process_callback)
    VARNEL_JACK_FUNCTION (onShutdown, jack_on_shutdown)
    VARNEL_JACK_FUNCTION (setXrun, jack_set_xrun_callback)
    VARNEL_JACK_FUNCTION (sampleRate, jack_get_sample_rate)
    VARNEL_JACK_FUNCTION (bufferSize, jack_get_buffer_size)
#undef VARNEL_JACK_FUNCTION

private:
    explicit LibJack (std::initializer_list<const char*> paths) : library (load (paths))
    {
        // libjack prints five lines to stderr each time it finds no server,
        // which waiting for one a few times a second would turn into a
        // flood; the app says in its own words what it is doing.
        using Printer = void (*) (const char*);
        for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
            if (auto* set = find<void (*) (Printer)> (name))
                set ([] (const char*) {});
    }

    static void* load (std::initializer_list<const char*> paths)
    {
        for (const char* path : paths)
            if (void* handle = dlopen (path, RTLD_LAZY | RTLD_LOCAL))
                return handle;
        return nullptr;
    }

    static const LibJack*& current()
    {
        static const LibJack* lib = system().usable() ? &system() : &pipeWire();
        return lib;
    }
};
