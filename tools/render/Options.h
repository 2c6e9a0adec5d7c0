/*
 * Turns the command line into one Options value and builds the help text, both from the same two
 * tables: the plug-in's parameterTable and toolOptions. parseArguments walks the arguments once,
 * looks each option up as a knob, a switch and then a tool option, and stores its effect together
 * with the words a batch must hand on. File names are only collected on the way, and takeFiles
 * gives them their meaning at the end, because -o or --demo may come after them. Wrong input
 * leaves as a thrown Failure. Knob texts stay unparsed here, since their values are checked once
 * the plug-in is loaded.
 */
#pragma once

#include "core/Parameters.h"
#include "core/Tail.h"
#include "tools/render/Failure.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// The command line: usage text, options and their checks.
namespace
{
// The name render was started as (installed, varnel-loamridge-render).
juce::String& programName()
{
    // Returned by reference so that a caller can assign the real name, which the help and the
    // error messages then show. The unnamed namespace gives each source file that includes this
    // header its own copy, so a name set in one is not seen in another.
    static juce::String name ("render");
    return name;
}

// "Usage:" and "or:" as manual-page tools read them: one synopsis line each.
const char* const usageHead = R"(Usage: PROGRAM [options] IN.wav OUT.wav
  or:  PROGRAM [options] -o OUTDIR IN.wav...
  or:  PROGRAM [options] --demo DIR

Renders IN.wav (- reads it from standard input) through the plug-in at the
file's own sample rate and channel layout and writes OUT.wav with the )";

// Opens with a line break, which sets a blank line between the last option and this text.
const char* const usageTail = R"(
Mono takes render through the plug-in's mono layout (the LV2 bundle's mono
plug-in) into mono files. Inputs: 16-, 24- and 32-bit integer and 32- and
64-bit float WAV, RIFF, RF64 or BW64, from a file or a pipe; a header whose
sizes are 0 or unknown is read to the end. The output keeps the input's own
chunks (Broadcast WAV, LIST INFO, cue points and labels) and names render as
its software. Only WAV is written: an output must be named .wav, .wave or .bwf.

Each file is written as NAME.render-PID-N.part beside it and renamed when it
is complete, so an existing file is replaced only by a whole one. Ctrl-C,
SIGTERM or SIGHUP stops a run (a batch, its workers too) and removes its .part
files;
a .part file left by a run killed outright is removed by the next run that
writes the same name.
)";

// Filled by parseArguments. An empty juce::File means that the option or name was not given, and
// the checks compare against that.
struct Options
{
    juce::File input, output, demoDir, plugin, stateIn, stateOut, plot, editorPng;
    bool inputIsStandardInput = false; // "-"
    // A batch: several inputs rendered into a folder by `jobs` workers at once.
    juce::File outputDir;
    // Filled only when outputDir is set; `input` and `output` then stay empty.
    juce::Array<juce::File> inputs;
    int jobs = juce::SystemStats::getNumCpus();
    juce::StringArray perFileOptions; // what each file's run is given, paths made absolute
    bool quiet = false;
    bool worker = false; // one file of a batch (not in --help): quiet, its status and last line read by the batch
    // Kept in the order typed. They are applied after a state file, so they override what it
    // holds.
    std::vector<std::pair<const ParameterInfo*, juce::String>> knobValues; // text as given
    std::vector<std::pair<const ParameterInfo*, bool>> switches;
    int blockSize = 512;
    int bits = 32;
    // Empty until --normalize is given, which keeps a peak of 0 dBFS distinct from no request.
    std::optional<double> normalizeDb;
    bool force = false;
};

// The comparison ignores case, so TAKE.WAV passes too.
bool isWavName (const juce::File& f)
{
    return f.hasFileExtension (".wav;.wave;.bwf");
}

// A relative name is taken from the current folder; an absolute path stays as it is.
juce::File argumentFile (const juce::String& arg)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (arg);
}

// Digits only, so "-5", "+5" and "1.5" are refused; the empty text needs its own test because
// containsOnly accepts it. The range is checked on the 64-bit value before the 32-bit one is
// returned: 4294967297 is refused for being too large instead of wrapping to 1.
int wholeNumber (const juce::String& option, const juce::String& text, int lo, int hi)
{
    if (! text.containsOnly ("0123456789") || text.isEmpty() || text.getLargeIntValue() < lo
        || text.getLargeIntValue() > hi)
        throw Failure { option + " must be a whole number from " + juce::String (lo) + " to " + juce::String (hi)
                        + ", not '" + text + "'" };
    return text.getIntValue();
}

// How an option reaches each file's run in a batch.
enum class PassOn
{
    // For options that the batch acts on itself or that do not go with a batch.
    no,
    asGiven,
    // Given as presets/a in /work, it reaches the file's run as /work/presets/a.
    withAbsolutePath, // a file named relative to where the batch started
};

// The options besides the parameters', in the order the help lists them:
// help, parsing and what a batch passes on all read them here.
struct ToolOption
{
    // Also the key under which a repeated option is noticed, so -f followed by --force counts as
    // the same option twice.
    const char* names;    // as the help lists them: "-f, --force"
    const char* argument; // what follows it, or nullptr for a flag
    const char* help;     // nullptr keeps it out of the help
    PassOn passOn;
    // A plain function pointer, so the table's lambdas cannot capture anything. A flag gets an
    // empty argument, and a bad value throws Failure. It is null for "--" alone, which
    // parseArguments handles before it looks in the table.
    void (*apply) (Options&, const juce::String& name, const juce::String& argument); // name as typed
};

// A new row is enough for an option to be listed, parsed and passed on. The order matters to the
// help only, as long as no spelling appears in two rows. The rows for --help and --version set
// nothing in Options.
const ToolOption toolOptions[] = {
    { "--state", "FILE", "start from a saved state (options above override it)", PassOn::withAbsolutePath,
      [] (Options& o, const juce::String&, const juce::String& a) { o.stateIn = argumentFile (a); } },
    { "--save-state", "FILE",
      "write the plug-in's state after applying the settings; the\nfile serves the .vst3 and the .lv2 alike",
      PassOn::no, [] (Options& o, const juce::String&, const juce::String& a) { o.stateOut = argumentFile (a); } },
    { "--block-size", "N", "samples per processing block, 1 to 65536 (default 512)", PassOn::asGiven,
      [] (Options& o, const juce::String& name, const juce::String& a) {
          o.blockSize = wholeNumber (name, a, 1, 65536);
      } },
    { "--bits", "16|24|32", "output sample format: 16- or 24-bit integer or 32-bit float\n(default 32)",
      PassOn::asGiven,
      [] (Options& o, const juce::String& name, const juce::String& a) {
          // The range gives the first refusal and the list below the second: 8 fails here, while
          // 20 gets through and fails there.
          o.bits = wholeNumber (name, a, 16, 32);
          if (o.bits != 16 && o.bits != 24 && o.bits != 32)
              throw Failure { "--bits must be 16, 24 or 32" };
      } },
    { "--normalize", "DB", "scale the output so that its peak is DB dBFS (-60 to 0)", PassOn::asGiven,
      [] (Options& o, const juce::String&, const juce::String& a) {
          // getDoubleValue reads a leading number and ignores the rest, so without the character
          // test "-3dB" would pass as -3. Empty text would read as 0, which is in range, hence its
          // own test.
          const auto text = a.trim();
          const auto db = text.getDoubleValue();
          if (text.isEmpty() || ! text.containsOnly ("0123456789+-.") || db < -60.0 || db > 0.0)
              throw Failure { "--normalize must be a peak from -60 to 0 dBFS, not '" + text + "'" };
          o.normalizeDb = db;
      } },
    { "--plugin", "PATH",
      "the .vst3 or .lv2 bundle to load (default: the installed\n.vst3 in ~/.vst3, /usr/local/lib/vst3 or "
      "/usr/lib/vst3; run\nfrom the build tree, the build tree's)",
      PassOn::withAbsolutePath,
      [] (Options& o, const juce::String&, const juce::String& a) { o.plugin = argumentFile (a); } },
    { "--plot", "FILE.png", "waveforms of input and output, and the output spectrum", PassOn::no,
      [] (Options& o, const juce::String&, const juce::String& a) { o.plot = argumentFile (a); } },
    { "--editor-png", "FILE", "a picture of the plug-in's editor with these settings", PassOn::no,
      [] (Options& o, const juce::String&, const juce::String& a) { o.editorPng = argumentFile (a); } },
    { "--demo", "DIR",
      "render a built-in DI guitar phrase into DIR: dry and amped WAVs,\ntheir plot and the editor picture", PassOn::no,
      [] (Options& o, const juce::String&, const juce::String& a) { o.demoDir = argumentFile (a); } },
    { "-f, --force", nullptr,
      "replace output files that exist (never an input, a link or a\ndevice; without it an existing output is an "
      "error)",
      PassOn::asGiven, [] (Options& o, const juce::String&, const juce::String&) { o.force = true; } },
    { "-o, --output-dir", "DIR",
      "render every input into DIR under its own name; a file that\nfails does not stop the others, and the exit "
      "status is 1 if\nany failed",
      PassOn::no, [] (Options& o, const juce::String&, const juce::String& a) { o.outputDir = argumentFile (a); } },
    { "-j, --jobs", "N", "files rendered at once with -o (default: every core)", PassOn::no,
      [] (Options& o, const juce::String& name, const juce::String& a) { o.jobs = wholeNumber (name, a, 1, 256); } },
    { "-q, --quiet", nullptr, "no summary or progress lines; warnings and errors still show", PassOn::no,
      [] (Options& o, const juce::String&, const juce::String&) { o.quiet = true; } },
    { "--", nullptr, "ends the options: what follows are file names", PassOn::no, nullptr },
    { "-h, --help", nullptr, "this text", PassOn::no, [] (Options&, const juce::String&, const juce::String&) {} },
    { "--version", nullptr, "the version", PassOn::no, [] (Options&, const juce::String&, const juce::String&) {} },
    { "--batch-worker", nullptr, nullptr, PassOn::no,
      [] (Options& o, const juce::String&, const juce::String&) { o.worker = o.quiet = true; } },
};

// Splits the listed names at commas and spaces, so "-f, --force" answers to either spelling. The
// split also leaves an empty token between the two, but an empty argument never gets here:
// parseArguments takes it as a file name. The result points into the static table and stays valid
// for the whole run.
const ToolOption* toolOption (const juce::String& arg)
{
    for (const auto& option : toolOptions)
        if (juce::StringArray::fromTokens (option.names, ", ", "").contains (arg))
            return &option;
    return nullptr;
}

// A help line: the option in a column of its own, its text beside it, or
// under it when the option is too long.
void addHelpLine (std::string& text, std::string left, const std::string& help)
{
    // 21 is the two leading spaces plus a column of 19. An option of up to 18 characters is padded
    // to 19, which leaves at least one space before its text: "--block-size N" has 14 and gets 5.
    // "-o, --output-dir DIR" has 20, so its text starts on the next line.
    const std::string indent (21, ' ');
    if (left.size() > 18)
        left += "\n" + indent;
    else
        left.resize (19, ' ');
    // Line breaks inside the help text get the same indent, so continued lines stay in the text
    // column.
    text += "  " + left + juce::String (help).replace ("\n", "\n" + indent).toStdString() + "\n";
}

// The parameters' options come from the plug-in's own table, then the tool's.
std::string usage()
{
    // usageHead stops in mid-sentence; the tail's length is put in here from the constant, so the
    // help follows it when it changes.
    std::string text = juce::String (usageHead).replace ("PROGRAM", programName()).toStdString()
                       + juce::String (tailLengthSeconds).toStdString() + " s tail added.\n\n";
    const auto number = [] (float v) { return juce::String (v).toStdString(); };
    for (const auto* info : parameterTable)
    {
        // A switch has no value to type, so it gets two lines, -on and -off, with the default
        // marked on one of them.
        if (info->isSwitch)
        {
            const bool on = info->defaultValue > 0.5f;
            addHelpLine (text, std::string (info->option) + "-on",
                         info->name + std::string (": on") + (on ? " (default)" : ""));
            addHelpLine (text, std::string (info->option) + "-off",
                         info->name + std::string (": off") + (on ? "" : " (default)"));
            continue;
        }
        addHelpLine (text, std::string (info->option) + (info->readout == Readout::decibels ? " DB" : " N"),
                     info->name + std::string (", ") + number (info->start) + " to " + number (info->end)
                         + unitSuffix (info->readout) + " (default " + number (info->defaultValue) + ")");
    }
    // Rows without help text, such as --batch-worker, can be typed but are not listed.
    for (const auto& option : toolOptions)
        if (option.help != nullptr)
            addHelpLine (text,
                         std::string (option.names)
                             + (option.argument != nullptr ? std::string (" ") + option.argument : ""),
                         option.help);
    return text + usageTail;
}

// Switches are passed over: they answer only to their -on and -off forms, through
// switchWithOption.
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

// What the inputs and outputs named on the command line are, once the
// options have said whether this is a batch, a demo or one file.
void takeFiles (Options& o, const juce::StringArray& positional)
{
    // The batch comes first, so -o together with --demo is refused here instead of one of them
    // being dropped. This can only be judged after all options are read.
    if (o.outputDir != juce::File())
    {
        if (o.demoDir != juce::File() || o.plot != juce::File() || o.editorPng != juce::File()
            || o.stateOut != juce::File())
            throw Failure {
                "-o renders a batch of files: --demo, --plot, --editor-png and --save-state go with one file"
            };
        if (positional.isEmpty())
            throw Failure { "-o needs at least one input WAV file (see " + programName() + " --help)" };
        for (const auto& path : positional)
        {
            if (path == "-")
                throw Failure { "-o renders files: standard input (-) goes with one output file" };
            o.inputs.add (argumentFile (path));
        }
        return;
    }

    if (o.demoDir != juce::File())
    {
        if (! positional.isEmpty())
            throw Failure { "--demo takes no input or output file" };
        return;
    }
    if (positional.size() != 2)
        throw Failure { "expected an input and an output WAV file (see " + programName() + " --help)" };
    // `input` stays empty for standard input, so the flag has to be asked before the file is used.
    o.inputIsStandardInput = positional[0] == "-";
    o.input = o.inputIsStandardInput ? juce::File() : argumentFile (positional[0]);
    if (positional[1] == "-")
        throw Failure { "render writes a file, not standard output: give the output a name ending in .wav" };
    o.output = argumentFile (positional[1]);
    if (! isWavName (o.output))
        throw Failure { "output '" + o.output.getFileName() + "' is not named .wav: render writes WAV files only" };
}

Options parseArguments (const juce::StringArray& args)
{
    Options o;
    juce::StringArray positional;
    bool optionsEnded = false;
    // An option given twice is refused: which of the two the user meant is
    // not for render to guess (a script's default followed by a change?).
    std::map<std::string, juce::String> given; // by what it sets, as first typed
    // emplace leaves an earlier entry in place, so `earlier` still holds the first spelling. The
    // key is what gets set, not what was typed: a switch's -on followed by its -off is refused,
    // and the message names the one that came first.
    const auto once = [&given] (const std::string& what, const juce::String& arg) {
        const auto [earlier, first] = given.emplace (what, arg);
        if (! first)
            throw Failure { arg + " is given twice"
                            + (earlier->second == arg ? juce::String() : " (" + earlier->second + " came first)")
                            + ": give each option once" };
    };
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // A lone "-" is a file name here, meaning standard input. After "--" names that start with
        // a dash are accepted too.
        if (optionsEnded || arg == "-" || ! arg.startsWith ("-"))
        {
            positional.add (arg);
            continue;
        }
        if (arg == "--")
        {
            optionsEnded = true;
            continue;
        }
        // Takes the next argument whatever it looks like, so "--normalize -3" works although -3
        // starts with a dash. It advances the loop's own index, which keeps the value from being
        // read again as an option or a file.
        const auto value = [&] {
            if (i + 1 >= args.size())
                throw Failure { arg + " needs a value" };
            return args[++i];
        };
        // Knobs and switches keep this default, since they shape the sound of each file; a tool
        // option replaces it with its row's own.
        auto passOn = PassOn::asGiven;
        std::optional<juce::String> argument;
        if (const auto* knob = knobWithOption (arg))
        {
            once (knob->option, arg);
            o.knobValues.emplace_back (knob, *(argument = value()));
        }
        else if (const auto* turnOn = switchWithOption (arg, "-on"))
        {
            once (turnOn->option, arg);
            o.switches.emplace_back (turnOn, true);
        }
        else if (const auto* turnOff = switchWithOption (arg, "-off"))
        {
            once (turnOff->option, arg);
            o.switches.emplace_back (turnOff, false);
        }
        else if (const auto* option = toolOption (arg))
        {
            once (option->names, arg);
            if (option->argument != nullptr)
                argument = value();
            // Runs before the option is added to perFileOptions, so a value refused here ends
            // parsing at once and is never passed on.
            option->apply (o, arg, argument.value_or (juce::String()));
            passOn = option->passOn;
        }
        else
            throw Failure { "unknown option " + arg + " (see " + programName() + " --help)" };

        // Options that shape each file's sound and format pass on to a batch's runs.
        if (passOn == PassOn::no)
            continue;
        // Gathered even when no batch has been asked for yet, because -o may still follow.
        o.perFileOptions.add (arg);
        if (argument.has_value())
            o.perFileOptions.add (passOn == PassOn::withAbsolutePath ? argumentFile (*argument).getFullPathName()
                                                                     : *argument);
    }
    takeFiles (o, positional);
    return o;
}
} // namespace
