// render: re-amps WAV files through "Varnel Loamridge.vst3" (or the .lv2),
// loaded with the framework's hosting exactly as a DAW loads it.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "harness/PluginHelpers.h"
#include "tools/DemoPhrase.h"
#include "tools/render/WavSink.h"
#include "tools/render/WavSource.h"
#include "tools/render/Batch.h"
#include "tools/render/Console.h"
#include "tools/render/EditorPicture.h"
#include "tools/render/Hosting.h"
#include "tools/render/Options.h"
#include "tools/render/OutputFiles.h"
#include "tools/render/Plot.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <unistd.h>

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

// The input and the tail after it through the plug-in, block by block: each
// rendered block goes to `emit`. Returns the frames rendered.
template <typename Emit>
juce::int64 renderBlocks (juce::AudioPluginInstance& p, WavSource& source, juce::int64 tail, int block, bool quiet,
                          Watch& input, Emit&& emit)
{
    Progress progress ("rendering", source.frames() < 0 ? 0 : source.frames() + tail, source.rate(), ! quiet);
    juce::AudioBuffer<float> buffer (source.channels(), block);
    juce::MidiBuffer midi;
    juce::int64 pos = 0, tailLeft = tail;
    while (tailLeft > 0)
    {
        buffer.setSize (source.channels(), block, false, false, true);
        const int fromInput = source.ended() ? 0 : source.read (buffer, block); // silence after the end
        if (fromInput == 0)
            buffer.clear();
        input.add (buffer, fromInput);
        const int n = source.ended() ? (int) std::min<juce::int64> (block, fromInput + tailLeft) : block;
        if (source.ended())
            tailLeft -= n - fromInput;
        buffer.setSize (source.channels(), n, true, false, true);
        p.processBlock (buffer, midi);
        emit (buffer, n);
        pos += n;
        progress.update (pos);
    }
    p.releaseResources();
    return pos;
}

// What the plug-in actually ran with, whatever the options and state asked,
// read out as the panel does whichever format ran.
juce::String settingsUsed (juce::AudioPluginInstance& p)
{
    juce::StringArray used;
    for (const auto* info : parameterTable)
        used.add (juce::String (info->name) + ": "
                  + readoutText (*info, plainValue (*parameterNamed (p, info->name), *info)));
    return used.joinIntoString (", ");
}

struct Rendered
{
    juce::int64 inputFrames = 0, totalFrames = 0;
    juce::int64 clipped = 0;
    bool normalized = false; // --normalize scaled it: it was asked to and the output was not silent
};

// The input through the plug-in into the output; with --normalize, first
// into a float file beside it, as the peak is known only at the end.
Rendered renderFile (juce::AudioPluginInstance& plugin, WavSource& source, juce::int64 tail, const Options& o,
                     Watch& input, Watch& output)
{
    const int channels = source.channels();
    const double rate = source.rate();
    Rendered r;
    // Every final sample passes here on its way to the file.
    const auto toOutput = [&] (WavSink& sink, juce::AudioBuffer<float>& buffer, int n) {
        if (o.bits < 32) // an integer file holds nothing beyond full scale
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    r.clipped += std::abs (buffer.getSample (ch, i)) > 1.0f ? 1 : 0;
        output.add (buffer, n);
        sink.write (buffer, n);
    };

    const auto expectedFrames = source.frames() < 0 ? -1 : source.frames() + tail;
    if (! o.normalizeDb.has_value())
    {
        WavSink sink (o.output, rate, channels, o.bits, source.chunksBefore(), expectedFrames);
        r.totalFrames = renderBlocks (plugin, source, tail, o.blockSize, o.quiet, input,
                                      [&] (juce::AudioBuffer<float>& buffer, int n) { toOutput (sink, buffer, n); });
        r.inputFrames = source.framesRead();
        sink.finish (source.chunksAfter());
        return r;
    }

    WavSink rendered (o.output, rate, channels, 32, {}, expectedFrames);
    float peak = 0.0f;
    r.totalFrames = renderBlocks (plugin, source, tail, o.blockSize, o.quiet, input,
                                  [&] (juce::AudioBuffer<float>& buffer, int n) {
                                      peak = std::max (peak, buffer.getMagnitude (0, n));
                                      rendered.write (buffer, n);
                                  });
    r.inputFrames = source.framesRead();
    rendered.close();
    // Silence has no peak to scale to: it is written as it was rendered.
    r.normalized = peak > 0.0f && std::isfinite (peak);
    const auto gain = (float) (std::pow (10.0, *o.normalizeDb / 20.0) / peak);
    WavSource again (rendered.file());
    WavSink sink (o.output, rate, channels, o.bits, source.chunksBefore(), r.totalFrames);
    Progress progress ("normalizing", r.totalFrames, rate, ! o.quiet);
    juce::AudioBuffer<float> buffer (channels, o.blockSize);
    for (juce::int64 pos = 0; pos < r.totalFrames; pos += o.blockSize)
    {
        const int n = (int) std::min<juce::int64> (o.blockSize, r.totalFrames - pos);
        again.read (buffer, n);
        if (r.normalized)
            buffer.applyGain (0, n, gain);
        toOutput (sink, buffer, n);
        progress.update (pos + n);
    }
    sink.finish (source.chunksAfter());
    return r;
}

// The demo's files in its folder, the dry phrase written first.
void setUpDemo (Options& o)
{
    if (! o.demoDir.isDirectory() && ! o.demoDir.createDirectory())
        throw Failure { "cannot create demo folder '" + o.demoDir.getFullPathName() + "'" };
    o.input = o.demoDir.getChildFile ("demo-dry.wav");
    o.output = o.demoDir.getChildFile ("demo-amped.wav");
    o.plot = o.demoDir.getChildFile ("demo-plot.png");
    o.editorPng = o.demoDir.getChildFile ("demo-editor.png");
}

// Every file the run writes may be written, before anything is.
void checkRunOutputs (const Options& o, bool demo)
{
    std::vector<Named> outputs, inputs;
    if (demo)
        outputs.push_back ({ o.input, "the demo's dry file" });
    else if (! o.inputIsStandardInput)
        inputs.push_back ({ o.input, "the input" });
    if (o.stateIn != juce::File())
        inputs.push_back ({ o.stateIn, "the --state file" });
    for (const auto& [file, what] :
         { Named { o.output, "the output" }, Named { o.plot, "the --plot file" },
           Named { o.editorPng, "the --editor-png file" }, Named { o.stateOut, "the --save-state file" } })
        if (file != juce::File())
            outputs.push_back ({ file, what });
    checkOutputs (outputs, inputs, o.force);
}

// What a run wrote, and what it was asked to add beside the output.
void writeExtras (juce::AudioPluginInstance& plugin, const Options& o, const Watch& input, const Watch& output,
                  const Rendered& rendered, double rate, const juce::String& summary)
{
    if (o.stateOut != juce::File())
    {
        const auto blob = stateBlob (plugin);
        writeFileAtomically (o.stateOut, blob.getData(), blob.getSize());
    }
    if (o.plot != juce::File())
        writePng (o.plot, plotImage (input, output, rate, rendered.totalFrames, summary));
    if (o.editorPng != juce::File())
        writePng (o.editorPng, editorpicture::editorImage (plugin));
}

void printSummary (const Options& o, const juce::String& inputName, const Watch& input, const Watch& output,
                   const Rendered& rendered, double rate, double seconds, const juce::String& settings)
{
    const double audioSeconds = (double) rendered.inputFrames / rate;
    const auto replaced = input.nonFiniteSamples();
    std::cout << inputName << ": peak " << dbText (input.peakDb()) << " dBFS, rms " << dbText (input.rmsDb()) << " dBFS"
              << (replaced > 0 ? " (" + juce::String (replaced) + " NaN or infinite samples taken as silence)"
                               : juce::String())
              << " -> " << o.output.getFileName() << ": peak " << dbText (output.peakDb()) << " dBFS, rms "
              << dbText (output.rmsDb()) << " dBFS; " << juce::String (audioSeconds, 2) << " s "
              << (rendered.normalized ? "rendered and normalized" : "rendered") << " in " << juce::String (seconds, 2)
              << " s (" << juce::String (audioSeconds / std::max (seconds, 1e-9), 1) << "x real time)\n";
    std::cout << "settings: " << settings << "\n";
    if (o.demoDir != juce::File())
        for (const auto& f : { o.input, o.output, o.plot, o.editorPng })
            std::cout << f.getFullPathName() << "\n";
}

// One input into one output (the demo's phrase included): checked, loaded,
// rendered, its extras written and summed up.
int renderOne (Options& o)
{
    const bool demo = o.demoDir != juce::File();
    if (demo)
        setUpDemo (o);
    checkRunOutputs (o, demo);

    const auto started = std::chrono::steady_clock::now();
    if (demo)
        writeWav (o.input, demoPhrase (48000.0), 48000.0, 24);
    WavSource source (o.input, o.inputIsStandardInput);
    const double rate = source.rate();
    const int channels = source.channels();
    std::optional<juce::MemoryBlock> state;
    if (o.stateIn != juce::File())
        state = readStateFile (o.stateIn);

    auto plugin = loadPlugin (findPlugin (o), rate, o.blockSize, channels);
    const auto tail = prepare (*plugin, channels, rate, o.blockSize);
    applySettings (*plugin, o, state);
    throwIfStopped();

    // A pipe's length is known only at its end: the plot's columns are then
    // spread over the first hour.
    const bool plotting = o.plot != juce::File();
    const auto expected = source.frames() >= 0 ? source.frames() + tail : (juce::int64) (3600 * rate);
    Watch input (expected, plotting), output (expected, plotting);
    const auto rendered = renderFile (*plugin, source, tail, o, input, output);
    // Status 0 all the same: the file is read and rendered (the plug-in takes
    // what is not a number as silence), and a failed run would write nothing.
    const auto inputSaid = o.inputIsStandardInput ? juce::String ("standard input")
                                                  : "input '" + o.input.getFileName() + "'";
    if (! input.heldAFiniteSample())
        warn (inputSaid + " holds no finite sample, only NaN or infinite ones: rendered as silence");
    else if (input.nonFiniteSamples() > 0)
        warn (inputSaid + " holds " + juce::String (input.nonFiniteSamples()) + " NaN or infinite samples (of "
              + juce::String (input.samplesSeen()) + "): rendered as silence where they are");
    if (o.normalizeDb.has_value() && ! rendered.normalized)
        warn ("the output is silent: --normalize had nothing to scale");
    if (rendered.clipped > 0)
        warn (juce::String (rendered.clipped) + " samples clip in the " + juce::String (o.bits) + "-bit output (peak "
              + dbText (output.peakDb()) + " dBFS); --normalize -1 or --bits 32 keeps them");

    const auto settings = settingsUsed (*plugin);
    const auto inputName = o.inputIsStandardInput ? juce::String ("standard input") : o.input.getFileName();
    writeExtras (*plugin, o, input, output, rendered, rate,
                 inputName + " -> " + o.output.getFileName() + "   " + settings);

    if (! o.quiet)
        printSummary (o, inputName, input, output, rendered, rate,
                      std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count(), settings);
    return 0;
}

int run (const juce::StringArray& args)
{
    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usage();
        return 0;
    }
    if (args.contains ("--version"))
    {
        std::cout << programName() << " (" << VARNEL_PRODUCT_NAME << ") " << VARNEL_VERSION << "\n";
        return 0;
    }
    auto o = parseArguments (args);
    return o.outputDir != juce::File() ? runBatch (o) : renderOne (o);
}

bool wantsEditorPicture (const juce::StringArray& args)
{
    return args.contains ("--editor-png") || args.contains ("--demo");
}
} // namespace

int main (int argc, char** argv)
{
    // (The name only: the framework takes a bare or relative path for a mistake.)
    programName() = juce::String::fromUTF8 (argv[0]).fromLastOccurrenceOf ("/", false, false);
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
        std::vector<char*> xargs { const_cast<char*> ("xvfb-run"), const_cast<char*> ("-a"), const_cast<char*> ("-s"),
                                   const_cast<char*> ("-screen 0 1024x768x24") };
        const auto self = ownExecutable().getFullPathName();
        xargs.push_back (const_cast<char*> (self.toRawUTF8()));
        for (int i = 1; i < argc; ++i)
            xargs.push_back (argv[i]);
        xargs.push_back (nullptr);
        execvp ("xvfb-run", xargs.data());
        std::cerr << "render: --editor-png needs a display or xvfb-run (package xvfb)\n";
        return 1;
    }

    std::optional<editorpicture::BareDisplay> bareDisplay;
    if (wantsEditorPicture (args))
        bareDisplay.emplace();
    juce::ScopedJuceInitialiser_GUI juce;
    installStopHandlers();
    reportingToBatch() = args.contains ("--batch-worker");
    try
    {
        return run (args);
    }
    catch (const Failure& f)
    {
        say (Report::failed, f.message);
        return f.status;
    }
    catch (const std::exception& e)
    {
        say (Report::failed, e.what());
        return 1;
    }
}
