// render: re-amps WAV files through "Varnel Loamridge.vst3", loaded with the
// framework's VST3 hosting exactly as a DAW loads it.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "editor/Palette.h"
#include "plugin/Parameters.h"
#include "plugin/StateLoader.h"
#include "plugin/Tail.h"
#include "tools/DemoPhrase.h"
#include "support/HostedState.h"
#include "support/PluginHelpers.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/BareXServer.h" // last: Xlib defines None, Bool and friends as macros

namespace
{
// Turns a command line into one render: options are parsed, all output paths are checked, the
// input is read or synthesized, and the plug-in is loaded, set up and run over the whole signal in
// blocks. The result then goes to a WAV and, if asked for, a state file, a plot and an editor
// picture. Helpers report trouble by throwing Failure, which main turns into one line on stderr
// and exit code 1. The order in run matters: path checks come before any file is written, and
// settings are applied before processing.
const char* const usageHead = R"(usage: render IN.wav OUT.wav [options]
       render --demo DIR [options]

Renders IN.wav through the plug-in at the file's own sample rate and channel
layout (mono or stereo) and writes OUT.wav with the )";

const char* const usageTail = R"(  --state FILE       start from a saved state (options above override it)
  --save-state FILE  write the plug-in's state after applying the settings; the
                     file serves the .vst3 and the .lv2 alike
  --block-size N     samples per processing block, 1 to 65536 (default 512)
  --bits 16|24|32    output sample format: 16- or 24-bit integer or 32-bit float
                     (default 32)
  --normalize DB     scale the output so that its peak is DB dBFS (-60 to 0)
  --plugin PATH      the .vst3 or .lv2 bundle to load (default: the build tree's
                     .vst3, then ~/.vst3)
  --plot FILE.png    waveforms of input and output, and the output spectrum
  --editor-png FILE  a picture of the plug-in's editor with these settings
  --demo DIR         render a built-in DI guitar phrase into DIR: dry and amped WAVs,
                     their plot and the editor picture
  -f, --force        replace output files that exist (never an input, a link or a
                     device; without it an existing output is an error)
)";

// One line per parameter, from the plug-in's own table.
std::string usage()
{
    // usageHead stops in the middle of a sentence, and the tail length in seconds completes it, so
    // the text follows the constant the render uses.
    std::string text = usageHead + juce::String (tailLengthSeconds).toStdString() + " s tail added.\n\n";
    const auto line = [&text] (std::string left, const std::string& right) {
        // Pads the option to 19 characters, which with the indent of two lines the descriptions up
        // with those in usageTail. A longer option still gets one space: 18 characters become 19,
        // 22 become 23.
        left.resize (std::max<size_t> (left.size() + 1, 19), ' ');
        text += "  " + left + right + "\n";
    };
    const auto number = [] (float v) { return juce::String (v).toStdString(); };
    for (const auto* info : parameterTable)
    {
        // A switch has no value on the command line. It is listed as two options, with -on and
        // -off added to its name, and the default is marked on one of them. switchWithOption
        // matches the same two spellings.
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

// Thrown by the helpers for anything that should end the run with a message. It isn't derived from
// std::exception, so main has a handler of its own for it. The text carries no program name, since
// main puts "render: " in front.
struct Failure
{
    juce::String message;
};

// The parsed command line. A default-constructed File means the option was not given, and the code
// tests for that throughout. Knobs and switches keep the order they were typed in, so when one is
// repeated the last is applied last and wins.
struct Options
{
    juce::File input, output, demoDir, plugin, stateIn, stateOut, plot, editorPng;
    // Kept as text because the allowed range comes from the plug-in, which isn't loaded yet while
    // arguments are parsed. applySettings converts and checks it.
    std::vector<std::pair<const ParameterInfo*, juce::String>> knobValues; // text as given
    std::vector<std::pair<const ParameterInfo*, bool>> switches;
    int blockSize = 512;
    int bits = 32;
    std::optional<double> normalizeDb;
    bool force = false;
};

// Finds the table entry whose option is exactly this argument, passing over switches. Null means
// the argument is something else, and parseArguments goes on to its next test.
const ParameterInfo* knobWithOption (const juce::String& arg)
{
    for (const auto* info : parameterTable)
        if (! info->isSwitch && arg == info->option)
            return info;
    return nullptr;
}

// The suffix is "-on" or "-off" and must be part of the argument: a switch's bare option name
// matches neither this nor knobWithOption, and so ends up as an unknown option.
const ParameterInfo* switchWithOption (const juce::String& arg, const char* suffix)
{
    for (const auto* info : parameterTable)
        if (info->isSwitch && arg == juce::String (info->option) + suffix)
            return info;
    return nullptr;
}

// Resolves a relative path against the working directory. An absolute path comes back unchanged,
// because getChildFile returns such a path as it is.
juce::File argumentFile (const juce::String& arg)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (arg);
}

// Walks the arguments once, sorting them into options and positional file names. Parameter options
// from the table are tried before the fixed ones. Nothing here touches the disk; whether files
// exist is checked later by the functions that use them.
Options parseArguments (const juce::StringArray& args)
{
    Options o;
    juce::StringArray positional;
    // Takes the next argument and moves the loop's index past it, so that it isn't parsed again as
    // an option. It is taken whatever it looks like, which is what lets --normalize -1 work.
    const auto value = [&] (int& i) {
        if (i + 1 >= args.size())
            throw Failure { args[i] + " needs a value" };
        return args[++i];
    };
    const auto integer = [] (const juce::String& option, const juce::String& text, int lo, int hi) {
        // Only digits pass, so signs and spaces are refused; the empty test is separate because
        // containsOnly is true for empty text. The range is compared in 64 bits: 4294967297 would
        // wrap to 1 as a 32-bit int and look valid.
        if (! text.containsOnly ("0123456789") || text.isEmpty() || text.getLargeIntValue() < lo
            || text.getLargeIntValue() > hi)
            throw Failure { option + " must be a whole number from " + juce::String (lo) + " to " + juce::String (hi)
                            + ", not '" + text + "'" };
        return text.getIntValue();
    };

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        if (const auto* knob = knobWithOption (arg))
            o.knobValues.emplace_back (knob, value (i));
        else if (const auto* turnOn = switchWithOption (arg, "-on"))
            o.switches.emplace_back (turnOn, true);
        else if (const auto* turnOff = switchWithOption (arg, "-off"))
            o.switches.emplace_back (turnOff, false);
        else if (arg == "--state")
            o.stateIn = argumentFile (value (i));
        else if (arg == "--save-state")
            o.stateOut = argumentFile (value (i));
        else if (arg == "--block-size")
            o.blockSize = integer (arg, value (i), 1, 65536);
        else if (arg == "--bits")
        {
            o.bits = integer (arg, value (i), 16, 32);
            // The range check above still lets through values such as 20, so the three supported
            // depths are tested by themselves.
            if (o.bits != 16 && o.bits != 24 && o.bits != 32)
                throw Failure { "--bits must be 16, 24 or 32" };
        }
        else if (arg == "--plugin")
            o.plugin = argumentFile (value (i));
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
            throw Failure { "unknown option " + arg + " (see render --help)" };
        else
            positional.add (arg);
    }

    // Demo mode makes up its own input and output names in run, so it returns before the two-file
    // check and refuses positional names.
    if (o.demoDir != juce::File())
    {
        if (! positional.isEmpty())
            throw Failure { "--demo takes no input or output file" };
        return o;
    }
    if (positional.size() != 2)
        throw Failure { "expected an input and an output WAV file (see render --help)" };
    o.input = argumentFile (positional[0]);
    o.output = argumentFile (positional[1]);
    return o;
}

// A path given with --plugin is returned without a check, and loadPlugin reports it if it doesn't
// load. Otherwise the first candidate that exists wins, so the build tree's bundle goes before an
// installed one.
juce::File findPlugin (const Options& o)
{
    if (o.plugin != juce::File())
        return o.plugin;
    for (const auto& candidate : { juce::File (VARNEL_BUILT_VST3),
                                   juce::File ("~/.vst3/Varnel Loamridge.vst3") })
        if (candidate.exists())
            return candidate;
    throw Failure { "no Varnel Loamridge.vst3 found: build it, install it, or pass --plugin PATH" };
}

// Told apart by content, not by file extension: a folder with a manifest.ttl at its top is LV2.
// Anything else goes to the VST3 loader.
bool isLv2Bundle (const juce::File& bundle)
{
    return bundle.isDirectory() && bundle.getChildFile ("manifest.ttl").existsAsFile();
}

// The framework's LV2 hosting loads every bundle under ~/.lv2 as it starts,
// and of two plug-ins with one URI the first found wins: an installed copy
// would shadow the bundle asked for. Start it with a home that has none.
std::unique_ptr<juce::AudioPluginFormat> lv2FormatWithoutInstalledCopies()
{
    const juce::String home = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    // Supplies only an unused name, which is then made a folder to serve as the empty home. HOME
    // is changed for the whole process, so it is put back as soon as the format object has been
    // built.
    const juce::TemporaryFile emptyHome;
    emptyHome.getFile().createDirectory();
    setenv ("HOME", emptyHome.getFile().getFullPathName().toRawUTF8(), 1);
    auto format = std::make_unique<juce::LV2PluginFormat>();
    setenv ("HOME", home.toRawUTF8(), 1);
    emptyHome.getFile().deleteRecursively();
    return format;
}

// The LV2 hosting library reports what it makes of a bundle on stderr, even
// for a bundle that loads (it first tries the path as a URI); render says
// what went wrong in its own one line instead.
struct QuietStderr
{
    // Initialized before the constructor's body runs, so it duplicates the real stderr before that
    // is pointed at /dev/null. The destructor puts this copy back and closes it.
    int saved = dup (STDERR_FILENO);

    QuietStderr()
    {
        const int devNull = open ("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2 (devNull, STDERR_FILENO), close (devNull);
    }

    ~QuietStderr()
    {
        if (saved >= 0)
            dup2 (saved, STDERR_FILENO), close (saved);
    }
};

// Picks the hosting format for the bundle, scans it and creates an instance of the first plug-in
// found. Returns a usable instance or throws, so callers need no null check.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double rate, int block)
{
    std::unique_ptr<juce::AudioPluginFormat> format;
    // Lives until this function is left, by return or by throw. Stderr is therefore back in place
    // when main prints a Failure thrown from here.
    std::optional<QuietStderr> quiet;
    // The silence has to begin before the format is built, since the LV2 hosting already loads
    // bundles at that point. The comma keeps the two steps in that order.
    if (isLv2Bundle (bundle))
        quiet.emplace(), format = lv2FormatWithoutInstalledCopies();
    else
        format = std::make_unique<juce::VST3PluginFormat>();
    juce::OwnedArray<juce::PluginDescription> found;
    if (bundle.exists())
        format->findAllTypesForFile (found, bundle.getFullPathName());
    if (found.isEmpty())
        throw Failure { "'" + bundle.getFullPathName() + "' is neither a loadable VST3 plug-in nor an LV2 bundle" };
    juce::String error;
    auto instance = format->createInstanceFromDescription (*found[0], rate, block, error);
    if (instance == nullptr)
        throw Failure { "could not load '" + bundle.getFullPathName() + "': " + error };
    return instance;
}

// Looks a parameter up by its displayed name, which must equal the name in parameterTable. A
// plug-in built from a different table fails here with a message instead of ignoring the setting.
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (100) == name)
            return param;
    throw Failure { "the plug-in has no parameter '" + name + "'" };
}

// Applies the state file first, then knobs, then switches, so that options on the command line
// override what the state holds. Every change goes through the hosting interface, as it would from
// a DAW.
void applySettings (juce::AudioPluginInstance& p, const Options& o)
{
    if (o.stateIn != juce::File())
    {
        juce::MemoryBlock file;
        // An empty file skips the load and goes on as an empty block, so it is judged by the
        // acceptance test below and not reported as unreadable.
        if (! o.stateIn.existsAsFile() || (o.stateIn.getSize() > 0 && ! o.stateIn.loadFileAsData (file)))
            throw Failure { "cannot read state file '" + o.stateIn.getFullPathName() + "'" };
        // A state file is the plug-in's own blob (older ones the VST3
        // hosting's wrapping of it): given to either format in its own form.
        juce::MemoryBlock current;
        // The plug-in's present state serves as a template: withBlob puts the file's blob into it,
        // which gives the form this hosting format expects.
        p.getStateInformation (current);
        const auto blob = hostedstate::blobOf (file);
        // Tested before the plug-in sees it, because setStateInformation returns nothing and a
        // refused state would otherwise go unnoticed.
        if (acceptedState (blob.getData(), (int) blob.getSize()) == nullptr)
            throw Failure { "'" + o.stateIn.getFullPathName() + "' is not a state this plug-in accepts" };
        const auto hosted = hostedstate::withBlob (current, blob);
        p.setStateInformation (hosted.getData(), (int) hosted.getSize());
    }

    for (const auto& knob : o.knobValues)
    {
        const auto& text = knob.second;
        auto* param = parameterNamed (p, knob.first->name);
        // The range is the plug-in's own, as it writes its ends.
        const auto lo = param->getText (0.0f, 32).getDoubleValue();
        const auto hi = param->getText (1.0f, 32).getDoubleValue();
        const auto option = knob.first->option;
        const auto trimmed = text.trim();
        // The character set leaves out words such as "inf" and "nan", but 1e999 is made of allowed
        // characters and overflows to infinity, which the isfinite test catches.
        const bool numeric = trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789+-.eE")
                             && std::isfinite (trimmed.getDoubleValue());
        const auto v = trimmed.getDoubleValue();
        if (! numeric || v < lo || v > hi)
            throw Failure { juce::String (option) + " must be from " + juce::String (lo) + " to " + juce::String (hi)
                            + ", not '" + text + "'" };
        // The host interface takes values from 0 to 1, so the typed value is mapped linearly
        // between the two ends: with a range of -20 to 20, an input of 10 becomes 30 / 40 = 0.75.
        param->setValueNotifyingHost ((float) ((v - lo) / (hi - lo)));
    }

    for (const auto& [info, on] : o.switches)
        parameterNamed (p, info->name)->setValueNotifyingHost (on ? 1.0f : 0.0f);
}

// Samples with the rate they belong to. The rate travels along because the plug-in, the WAV writer
// and the plot's time and frequency axes all need it.
struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0.0;
};

// Reads a whole WAV into memory as float, or throws with the reason. Properties are checked before
// the buffer is allocated, so an unsupported or overlong file is refused without reserving memory
// for its samples.
Audio readWav (const juce::File& file)
{
    if (file.isDirectory())
        throw Failure { "input '" + file.getFullPathName() + "' is a folder, not a WAV file" };
    if (! file.existsAsFile())
        throw Failure { "input '" + file.getFullPathName() + "' does not exist" };
    auto stream = file.createInputStream();
    if (stream == nullptr)
        throw Failure { "cannot read input '" + file.getFullPathName() + "'" };
    juce::WavAudioFormat wav;
    // The reader takes over the stream, and the true argument has the stream deleted when the
    // format isn't recognized, so nothing is left to free on failure.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        throw Failure { "input '" + file.getFullPathName() + "' is not a WAV file" };

    const bool supported = (! reader->usesFloatingPointData && (reader->bitsPerSample == 16 || reader->bitsPerSample == 24))
                           || (reader->usesFloatingPointData && reader->bitsPerSample == 32);
    if (! supported)
        throw Failure { "input is " + juce::String (reader->bitsPerSample) + "-bit "
                        + (reader->usesFloatingPointData ? "float" : "integer")
                        + ": supported are 16- and 24-bit integer and 32-bit float WAV" };
    if (reader->numChannels < 1 || reader->numChannels > 2)
        throw Failure { "input has " + juce::String (reader->numChannels)
                        + " channels: supported are mono and stereo" };
    // Written as a negated range, so that a rate that is not a number fails as well; testing for
    // below or above the limits would let it through.
    if (! (reader->sampleRate >= 1.0 && reader->sampleRate <= 1.0e6))
        throw Failure { "input has an unusable sample rate of " + juce::String (reader->sampleRate) + " Hz" };
    // Frame counts are ints from here on. Stopping at half of the int range, 1073741823 frames,
    // leaves the other half for the tail that process adds.
    if (reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max() / 2)
        throw Failure { "input is too long" };

    Audio audio;
    audio.rate = reader->sampleRate;
    audio.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    if (! reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true))
        throw Failure { "input '" + file.getFullPathName() + "' is truncated or damaged" };
    return audio;
}

// Checks the folder, not the file, as the target usually doesn't exist yet and the temporary file
// is created beside it. A target that is itself a folder is refused.
void checkWritable (const juce::File& target, const char* what)
{
    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory())
        throw Failure { juce::String (what) + " folder '" + folder.getFullPathName() + "' does not exist" };
    if (! folder.hasWriteAccess() || target.isDirectory())
        throw Failure { juce::String ("cannot write ") + what + " '" + target.getFullPathName() + "'" };
}

// Two names for one file: the same file if both exist (links followed),
// else the same resolved path.
bool sameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    const auto pa = a.getFullPathName(), pb = b.getFullPathName();
    // Device and inode numbers together identify a file, so hard links and symbolic links to one
    // file compare equal even though their paths differ.
    if (stat (pa.toRawUTF8(), &sa) == 0 && stat (pb.toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    const auto resolved = [] (const juce::File& f) {
        char buffer[PATH_MAX];
        // Only the folder is resolved, since realpath would fail on a file that doesn't exist yet.
        // If the folder "link" points to "real", then link/x.wav and real/x.wav both give
        // real/x.wav. A folder that can't be resolved leaves the path as it was.
        if (realpath (f.getParentDirectory().getFullPathName().toRawUTF8(), buffer) == nullptr)
            return f.getFullPathName();
        return juce::File (juce::String::fromUTF8 (buffer)).getChildFile (f.getFileName()).getFullPathName();
    };
    return resolved (a) == resolved (b);
}

// A path with the words that describe it in messages. The phrase has to read well both at the
// start of a sentence and after "is", as in "the output 'x.wav' is the input".
struct Named
{
    juce::File file;
    juce::String what;
};

// Before anything is rendered: every output goes to a new name or replaces a
// regular file the user allowed to be replaced, and none is an input or
// another output. (Each is written beside its target and renamed into place,
// which would replace a link or a device rather than write through it.)
void checkOutputs (const std::vector<Named>& outputs, const std::vector<Named>& inputs, bool force)
{
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        const auto& [file, what] = outputs[i];
        checkWritable (file, what.toRawUTF8());
        for (const auto& input : inputs)
            if (sameFile (file, input.file))
                throw Failure { what + " '" + file.getFullPathName() + "' is " + input.what };
        // Compares only with earlier outputs, so each pair is looked at once and an output is
        // never compared with itself.
        for (size_t k = 0; k < i; ++k)
            if (sameFile (file, outputs[k].file))
                throw Failure { what + " '" + file.getFullPathName() + "' is also " + outputs[k].what };
        struct stat st {};
        // lstat looks at the name itself, without following a link. A link that leads nowhere is
        // therefore still seen as existing and refused below, where stat would call the name free.
        if (lstat (file.getFullPathName().toRawUTF8(), &st) != 0)
            continue;
        // Comes before the force test, so --force can't get past it. The same goes for the input
        // and duplicate checks above.
        if (! S_ISREG (st.st_mode))
            throw Failure { what + " '" + file.getFullPathName()
                            + "' exists and is not a regular file: give a new name or a regular file" };
        if (! force)
            throw Failure { what + " '" + file.getFullPathName() + "' exists: pass --force to replace it" };
    }
}

// Written beside the target and renamed at the end: never a half-written file.
void writeWav (const juce::File& target, const juce::AudioBuffer<float>& samples, double rate, int bits)
{
    // Created in the target's folder, so the final step is a rename within one file system. When
    // something throws before that, the destructor removes the temporary file and an existing
    // target stays as it was.
    juce::TemporaryFile temp (target);
    {
        auto stream = temp.getFile().createOutputStream();
        if (stream == nullptr)
            throw Failure { "cannot write '" + target.getFullPathName() + "'" };
        juce::WavAudioFormat wav;
        // The stream is lent with get() and given up only once a writer exists. With no writer the
        // unique_ptr still frees it; releasing it later than that line would free it twice. A
        // depth of 32 makes this format write float samples.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), rate, (unsigned int) samples.getNumChannels(), bits, {}, 0));
        if (writer == nullptr)
            throw Failure { "cannot write a " + juce::String (bits) + "-bit WAV at " + juce::String (rate) + " Hz" };
        stream.release(); // the writer owns it now
        if (! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()) || ! writer->flush())
            throw Failure { "writing '" + target.getFullPathName() + "' failed" };
    }
    // Must stay outside the block above: leaving that block destroys the writer, which completes
    // the header and closes the file before it is renamed.
    if (! temp.overwriteTargetFileWithTemporary())
        throw Failure { "cannot move the output into place at '" + target.getFullPathName() + "'" };
}

void writePng (const juce::File& target, const juce::Image& image)
{
    juce::TemporaryFile temp (target);
    {
        juce::FileOutputStream stream (temp.getFile());
        if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
            throw Failure { "cannot write '" + target.getFullPathName() + "'" };
    }
    if (! temp.overwriteTargetFileWithTemporary())
        throw Failure { "cannot move the picture into place at '" + target.getFullPathName() + "'" };
}

struct Levels
{
    double peakDb, rmsDb;
};

// Peak and RMS over all channels taken as one set of samples, in dB relative to 1.0. A full-scale
// sine gives a peak of 0 and an RMS of about -3. Silence gives minus infinity, which dbText prints
// as "-inf", and an empty buffer counts as one sample to avoid dividing by zero.
Levels measure (const juce::AudioBuffer<float>& b)
{
    double peak = 0.0, sum = 0.0;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const double x = b.getSample (ch, i);
            peak = std::max (peak, std::abs (x));
            sum += x * x;
        }
    const double n = std::max (1, b.getNumChannels() * b.getNumSamples());
    const auto db = [] (double v) { return v > 0.0 ? 20.0 * std::log10 (v) : -std::numeric_limits<double>::infinity(); };
    return { db (peak), db (std::sqrt (sum / n)) };
}

juce::String dbText (double db)
{
    return std::isfinite (db) ? juce::String (db, 1) : juce::String ("-inf");
}

// Runs the signal and its tail through the plug-in offline and returns the result, longer than the
// input by the tail. The plug-in must already have its settings; this sets the bus layout and then
// prepares and releases it.
juce::AudioBuffer<float> process (juce::AudioPluginInstance& p, const Audio& in, int block)
{
    const int channels = in.samples.getNumChannels();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (! p.setBusesLayout (layout))
        throw Failure { "the plug-in refused a " + set.getDescription() + " layout" };

    // An LV2 plug-in has no way to report its tail; the hosted one reads 0.
    const int tail = (int) std::ceil (std::max (p.getTailLengthSeconds(), tailLengthSeconds) * in.rate);
    const int total = in.samples.getNumSamples() + tail;
    juce::AudioBuffer<float> out (channels, total);
    // One buffer serves as source and destination: it starts as the input followed by silence, and
    // each pass replaces a block with its processed version. Blocks don't overlap, so no processed
    // sample is read again.
    out.clear();
    for (int ch = 0; ch < channels; ++ch)
        out.copyFrom (ch, 0, in.samples, ch, 0, in.samples.getNumSamples());

    p.setRateAndBufferSizeDetails (in.rate, block);
    p.prepareToPlay (in.rate, block);

    const bool showProgress = isatty (STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    int shownPercent = -1;
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < total; pos += block)
    {
        // The last block may be shorter: 1000 frames at a block size of 512 run as 512 and 488.
        // The resize keeps the existing allocation and the block size never exceeds what
        // prepareToPlay was told.
        const int n = std::min (block, total - pos);
        buffer.setSize (channels, n, false, false, true);
        for (int ch = 0; ch < channels; ++ch)
            buffer.copyFrom (ch, 0, out, ch, pos, n);
        p.processBlock (buffer, midi);
        for (int ch = 0; ch < channels; ++ch)
            out.copyFrom (ch, pos, buffer, ch, 0, n);

        // Needs 64 bits, because the product would overflow an int after 21474836 frames, about
        // 447 s at 48 kHz.
        const int percent = (int) ((juce::int64) (pos + n) * 100 / total);
        // Drawn only on a terminal, only when the number changes and only after 300 ms, so short
        // renders and redirected output stay free of it.
        if (showProgress && percent != shownPercent
            && std::chrono::steady_clock::now() - start > std::chrono::milliseconds (300))
        {
            shownPercent = percent;
            // One mark stands for 4 percent: 50 gives 12 marks and 13 spaces, so the bar keeps its
            // width of 25. The carriage return redraws it in place.
            std::cerr << "\r[" << std::string ((size_t) percent / 4, '#') << std::string (25 - (size_t) percent / 4, ' ')
                      << "] " << percent << "%" << std::flush;
        }
    }
    // Still -1 if no bar was drawn, so nothing is erased then. The 40 spaces cover the widest bar,
    // which takes 32 columns.
    if (shownPercent >= 0)
        std::cerr << "\r" << std::string (40, ' ') << "\r";
    p.releaseResources();
    return out;
}

// Draws three panels below each other: input waveform, output waveform and output spectrum. It
// only reads the buffers, and takes the sample rate from the input since both share it.
juce::Image plotImage (const Audio& in, const juce::AudioBuffer<float>& out)
{
    constexpr int width = 1200, height = 900, margin = 50;
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    // The plug-in's own palette.
    g.fillAll (creamColour);
    const auto ink = inkColour, teal = tealColour, rule = dustColour;
    g.setFont (juce::FontOptions (15.0f));

    // Draws one vertical line per pixel column, from the lowest to the highest sample in that
    // column over all channels. Both waveforms get the output's frame count, so they share one
    // time scale and the shorter input runs out into a flat line.
    const auto waveform = [&] (const juce::AudioBuffer<float>& b, juce::Rectangle<int> area, const juce::String& title,
                               juce::Colour colour, int totalFrames) {
        g.setColour (ink);
        g.drawText (title, area.getX(), area.getY() - 22, area.getWidth(), 20, juce::Justification::centredLeft);
        g.setColour (rule);
        g.drawRect (area);
        g.drawHorizontalLine (area.getCentreY(), (float) area.getX(), (float) area.getRight());
        g.setColour (colour);
        const float half = (float) area.getHeight() * 0.5f;
        for (int x = 0; x < area.getWidth(); ++x)
        {
            // Multiplies before dividing so that columns meet without gaps, in 64 bits because the
            // product can exceed an int. With 110000 frames over 1100 pixels, column 10 covers
            // frames 1000 to 1099.
            const int from = (int) ((juce::int64) x * totalFrames / area.getWidth());
            const int to = std::min (b.getNumSamples(), (int) ((juce::int64) (x + 1) * totalFrames / area.getWidth()));
            // Starting both at zero ties every column to the centre line, and gives a column past
            // the end of the buffer a valid, empty range.
            float lo = 0.0f, hi = 0.0f;
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                for (int i = from; i < to; ++i)
                {
                    lo = std::min (lo, b.getSample (ch, i));
                    hi = std::max (hi, b.getSample (ch, i));
                }
            const float cy = (float) area.getCentreY();
            g.drawVerticalLine (area.getX() + x, cy - juce::jlimit (-1.0f, 1.0f, hi) * half,
                                cy - juce::jlimit (-1.0f, 1.0f, lo) * half + 1.0f);
        }
    };

    const int frames = out.getNumSamples();
    const auto seconds = juce::String ((double) frames / in.rate, 2) + " s";
    waveform (in.samples, { margin, 50, width - 2 * margin, 210 }, "Input (full scale, " + seconds + ")", ink, frames);
    waveform (out, { margin, 320, width - 2 * margin, 210 }, "Output (full scale, " + seconds + ")", teal, frames);

    // Output spectrum: averaged Hann-windowed frames, log frequency axis.
    constexpr int order = 12, size = 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<double> power (size / 2 + 1, 0.0);
    // Twice the transform size, because the FFT call works in place and needs the extra room. The
    // whole frame is cleared on each pass since the last result is still in it.
    std::vector<float> frame (2 * size);
    int count = 0;
    // Frames overlap by half, and only complete ones count. With 10000 output frames the starts
    // are 0, 2048 and 4096; 6144 would reach 10240 and is left out.
    for (int start = 0; start + size <= frames; start += size / 2, ++count)
    {
        std::fill (frame.begin(), frame.end(), 0.0f);
        for (int i = 0; i < size; ++i)
        {
            float x = 0.0f;
            // The channels are averaged to mono before the transform, so content in opposite phase
            // on left and right cancels and doesn't show in the spectrum.
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
                x += out.getSample (ch, start + i) / (float) out.getNumChannels();
            frame[(size_t) i] = x * (0.5f - 0.5f * std::cos (juce::MathConstants<float>::twoPi * (float) i / size));
        }
        fft.performFrequencyOnlyForwardTransform (frame.data(), true);
        for (size_t k = 0; k < power.size(); ++k)
            power[k] += (double) frame[k] * frame[k];
    }

    const juce::Rectangle<int> area (margin, 600, width - 2 * margin, 250);
    g.setColour (ink);
    g.drawText ("Output spectrum (dB, 20 Hz to " + juce::String ((int) std::min (20000.0, in.rate / 2)) + " Hz)",
                area.getX(), area.getY() - 22, area.getWidth(), 20, juce::Justification::centredLeft);
    g.setColour (rule);
    g.drawRect (area);
    const double fLo = 20.0, fHi = std::min (20000.0, in.rate / 2);
    for (double f : { 100.0, 1000.0, 10000.0 })
        if (f < fHi)
        {
            // Position on a logarithmic axis. With 20 to 20000 Hz over 1100 pixels, 1000 Hz lies
            // at ln 50 / ln 1000 = 0.566 of the width, 622 pixels from the left edge. The curve
            // below uses the inverse of this formula.
            const int x = area.getX() + (int) (area.getWidth() * std::log (f / fLo) / std::log (fHi / fLo));
            g.setColour (rule);
            g.drawVerticalLine (x, (float) area.getY(), (float) area.getBottom());
            g.setColour (ink);
            g.drawText (f >= 1000.0 ? juce::String ((int) (f / 1000)) + " kHz" : juce::String ((int) f) + " Hz", x + 4,
                        area.getBottom() - 20, 80, 18, juce::Justification::centredLeft);
        }
    // Output shorter than one transform gives no frames, and then the panel stays empty instead of
    // dividing by zero.
    if (count > 0)
    {
        juce::Path curve;
        // A full-scale sine centred on a bin reaches a magnitude of size / 4 under a Hann window:
        // half from the window's mean, half from the split between positive and negative
        // frequencies. Dividing by its square and the frame count puts that sine at 0 dB.
        const double norm = (double) count * (size / 4.0) * (size / 4.0);
        for (int x = 0; x < area.getWidth(); ++x)
        {
            const double f = fLo * std::pow (fHi / fLo, (double) x / area.getWidth());
            // Takes the nearest bin: 1000 Hz at 48 kHz is 85.33, so bin 85. At low frequencies
            // several columns share a bin and the curve shows steps.
            const auto k = std::min (power.size() - 1, (size_t) std::lround (f * size / in.rate));
            // The small constant keeps the logarithm finite for an empty bin. Its floor of -120 dB
            // lies below the panel, which runs from 0 dB at the top to -100 at the bottom, so -50
            // dB falls halfway.
            const double db = 10.0 * std::log10 (power[k] / norm + 1e-12);
            const float y = (float) area.getY() + (float) area.getHeight() * (float) juce::jlimit (0.0, 1.0, -db / 100.0);
            if (x == 0)
                curve.startNewSubPath ((float) area.getX(), y);
            else
                curve.lineTo ((float) (area.getX() + x), y);
        }
        g.setColour (teal);
        g.strokePath (curve, juce::PathStrokeType (1.5f));
    }
    return image;
}

// Shows the hosted editor on screen and reads the screen back, so the picture
// is what the host window shows, the plug-in's own drawing included.
juce::Image editorImage (juce::AudioPluginInstance& p)
{
    pluginhelpers::OpenedEditor editor (p);
    if (editor.get() == nullptr)
        throw Failure { "the plug-in has no editor" };
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    // Lets the message loop run for 1.5 s so that the window is mapped and painted before the
    // screen is read. Without it the picture could show whatever was there before.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);

    const auto bounds = editor->getScreenBounds();
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        throw Failure { "no X display for the editor picture" };
    // Reads from the root window at the editor's screen position, so the picture includes anything
    // that covers the editor.
    XImage* shot = XGetImage (display, DefaultRootWindow (display), bounds.getX(), bounds.getY(),
                              (unsigned int) bounds.getWidth(), (unsigned int) bounds.getHeight(), AllPlanes, ZPixmap);
    juce::Image image (juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), true);
    if (shot != nullptr)
    {
        for (int y = 0; y < bounds.getHeight(); ++y)
            for (int x = 0; x < bounds.getWidth(); ++x)
            {
                // Takes red, green and blue as 8 bits each from the top down: 0x336699 gives 0x33,
                // 0x66 and 0x99.
                const auto pixel = XGetPixel (shot, x, y);
                image.setPixelAt (x, y, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff),
                                                      (juce::uint8) ((pixel >> 8) & 0xff), (juce::uint8) (pixel & 0xff)));
            }
        XDestroyImage (shot);
    }
    XCloseDisplay (display);
    editor.close();
    // Thrown only after the display and the editor have been closed, so a failed capture doesn't
    // leave them open.
    if (shot == nullptr)
        throw Failure { "could not read the editor's window back from the screen" };
    return image;
}

// Carries out one whole command and returns the exit code; failures leave as exceptions. A help
// option anywhere on the line wins over everything else, even over arguments that wouldn't parse.
int run (const juce::StringArray& args)
{
    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usage();
        return 0;
    }

    auto o = parseArguments (args);
    // Demo mode is the normal path with file names filled in. These replace any --plot or
    // --editor-png path that was given, while --state, --save-state and the other settings still
    // apply.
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
    // The dry file is an output in demo mode, since it is written first, and an input otherwise.
    // That decides whether checkOutputs asks for --force or forbids overwriting it.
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
    // Has to stay ahead of the first writeWav, so that a bad path for a late output, such as the
    // plot, is reported before any file has changed.
    checkOutputs (outputs, inputs, o.force);

    Audio in;
    if (demo)
    {
        in.rate = 48000.0;
        in.samples = demoPhrase (in.rate);
        writeWav (o.input, in.samples, in.rate, 24);
        in = readWav (o.input); // render exactly what the dry file holds
    }
    else
    {
        in = readWav (o.input);
    }

    auto plugin = loadPlugin (findPlugin (o), in.rate, o.blockSize);
    applySettings (*plugin, o);

    // Times the processing alone; loading the plug-in and writing files are left out of the speed
    // printed at the end.
    const auto start = std::chrono::steady_clock::now();
    auto out = process (*plugin, in, o.blockSize);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    if (o.normalizeDb.has_value())
    {
        const auto peak = out.getMagnitude (0, out.getNumSamples());
        // Silence has no peak to scale and is left alone. For a target of -6 dB and a peak of 0.25
        // the gain is 0.501 / 0.25, about 2. One gain for all channels keeps the stereo balance.
        if (peak > 0.0f)
            out.applyGain ((float) (std::pow (10.0, *o.normalizeDb / 20.0) / peak));
    }
    // An integer file holds nothing beyond full scale: say what that cuts off.
    if (o.bits < 32)
    {
        // Counted after normalizing, so a target of 0 dB or less normally leaves nothing to
        // report. Samples are counted per channel, and exactly 1.0 doesn't count.
        int clipped = 0;
        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                clipped += std::abs (out.getSample (ch, i)) > 1.0f ? 1 : 0;
        if (clipped > 0)
            std::cerr << "render: warning: " << clipped << " samples clip in the " << o.bits << "-bit output (peak "
                      << dbText (measure (out).peakDb) << " dBFS); --normalize -1 or --bits 32 keeps them\n";
    }

    writeWav (o.output, out, in.rate, o.bits);
    if (o.stateOut != juce::File())
    {
        juce::MemoryBlock hosted;
        plugin->getStateInformation (hosted);
        // Takes the plug-in's own blob out of the hosting format's wrapping, so that a file saved
        // from one format can be loaded into the other.
        const auto blob = hostedstate::blobOf (hosted);
        juce::TemporaryFile temp (o.stateOut);
        if (! temp.getFile().replaceWithData (blob.getData(), blob.getSize()) || ! temp.overwriteTargetFileWithTemporary())
            throw Failure { "cannot write state file '" + o.stateOut.getFullPathName() + "'" };
    }
    if (o.plot != juce::File())
        writePng (o.plot, plotImage (in, out));
    if (o.editorPng != juce::File())
        writePng (o.editorPng, editorImage (*plugin));

    const auto a = measure (in.samples), b = measure (out);
    // The input's length without the tail, although the time measured includes processing the
    // tail. The speed figure is thus lower than the plug-in's raw throughput, most visibly on
    // short files.
    const double audioSeconds = in.samples.getNumSamples() / in.rate;
    std::cout << o.input.getFileName() << ": peak " << dbText (a.peakDb) << " dBFS, rms " << dbText (a.rmsDb)
              << " dBFS -> " << o.output.getFileName() << ": peak " << dbText (b.peakDb) << " dBFS, rms "
              << dbText (b.rmsDb) << " dBFS; " << juce::String (audioSeconds, 2) << " s rendered in "
              << juce::String (seconds, 2) << " s (" << juce::String (audioSeconds / std::max (seconds, 1e-9), 1)
              << "x real time)\n";
    // What the plug-in actually ran with, whatever the options and state asked.
    juce::StringArray used;
    for (auto* param : plugin->getParameters())
    {
        const auto name = param->getName (100);
        if (name == "Bypass")
            continue;
        // Null for a parameter that isn't in the table; it is then listed without a unit.
        const auto* info = parameterWithName (name.toStdString());
        used.add (name + ": " + param->getCurrentValueAsText() + (info != nullptr ? unitSuffix (info->readout) : ""));
    }
    std::cout << "settings: " << used.joinIntoString (", ") << "\n";
    if (demo)
        for (const auto& f : { o.input, o.output, o.plot, o.editorPng })
            std::cout << f.getFullPathName() << "\n";
    return 0;
}

// Works on the raw arguments because main has to know about the display before the framework
// starts, which is before run parses anything.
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
        // Set just before the restart below and inherited by the new process. If there is still no
        // display there, this ends the run instead of starting itself again without end.
        if (juce::SystemStats::getEnvironmentVariable ("VARNEL_RENDER_UNDER_XVFB", {}).isNotEmpty())
        {
            std::cerr << "render: no X display could be started for the editor picture\n";
            return 1;
        }
        setenv ("VARNEL_RENDER_UNDER_XVFB", "1", 1);
        std::vector<char*> xargs { const_cast<char*> ("xvfb-run"), const_cast<char*> ("-a"),
                                   const_cast<char*> ("-s"), const_cast<char*> ("-screen 0 1024x768x24") };
        // Kept in a variable because xargs stores a bare pointer into its text, which must stay
        // valid until execvp.
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        xargs.push_back (const_cast<char*> (self.toRawUTF8()));
        for (int i = 1; i < argc; ++i)
            xargs.push_back (argv[i]);
        // execvp finds the end of the argument list by this null pointer.
        xargs.push_back (nullptr);
        // On success this process is replaced and nothing below runs, so the message that follows
        // is reached only when xvfb-run couldn't be started.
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
