#pragma once

#include "plugin/Parameters.h"
#include "plugin/Tail.h"
#include "tools/render/Failure.h"

#include <optional>
#include <string>
#include <vector>

// The command line: usage text, options and their checks.
namespace
{
// The name render was started as (installed, varnel-loamridge-render).
juce::String& programName()
{
    static juce::String name ("render");
    return name;
}

const char* const usageHead = R"(usage: PROGRAM [options] IN.wav OUT.wav
       PROGRAM [options] -o OUTDIR IN.wav...
       PROGRAM [options] --demo DIR

Renders IN.wav (- reads it from standard input) through the plug-in at the
file's own sample rate and channel layout and writes OUT.wav with the )";

const char* const usageTail = R"(  --state FILE       start from a saved state (options above override it)
  --save-state FILE  write the plug-in's state after applying the settings; the
                     file serves the .vst3 and the .lv2 alike
  --block-size N     samples per processing block, 1 to 65536 (default 512)
  --bits 16|24|32    output sample format: 16- or 24-bit integer or 32-bit float
                     (default 32)
  --normalize DB     scale the output so that its peak is DB dBFS (-60 to 0)
  --plugin PATH      the .vst3 or .lv2 bundle to load (default: the installed
                     .vst3 in ~/.vst3, /usr/local/lib/vst3 or /usr/lib/vst3; run
                     from the build tree, the build tree's)
  --plot FILE.png    waveforms of input and output, and the output spectrum
  --editor-png FILE  a picture of the plug-in's editor with these settings
  --demo DIR         render a built-in DI guitar phrase into DIR: dry and amped WAVs,
                     their plot and the editor picture
  -f, --force        replace output files that exist (never an input, a link or a
                     device; without it an existing output is an error)
  -o, --output-dir DIR
                     render every input into DIR under its own name; a file that
                     fails does not stop the others, and the exit status is 1 if
                     any failed
  -j, --jobs N       files rendered at once with -o (default: every core)
  -q, --quiet        no summary or progress lines; warnings and errors still show
  --                 ends the options: what follows are file names
  -h, --help         this text
  --version          the version

Mono takes render through the plug-in's mono layout (the LV2 bundle's mono
plug-in) into mono files. Inputs: 16-, 24- and 32-bit integer and 32- and
64-bit float WAV, RIFF, RF64 or BW64, from a file or a pipe; a header whose
sizes are 0 or unknown is read to the end. The output keeps the input's own
chunks (Broadcast WAV, LIST INFO, cue points and labels) and names render as
its software. Only WAV is written: an output must be named .wav, .wave or .bwf.

Each file is written as NAME.render-PID-N.part beside it and renamed when it
is complete, so an existing file is replaced only by a whole one. Ctrl-C or
SIGTERM stops a run (a batch, its workers too) and removes its .part files;
a .part file left by a run killed outright is removed by the next run that
writes the same name.
)";

// One line per parameter, from the plug-in's own table.
std::string usage()
{
    std::string text = juce::String (usageHead).replace ("PROGRAM", programName()).toStdString()
                       + juce::String (tailLengthSeconds).toStdString() + " s tail added.\n\n";
    const auto line = [&text] (std::string left, const std::string& right) {
        left.resize (std::max<size_t> (left.size() + 1, 19), ' ');
        text += "  " + left + right + "\n";
    };
    const auto number = [] (float v) { return juce::String (v).toStdString(); };
    for (const auto* info : parameterTable)
    {
        if (info->isSwitch)
        {
            const bool on = info->defaultValue > 0.5f;
            line (std::string (info->option) + "-on", info->name + std::string (": on")
                                                          + (on ? " (default)" : ""));
            line (std::string (info->option) + "-off", info->name + std::string (": off")
                                                           + (on ? "" : " (default)"));
            continue;
        }
        line (std::string (info->option) + (info->readout == Readout::decibels ? " DB" : " N"),
              info->name + std::string (", ") + number (info->start) + " to " + number (info->end)
                  + unitSuffix (info->readout) + " (default " + number (info->defaultValue) + ")");
    }
    return text + usageTail;
}

struct Options
{
    juce::File input, output, demoDir, plugin, stateIn, stateOut, plot, editorPng;
    bool inputIsStandardInput = false; // "-"
    // A batch: several inputs rendered into a folder by `jobs` workers at once.
    juce::File outputDir;
    juce::Array<juce::File> inputs;
    int jobs = juce::SystemStats::getNumCpus();
    juce::StringArray perFileOptions; // what each file's run is given, paths made absolute
    bool quiet = false;
    bool worker = false; // one file of a batch (not in --help): quiet, its status and last line read by the batch
    std::vector<std::pair<const ParameterInfo*, juce::String>> knobValues; // text as given
    std::vector<std::pair<const ParameterInfo*, bool>> switches;
    int blockSize = 512;
    int bits = 32;
    std::optional<double> normalizeDb;
    bool force = false;
};

const ParameterInfo* knobWithOption (const juce::String& arg)
{
    for (const auto* info : parameterTable)
        if (! info->isSwitch && arg == info->option)
            return info;
    return nullptr;
}

const ParameterInfo* switchWithOption (const juce::String& arg, const char* suffix)
{
    for (const auto* info : parameterTable)
        if (info->isSwitch && arg == juce::String (info->option) + suffix)
            return info;
    return nullptr;
}

bool isWavName (const juce::File& f)
{
    return f.hasFileExtension (".wav;.wave;.bwf");
}

juce::File argumentFile (const juce::String& arg)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (arg);
}

Options parseArguments (const juce::StringArray& args)
{
    Options o;
    juce::StringArray positional;
    const auto value = [&] (int& i) {
        if (i + 1 >= args.size())
            throw Failure { args[i] + " needs a value" };
        return args[++i];
    };
    const auto integer = [] (const juce::String& option, const juce::String& text, int lo, int hi) {
        if (! text.containsOnly ("0123456789") || text.isEmpty() || text.getLargeIntValue() < lo
            || text.getLargeIntValue() > hi)
            throw Failure { option + " must be a whole number from " + juce::String (lo) + " to " + juce::String (hi)
                            + ", not '" + text + "'" };
        return text.getIntValue();
    };

    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const int argStart = i;
        const bool isOption = ! optionsEnded && arg != "-";
        if (! isOption)
            positional.add (arg);
        else if (arg == "--")
            optionsEnded = true;
        else if (const auto* knob = knobWithOption (arg))
            o.knobValues.emplace_back (knob, value (i));
        else if (const auto* turnOn = switchWithOption (arg, "-on"))
            o.switches.emplace_back (turnOn, true);
        else if (const auto* turnOff = switchWithOption (arg, "-off"))
            o.switches.emplace_back (turnOff, false);
        else if (arg == "--state")
        {
            o.stateIn = argumentFile (value (i));
            o.perFileOptions.addArray ({ arg, o.stateIn.getFullPathName() });
        }
        else if (arg == "--save-state")
            o.stateOut = argumentFile (value (i));
        else if (arg == "--block-size")
            o.blockSize = integer (arg, value (i), 1, 65536);
        else if (arg == "--bits")
        {
            o.bits = integer (arg, value (i), 16, 32);
            if (o.bits != 16 && o.bits != 24 && o.bits != 32)
                throw Failure { "--bits must be 16, 24 or 32" };
        }
        else if (arg == "--plugin")
        {
            o.plugin = argumentFile (value (i));
            o.perFileOptions.addArray ({ arg, o.plugin.getFullPathName() });
        }
        else if (arg == "-o" || arg == "--output-dir")
            o.outputDir = argumentFile (value (i));
        else if (arg == "-j" || arg == "--jobs")
            o.jobs = integer (arg, value (i), 1, 256);
        else if (arg == "--quiet" || arg == "-q")
            o.quiet = true;
        else if (arg == "--batch-worker")
            o.worker = o.quiet = true;
        else if (arg == "--plot")
            o.plot = argumentFile (value (i));
        else if (arg == "--editor-png")
            o.editorPng = argumentFile (value (i));
        else if (arg == "--demo")
            o.demoDir = argumentFile (value (i));
        else if (arg == "--normalize")
        {
            const auto text = value (i).trim();
            const auto db = text.getDoubleValue();
            if (text.isEmpty() || ! text.containsOnly ("0123456789+-.") || db < -60.0 || db > 0.0)
                throw Failure { "--normalize must be a peak from -60 to 0 dBFS, not '" + text + "'" };
            o.normalizeDb = db;
        }
        else if (arg == "--force" || arg == "-f")
            o.force = true;
        else if (arg.startsWith ("-") && arg.length() > 1)
            throw Failure { "unknown option " + arg + " (see " + programName() + " --help)" };
        else
            positional.add (arg);
        // Options that shape each file's sound and format pass on as given.
        if (isOption
            && (knobWithOption (arg) != nullptr || switchWithOption (arg, "-on") != nullptr
                || switchWithOption (arg, "-off") != nullptr || arg == "--block-size" || arg == "--bits"
                || arg == "--normalize" || arg == "--force" || arg == "-f"))
            for (int k = argStart; k <= i; ++k)
                o.perFileOptions.add (args[k]);
    }

    if (o.outputDir != juce::File())
    {
        if (o.demoDir != juce::File() || o.plot != juce::File() || o.editorPng != juce::File()
            || o.stateOut != juce::File())
            throw Failure { "-o renders a batch of files: --demo, --plot, --editor-png and --save-state go with one file" };
        if (positional.isEmpty())
            throw Failure { "-o needs at least one input WAV file (see " + programName() + " --help)" };
        for (const auto& path : positional)
        {
            if (path == "-")
                throw Failure { "-o renders files: standard input (-) goes with one output file" };
            o.inputs.add (argumentFile (path));
        }
        return o;
    }

    if (o.demoDir != juce::File())
    {
        if (! positional.isEmpty())
            throw Failure { "--demo takes no input or output file" };
        return o;
    }
    if (positional.size() != 2)
        throw Failure { "expected an input and an output WAV file (see " + programName() + " --help)" };
    o.inputIsStandardInput = positional[0] == "-";
    o.input = o.inputIsStandardInput ? juce::File() : argumentFile (positional[0]);
    if (positional[1] == "-")
        throw Failure { "render writes a file, not standard output: give the output a name ending in .wav" };
    o.output = argumentFile (positional[1]);
    if (! isWavName (o.output))
        throw Failure { "output '" + o.output.getFileName() + "' is not named .wav: render writes WAV files only" };
    return o;
}
} // namespace
