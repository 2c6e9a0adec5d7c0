// A small VST3 host on the SDK's hosting code that arranges the plug-in's
// buses and plays audio through it as Ardour does: it reads each bus's
// channel count once, when it creates the component, activates or
// deactivates the buses, sets the arrangement it wants (and goes on whatever
// the plug-in answers), then processes with the channel counts it read at
// the start, or with those given.
//
//   vst3_bus_host BUNDLE IN.raw OUT.raw RATE BLOCK ARRANGEMENT
//                 [--channels IN OUT] [--inactive input|output]
//
// ARRANGEMENT is the pair asked for, "mono/mono", "stereo/stereo" or
// "mono/stereo". IN.raw holds the host's input channels, planar float32;
// OUT.raw gets its output channels the same way (each filled with 9 before
// every block, so what the plug-in leaves alone shows). Printed: "asked R"
// (setBusArrangements's result, 0 for ok) and "arranged IN OUT" (the
// channels of the arrangement the plug-in then reports).
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using namespace Steinberg;

[[noreturn]] void fail (const std::string& message)
{
    std::cerr << "vst3_bus_host: " << message << "\n";
    std::exit (1);
}

Vst::SpeakerArrangement arrangementNamed (const std::string& name)
{
    if (name == "mono")
        return Vst::SpeakerArr::kMono;
    if (name == "stereo")
        return Vst::SpeakerArr::kStereo;
    fail ("no arrangement " + name);
}

std::vector<std::vector<float>> readPlanar (const std::string& path, int channels)
{
    std::ifstream in (path, std::ios::binary);
    const std::vector<char> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    if (channels <= 0 || bytes.size() % (sizeof (float) * (size_t) channels) != 0)
        fail ("cannot read " + path + " as " + std::to_string (channels) + " channels");
    const size_t frames = bytes.size() / sizeof (float) / (size_t) channels;
    std::vector<std::vector<float>> result ((size_t) channels, std::vector<float> (frames));
    for (size_t ch = 0; ch < result.size(); ++ch)
        std::memcpy (result[ch].data(), bytes.data() + ch * frames * sizeof (float), frames * sizeof (float));
    return result;
}

void writePlanar (const std::string& path, const std::vector<std::vector<float>>& channels)
{
    std::ofstream out (path, std::ios::binary);
    for (const auto& ch : channels)
        out.write ((const char*) ch.data(), (std::streamsize) (ch.size() * sizeof (float)));
    if (! out)
        fail ("cannot write " + path);
}

int channelsOfBus (Vst::IComponent& component, Vst::BusDirection direction)
{
    Vst::BusInfo info {};
    if (component.getBusInfo (Vst::kAudio, direction, 0, info) != kResultOk)
        fail ("no main bus");
    return info.channelCount;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 7)
        fail ("usage: vst3_bus_host BUNDLE IN.raw OUT.raw RATE BLOCK ARRANGEMENT [--channels IN OUT] "
              "[--inactive input|output]");
    const double rate = std::atof (argv[4]);
    const int block = std::atoi (argv[5]);
    const std::string arrangement = argv[6];
    const auto slash = arrangement.find ('/');
    if (slash == std::string::npos || block <= 0 || rate <= 0.0)
        fail ("bad arguments");
    Vst::SpeakerArrangement asked[2] = { arrangementNamed (arrangement.substr (0, slash)),
                                         arrangementNamed (arrangement.substr (slash + 1)) };

    std::string error;
    auto module = VST3::Hosting::Module::create (argv[1], error);
    if (! module)
        fail ("cannot load " + std::string (argv[1]) + ": " + error);
    Vst::HostApplication host;
    const auto classes = module->getFactory().classInfos();
    if (classes.empty())
        fail ("the factory lists no class");
    auto component = module->getFactory().createInstance<Vst::IComponent> (classes[0].ID());
    if (! component || component->initialize (&host) != kResultOk)
        fail ("the component did not start");
    FUnknownPtr<Vst::IAudioProcessor> processor (component);
    if (! processor)
        fail ("the component has no audio processor");

    // Counted once, at creation, as Ardour counts them.
    int channels[2] = { channelsOfBus (*component, Vst::kInput), channelsOfBus (*component, Vst::kOutput) };
    bool active[2] = { true, true };
    for (int i = 7; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--channels" && i + 2 < argc)
        {
            channels[0] = std::atoi (argv[++i]);
            channels[1] = std::atoi (argv[++i]);
        }
        else if (option == "--inactive" && i + 1 < argc)
            active[std::string (argv[++i]) == "input" ? 0 : 1] = false;
        else
            fail ("unknown option " + option);
    }

    component->activateBus (Vst::kAudio, Vst::kInput, 0, active[0]);
    component->activateBus (Vst::kAudio, Vst::kOutput, 0, active[1]);
    std::cout << "asked " << processor->setBusArrangements (&asked[0], 1, &asked[1], 1) << "\n";
    Vst::SpeakerArrangement arranged[2] {};
    processor->getBusArrangement (Vst::kInput, 0, arranged[0]);
    processor->getBusArrangement (Vst::kOutput, 0, arranged[1]);
    std::cout << "arranged " << Vst::SpeakerArr::getChannelCount (arranged[0]) << " "
              << Vst::SpeakerArr::getChannelCount (arranged[1]) << std::endl;

    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, block, rate };
    if (processor->setupProcessing (setup) != kResultOk || component->setActive (true) != kResultOk)
        fail ("the plug-in did not start processing");
    processor->setProcessing (true);

    const auto input = readPlanar (argv[2], channels[0]);
    const size_t frames = input[0].size();
    std::vector<std::vector<float>> output ((size_t) channels[1], std::vector<float> (frames));
    std::vector<std::vector<float>> in ((size_t) channels[0], std::vector<float> ((size_t) block));
    std::vector<std::vector<float>> out ((size_t) channels[1], std::vector<float> ((size_t) block));
    std::vector<float*> inPointers, outPointers;
    for (auto& ch : in)
        inPointers.push_back (ch.data());
    for (auto& ch : out)
        outPointers.push_back (ch.data());

    for (size_t start = 0; start < frames; start += (size_t) block)
    {
        const auto n = std::min ((size_t) block, frames - start);
        for (size_t ch = 0; ch < in.size(); ++ch)
            std::memcpy (in[ch].data(), input[ch].data() + start, n * sizeof (float));
        for (auto& ch : out)
            std::fill (ch.begin(), ch.end(), 9.0f);
        Vst::AudioBusBuffers inBus {}, outBus {};
        inBus.numChannels = channels[0];
        inBus.channelBuffers32 = inPointers.data();
        outBus.numChannels = channels[1];
        outBus.channelBuffers32 = outPointers.data();
        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = (int32) n;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        if (processor->process (data) != kResultOk)
            fail ("process failed");
        for (size_t ch = 0; ch < out.size(); ++ch)
            std::memcpy (output[ch].data() + start, out[ch].data(), n * sizeof (float));
    }
    processor->setProcessing (false);
    component->setActive (false);
    component->terminate();
    writePlanar (argv[3], output);
    return 0;
}
