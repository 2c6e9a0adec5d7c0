// render: re-amps WAV files through "Varnel Loamridge.vst3" (or the .lv2),
// loaded with the framework's hosting exactly as a DAW loads it.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "tools/DemoPhrase.h"
#include "tools/render/AudioFiles.h"
#include "tools/render/Batch.h"
#include "tools/render/Hosting.h"
#include "tools/render/Options.h"
#include "tools/render/OutputFiles.h"
#include "tools/render/Plot.h"

#include <chrono>
#include <iostream>
#include <unistd.h>

#include "tools/render/EditorPicture.h" // last: Xlib macros

namespace
{
// Sets the plug-in up for the input's layout and rate; returns the tail it
// rings on for, in frames.
juce::int64 prepare (juce::AudioPluginInstance& p, int channels, double rate, int block)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    if (! pluginhelpers::setLayout (p, set))
        throw Failure { "the plug-in refused a " + set.getDescription() + " layout" };
    p.setRateAndBufferSizeDetails (rate, block);
    p.prepareToPlay (rate, block);
    // An LV2 plug-in has no way to report its tail; the hosted one reads 0.
    return (juce::int64) std::ceil (std::max (p.getTailLengthSeconds(), tailLengthSeconds) * rate);
}

// A progress bar on a terminal, once a run takes long enough to want one,
// unless asked to be quiet.
class Progress
{
public:
    Progress (juce::int64 totalFrames, bool wanted)
        : total (std::max<juce::int64> (1, totalFrames)), terminal (wanted && isatty (STDERR_FILENO) != 0)
    {
    }

    ~Progress()
    {
        if (shown >= 0)
            std::cerr << "\r" << std::string (40, ' ') << "\r";
    }

    void update (juce::int64 done)
    {
        const int percent = (int) (done * 100 / total);
        if (! terminal || percent == shown || std::chrono::steady_clock::now() - start < std::chrono::milliseconds (300))
            return;
        shown = percent;
        std::cerr << "\r[" << std::string ((size_t) percent / 4, '#') << std::string (25 - (size_t) percent / 4, ' ')
                  << "] " << percent << "%" << std::flush;
    }

private:
    juce::int64 total;
    bool terminal;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int shown = -1;
};

// The input and the tail after it through the plug-in, block by block: each
// rendered block goes to `emit`. Returns the seconds it took.
template <typename Emit>
double renderBlocks (juce::AudioPluginInstance& p, WavSource& source, juce::int64 total, int block, bool quiet,
                     Watch& input, Emit&& emit)
{
    const auto start = std::chrono::steady_clock::now();
    Progress progress (total, ! quiet);
    juce::AudioBuffer<float> buffer (source.channels(), block);
    juce::MidiBuffer midi;
    for (juce::int64 pos = 0; pos < total; pos += block)
    {
        const int n = (int) std::min<juce::int64> (block, total - pos);
        buffer.setSize (source.channels(), n, false, false, true);
        source.read (buffer, n);
        if (pos < source.frames())
            input.add (buffer, (int) std::min<juce::int64> (n, source.frames() - pos));
        p.processBlock (buffer, midi);
        emit (buffer, n);
        progress.update (pos + n);
    }
    p.releaseResources();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

// What the plug-in actually ran with, whatever the options and state asked.
juce::String settingsUsed (juce::AudioPluginInstance& p)
{
    juce::StringArray used;
    for (auto* param : p.getParameters())
    {
        const auto name = param->getName (100);
        if (name == "Bypass")
            continue;
        const auto* info = parameterWithName (name.toStdString());
        used.add (name + ": " + param->getCurrentValueAsText() + (info != nullptr ? unitSuffix (info->readout) : ""));
    }
    return used.joinIntoString (", ");
}

int run (const juce::StringArray& args)
{
    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usage();
        return 0;
    }

    auto o = parseArguments (args);
    if (o.outputDir != juce::File())
        return runBatch (o);
    const bool demo = o.demoDir != juce::File();
    if (demo)
    {
        if (! o.demoDir.isDirectory() && ! o.demoDir.createDirectory())
            throw Failure { "cannot create demo folder '" + o.demoDir.getFullPathName() + "'" };
        o.input = o.demoDir.getChildFile ("demo-dry.wav");
        o.output = o.demoDir.getChildFile ("demo-amped.wav");
        o.plot = o.demoDir.getChildFile ("demo-plot.png");
        o.editorPng = o.demoDir.getChildFile ("demo-editor.png");
    }
    std::vector<Named> outputs, inputs;
    if (demo)
        outputs.push_back ({ o.input, "the demo's dry file" });
    else
        inputs.push_back ({ o.input, "the input" });
    if (o.stateIn != juce::File())
        inputs.push_back ({ o.stateIn, "the --state file" });
    for (const auto& [file, what] : { Named { o.output, "the output" }, Named { o.plot, "the --plot file" },
                                      Named { o.editorPng, "the --editor-png file" },
                                      Named { o.stateOut, "the --save-state file" } })
        if (file != juce::File())
            outputs.push_back ({ file, what });
    checkOutputs (outputs, inputs, o.force);

    if (demo)
        writeWav (o.input, demoPhrase (48000.0), 48000.0, 24);
    WavSource source (o.input);
    const double rate = source.rate();
    const int channels = source.channels();

    auto plugin = loadPlugin (findPlugin (o), rate, o.blockSize, channels);
    const auto total = source.frames() + prepare (*plugin, channels, rate, o.blockSize);
    applySettings (*plugin, o);

    const bool plotting = o.plot != juce::File();
    Watch input (total, plotting), output (total, plotting);
    juce::int64 clipped = 0;
    // Every final sample passes here on its way to the file.
    const auto toOutput = [&] (WavSink& sink, juce::AudioBuffer<float>& buffer, int n) {
        if (o.bits < 32) // an integer file holds nothing beyond full scale
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    clipped += std::abs (buffer.getSample (ch, i)) > 1.0f ? 1 : 0;
        output.add (buffer, n);
        sink.write (buffer, n);
    };

    double seconds = 0.0;
    if (! o.normalizeDb.has_value())
    {
        WavSink sink (o.output, rate, channels, o.bits, source.metadata());
        seconds = renderBlocks (*plugin, source, total, o.blockSize, o.quiet, input,
                                [&] (juce::AudioBuffer<float>& buffer, int n) { toOutput (sink, buffer, n); });
        sink.finish();
    }
    else
    {
        // The peak is known only at the end: render into a float file beside
        // the output, then scale that into the output.
        WavSink rendered (o.output, rate, channels, 32, {});
        float peak = 0.0f;
        seconds = renderBlocks (*plugin, source, total, o.blockSize, o.quiet, input, [&] (juce::AudioBuffer<float>& buffer, int n) {
            peak = std::max (peak, buffer.getMagnitude (0, n));
            rendered.write (buffer, n);
        });
        rendered.close();
        const auto gain = (float) (std::pow (10.0, *o.normalizeDb / 20.0) / peak);
        WavSource again (rendered.file());
        WavSink sink (o.output, rate, channels, o.bits, source.metadata());
        juce::AudioBuffer<float> buffer (channels, o.blockSize);
        for (juce::int64 pos = 0; pos < total; pos += o.blockSize)
        {
            const int n = (int) std::min<juce::int64> (o.blockSize, total - pos);
            again.read (buffer, n);
            if (peak > 0.0f)
                buffer.applyGain (0, n, gain);
            toOutput (sink, buffer, n);
        }
        sink.finish();
    }
    if (clipped > 0)
        std::cerr << "render: warning: " << clipped << " samples clip in the " << o.bits << "-bit output (peak "
                  << dbText (output.peakDb()) << " dBFS); --normalize -1 or --bits 32 keeps them\n";

    if (o.stateOut != juce::File())
    {
        const auto blob = stateBlob (*plugin);
        juce::TemporaryFile temp (o.stateOut);
        if (! temp.getFile().replaceWithData (blob.getData(), blob.getSize()) || ! temp.overwriteTargetFileWithTemporary())
            throw Failure { "cannot write state file '" + o.stateOut.getFullPathName() + "'" };
    }
    const auto settings = settingsUsed (*plugin);
    if (o.plot != juce::File())
        writePng (o.plot, plotImage (input, output, rate, total, o.input.getFileName() + " -> " + o.output.getFileName()
                                                                   + "   " + settings));
    if (o.editorPng != juce::File())
        writePng (o.editorPng, editorImage (*plugin));

    if (o.worker)
        std::cout << workerDone << std::endl;
    if (o.quiet)
        return 0;
    const double audioSeconds = (double) source.frames() / rate;
    std::cout << o.input.getFileName() << ": peak " << dbText (input.peakDb()) << " dBFS, rms " << dbText (input.rmsDb())
              << " dBFS -> " << o.output.getFileName() << ": peak " << dbText (output.peakDb()) << " dBFS, rms "
              << dbText (output.rmsDb()) << " dBFS; " << juce::String (audioSeconds, 2) << " s rendered in "
              << juce::String (seconds, 2) << " s (" << juce::String (audioSeconds / std::max (seconds, 1e-9), 1)
              << "x real time)\n";
    std::cout << "settings: " << settings << "\n";
    if (demo)
        for (const auto& f : { o.input, o.output, o.plot, o.editorPng })
            std::cout << f.getFullPathName() << "\n";
    return 0;
}

bool wantsEditorPicture (const juce::StringArray& args)
{
    return args.contains ("--editor-png") || args.contains ("--demo");
}
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // The editor needs a display: without one, run again under a virtual X server.
    if (wantsEditorPicture (args) && juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
    {
        if (juce::SystemStats::getEnvironmentVariable ("VARNEL_RENDER_UNDER_XVFB", {}).isNotEmpty())
        {
            std::cerr << "render: no X display could be started for the editor picture\n";
            return 1;
        }
        setenv ("VARNEL_RENDER_UNDER_XVFB", "1", 1);
        std::vector<char*> xargs { const_cast<char*> ("xvfb-run"), const_cast<char*> ("-a"),
                                   const_cast<char*> ("-s"), const_cast<char*> ("-screen 0 1024x768x24") };
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        xargs.push_back (const_cast<char*> (self.toRawUTF8()));
        for (int i = 1; i < argc; ++i)
            xargs.push_back (argv[i]);
        xargs.push_back (nullptr);
        execvp ("xvfb-run", xargs.data());
        std::cerr << "render: --editor-png needs a display or xvfb-run (package xvfb)\n";
        return 1;
    }

    [[maybe_unused]] Display* keepAtoms = wantsEditorPicture (args) ? prepareBareXServer() : nullptr;
    juce::ScopedJuceInitialiser_GUI juce;
    try
    {
        return run (args);
    }
    catch (const Failure& f)
    {
        std::cerr << "render: " << f.message << "\n";
        return 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "render: " << e.what() << "\n";
        return 1;
    }
}
