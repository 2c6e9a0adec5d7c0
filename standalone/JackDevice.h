#pragma once

// The app on JACK (jackd, or PipeWire's JACK): one client with the plug-in's
// two inputs and two outputs, whatever the server has besides. The
// framework's own JACK device mirrors the ports of one chosen client, so on
// a server without sound cards (PipeWire's dummy driver, a pedalboard's
// network server) it had no ports at all. Here a device name only says what
// the ports are connected to as the device opens: "system", the server's
// physical ports (jackd's system client, PipeWire's sound cards), or another
// client's ports in order. The audio thread takes no lock.
#include "standalone/LibJack.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class JackDevice final : public juce::AudioIODevice
{
public:
    static constexpr auto typeName = "JACK";
    static constexpr auto systemPorts = "system";
    static constexpr int channels = 2;

    JackDevice (const juce::String& inputToUse, const juce::String& outputToUse, const juce::String& wantedName)
        : juce::AudioIODevice (outputToUse.isNotEmpty() ? outputToUse : inputToUse, typeName),
          inputName (inputToUse),
          outputName (outputToUse)
    {
        if (! jack.usable())
        {
            lastError = juce::String ("JACK's client library (") + LibJack::libraryName + ") is not installed";
            return;
        }
        client = jack.clientOpen (wantedName.toRawUTF8(), JackNoStartServer, nullptr);
        if (client == nullptr)
        {
            lastError = "no JACK server is running";
            return;
        }
        for (int i = 0; i < channels; ++i)
        {
            const auto n = std::to_string (i + 1);
            inputs[i] = jack.portRegister (client, ("in_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            outputs[i] = jack.portRegister (client, ("out_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            if (inputs[i] == nullptr || outputs[i] == nullptr)
                lastError = "JACK refused the app's ports";
        }
        jack.setProcess (
            client, [] (jack_nframes_t n, void* self) { return static_cast<JackDevice*> (self)->process (n); }, this);
        jack.onShutdown (
            client, [] (void* self) { static_cast<JackDevice*> (self)->serverGone = true; }, this);
        jack.setXrun (
            client,
            [] (void* self) {
                ++static_cast<JackDevice*> (self)->xruns;
                return 0;
            },
            this);
    }

    ~JackDevice() override
    {
        close();
        // A client the server dropped is freed by libjack at the process's
        // next client open; closing it here would free it twice.
        if (client != nullptr && ! serverGone)
            jack.clientClose (client);
    }

    // The name JACK gave the client: the app's own, or with a suffix when
    // another client holds that one (a second instance).
    juce::String clientName() const
    {
        return client != nullptr ? juce::String::fromUTF8 (jack.clientName (client)) : juce::String();
    }

    const juce::String& inputChoice() const { return inputName; }
    const juce::String& outputChoice() const { return outputName; }

    // Whether the server still has the client.
    bool serverHasIt() const { return client != nullptr && ! serverGone; }

    juce::StringArray getOutputChannelNames() override { return { "out_1", "out_2" }; }
    juce::StringArray getInputChannelNames() override { return { "in_1", "in_2" }; }
    juce::Array<double> getAvailableSampleRates() override { return { getCurrentSampleRate() }; }
    juce::Array<int> getAvailableBufferSizes() override { return { getCurrentBufferSizeSamples() }; }
    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
    int getCurrentBufferSizeSamples() override { return serverHasIt() ? (int) jack.bufferSize (client) : 0; }
    double getCurrentSampleRate() override { return serverHasIt() ? (double) jack.sampleRate (client) : 0.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    int getXRunCount() const noexcept override { return xruns.load(); }
    juce::String getLastError() override { return lastError; }
    bool isOpen() override { return opened && ! serverGone; }
    bool isPlaying() override { return callback.load() != nullptr; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double,
                       int) override
    {
        if (lastError.isNotEmpty())
            return lastError;
        close();
        activeInputs = inputChannels.getBitRange (0, channels);
        activeOutputs = outputChannels.getBitRange (0, channels);
        if (jack.activate (client) != 0)
            return lastError = "JACK did not start the app's client";
        opened = true;
        // Connected in channel order: a mono source feeds the first input.
        const auto sources = portsOf (inputName, JackPortIsOutput);
        const auto destinations = portsOf (outputName, JackPortIsInput);
        for (int i = 0, used = 0; i < channels && used < (int) sources.size(); ++i)
            if (activeInputs[i])
                jack.connect (client, sources[(size_t) used++].c_str(), jack.portName (inputs[i]));
        for (int i = 0, used = 0; i < channels && used < (int) destinations.size(); ++i)
            if (activeOutputs[i])
                jack.connect (client, jack.portName (outputs[i]), destinations[(size_t) used++].c_str());
        return {};
    }

    void close() override
    {
        stop();
        if (opened && ! serverGone)
            jack.deactivate (client);
        opened = false;
    }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (! opened || newCallback == callback.load())
            return;
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart (this);
        auto* old = exchangeCallback (newCallback);
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    void stop() override
    {
        if (auto* old = exchangeCallback (nullptr))
            old->audioDeviceStopped();
    }

private:
    // The ports a device name stands for, in the server's order.
    std::vector<std::string> portsOf (const juce::String& choice, unsigned long direction) const
    {
        std::vector<std::string> found;
        if (choice.isEmpty())
            return found;
        const bool physical = choice == systemPorts;
        const auto prefix = choice.toStdString() + ":";
        if (const char** ports = jack.getPorts (client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                direction | (physical ? JackPortIsPhysical : 0)))
        {
            for (const char** port = ports; *port != nullptr; ++port)
                if (physical || std::string (*port).rfind (prefix, 0) == 0)
                    found.emplace_back (*port);
            jack.free (ports);
        }
        return found;
    }

    // The process callback reads the callback once per cycle and counts
    // itself in while it uses it, so that whoever swaps it waits (on the
    // message thread) until the old one is no longer in use.
    juce::AudioIODeviceCallback* exchangeCallback (juce::AudioIODeviceCallback* replacement)
    {
        auto* old = callback.exchange (replacement);
        while (inProcess.load() != 0)
            std::this_thread::yield();
        return old;
    }

    int process (jack_nframes_t frames)
    {
        float* ins[channels] {};
        float* outs[channels] {};
        int numIns = 0, numOuts = 0;
        for (int i = 0; i < channels; ++i)
        {
            if (activeInputs[i])
                ins[numIns++] = static_cast<float*> (jack.portBuffer (inputs[i], frames));
            if (activeOutputs[i])
                outs[numOuts++] = static_cast<float*> (jack.portBuffer (outputs[i], frames));
        }
        ++inProcess;
        if (auto* current = callback.load())
            current->audioDeviceIOCallbackWithContext (ins, numIns, outs, numOuts, (int) frames, {});
        else
            for (int i = 0; i < numOuts; ++i)
                std::fill (outs[i], outs[i] + frames, 0.0f);
        --inProcess;
        return 0;
    }

    const LibJack& jack = LibJack::get();
    const juce::String inputName, outputName;
    jack_client_t* client = nullptr;
    jack_port_t* inputs[channels] {};
    jack_port_t* outputs[channels] {};
    juce::BigInteger activeInputs, activeOutputs;
    juce::String lastError;
    bool opened = false;
    std::atomic<bool> serverGone { false };
    std::atomic<int> xruns { 0 }, inProcess { 0 };
    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
};

// JACK as a device type: its device names are "system" and the clients with
// ports of that direction, found by a look at the server.
class JackDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit JackDeviceType (juce::String name)
        : juce::AudioIODeviceType (JackDevice::typeName), wantedName (std::move (name))
    {}

    // True once a scan found the server; false too where libjack is missing.
    bool serverRunning() const { return running; }
    static bool libraryMissing() { return ! LibJack::system().usable() && ! LibJack::pipeWire().usable(); }

    void scanForDevices() override
    {
        running = false;
        inputNames.clear();
        outputNames.clear();
        // The system's library first, then PipeWire's (whose every look
        // starts PipeWire's client machinery, so only where its daemon's
        // socket is): the first to find a server makes the app's clients
        // from now on.
        jack_client_t* probe = nullptr;
        for (const LibJack* lib : { &LibJack::system(), &LibJack::pipeWire() })
            if (probe == nullptr && lib->usable() && (lib == &LibJack::system() || pipeWireRuns())
                && (probe = lib->clientOpen ((wantedName + " scan").toRawUTF8(), JackNoStartServer, nullptr))
                       != nullptr)
                LibJack::use (*lib);
        if (probe == nullptr)
            return;
        const auto& jack = LibJack::get();
        running = true;
        inputNames.add (JackDevice::systemPorts);
        outputNames.add (JackDevice::systemPorts);
        if (const char** ports = jack.getPorts (probe, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0))
        {
            for (const char** port = ports; *port != nullptr; ++port)
            {
                const auto owner = juce::String::fromUTF8 (*port).upToFirstOccurrenceOf (":", false, false);
                if (owner.startsWith (wantedName))
                    continue; // the app itself, and any other instance of it
                const bool output = (jack.portFlags (jack.portByName (probe, *port)) & JackPortIsOutput) != 0;
                (output ? inputNames : outputNames).addIfNotAlreadyThere (owner);
            }
            jack.free (ports);
        }
        jack.clientClose (probe);
    }

    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? inputNames : outputNames;
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    bool hasSeparateInputsAndOutputs() const override { return true; }

    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        if (auto* jack = dynamic_cast<JackDevice*> (device))
            return (asInput ? inputNames : outputNames).indexOf (asInput ? jack->inputChoice() : jack->outputChoice());
        return -1;
    }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        return new JackDevice (inputName, outputName, wantedName);
    }

private:
    static bool pipeWireRuns()
    {
        if (std::getenv ("PIPEWIRE_REMOTE") != nullptr)
            return true;
        for (const char* folder : { "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR" })
            if (const char* dir = std::getenv (folder))
                return juce::File (juce::String::fromUTF8 (dir)).getChildFile ("pipewire-0").exists();
        return false;
    }

    const juce::String wantedName;
    juce::StringArray inputNames, outputNames;
    bool running = false;
};
