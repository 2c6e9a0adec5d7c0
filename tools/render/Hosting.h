#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/StateLoader.h"
#include "harness/HostedState.h"
#include "tools/render/Console.h"
#include "tools/render/Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Loading the plug-in as a host does, and giving it the settings asked for.
namespace
{
// The plug-in asked for, else the build tree's when render runs from the
// build tree, else an installed one where hosts look: the home folder first
// (a user's own copy wins), then the system's.
juce::File findPlugin (const Options& o)
{
    if (o.plugin != juce::File())
        return o.plugin;
    const juce::File built (VARNEL_BUILT_VST3);
    const auto self = ownExecutable();
    juce::Array<juce::File> candidates;
    if (self.isAChildOf (juce::File (VARNEL_BUILD_DIR)))
        candidates.add (built);
    for (const auto* folder : { "~/.vst3", "/usr/local/lib/vst3", "/usr/lib/vst3" })
        candidates.add (juce::File (folder).getChildFile (built.getFileName()));
    for (const auto& candidate : candidates)
        if (candidate.exists())
            return candidate;
    throw Failure { "no " + built.getFileName()
                    + " found in ~/.vst3, /usr/local/lib/vst3 or /usr/lib/vst3: install it, or pass --plugin PATH" };
}

// A plug-in path that is not there, or not to be looked at, says why.
void checkPluginFile (const juce::File& bundle)
{
    struct stat st = {};
    if (::stat (bundle.getFullPathName().toRawUTF8(), &st) != 0)
        throw Failure { "cannot load plug-in '" + bundle.getFullPathName() + "': " + reasonOf (errno) };
}

// The --state file's bytes, or why they cannot be read.
juce::MemoryBlock readStateFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    const auto cannot = [&path] (const juce::String& reason) {
        return Failure { "cannot read state file '" + path + "': " + reason };
    };
    struct stat st = {};
    if (::stat (path.toRawUTF8(), &st) != 0)
        throw cannot (reasonOf (errno));
    if (S_ISDIR (st.st_mode))
        throw cannot (reasonOf (EISDIR));
    if (! S_ISREG (st.st_mode)) // a pipe or a device could keep the run waiting
        throw cannot ("not a regular file");
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw cannot (reasonOf (errno));
    juce::MemoryBlock data;
    char buffer[1 << 14];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int error = errno;
            ::close (fd);
            throw cannot (reasonOf (error));
        }
        if (n == 0)
            break;
        data.append (buffer, (size_t) n);
    }
    ::close (fd);
    return data;
}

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

// The plug-in for `channels`: an LV2 bundle holding a mono plug-in beside
// the stereo one gives a mono file to the mono one.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double rate, int block, int channels)
{
    checkPluginFile (bundle);
    std::unique_ptr<juce::AudioPluginFormat> format;
    std::optional<QuietStderr> quiet;
    if (isLv2Bundle (bundle))
        quiet.emplace(), format = lv2FormatWithoutInstalledCopies();
    else
        format = std::make_unique<juce::VST3PluginFormat>();
    juce::OwnedArray<juce::PluginDescription> found;
    format->findAllTypesForFile (found, bundle.getFullPathName());
    // The framework's LV2 hosting names only the bundle's first plug-in; the
    // bundle is loaded now, so the mono one can be asked for by its URI.
    if (! found.isEmpty() && channels == 1 && isLv2Bundle (bundle))
    {
        juce::OwnedArray<juce::PluginDescription> mono;
        format->findAllTypesForFile (mono, VARNEL_LV2_MONO_URI);
        if (! mono.isEmpty())
            found.swapWith (mono);
    }
    if (found.isEmpty())
        throw Failure { "'" + bundle.getFullPathName() + "' is neither a loadable VST3 plug-in nor an LV2 bundle" };
    juce::String error;
    auto instance = format->createInstanceFromDescription (*found[0], rate, block, error);
    if (instance == nullptr)
        throw Failure { "could not load '" + bundle.getFullPathName() + "': " + error };
    return instance;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (100) == name)
            return param;
    throw Failure { "the plug-in has no parameter '" + name + "'" };
}

// A parameter's range as the plug-in writes its ends (a switch's are words).
juce::Range<double> rangeOf (juce::AudioProcessorParameter& param)
{
    return { param.getText (0.0f, 32).getDoubleValue(), param.getText (1.0f, 32).getDoubleValue() };
}

// A value in the parameter's own units, through the host's 0 to 1.
void setPlainValue (juce::AudioProcessorParameter& param, const ParameterInfo& info, double v)
{
    const auto range = rangeOf (param);
    param.setValueNotifyingHost (info.isSwitch ? (v > 0.5 ? 1.0f : 0.0f)
                                               : (float) ((v - range.getStart()) / range.getLength()));
}

float plainValue (juce::AudioProcessorParameter& param, const ParameterInfo& info)
{
    if (info.isSwitch)
        return param.getValue() > 0.5f ? 1.0f : 0.0f;
    const auto range = rangeOf (param);
    return snappedValue (info, (float) (range.getStart() + param.getValue() * range.getLength()));
}

// The blob a hosted state holds, or, for a plug-in that keeps its values in
// ports only (the LV2 with control ports), a blob of its parameters' values.
juce::MemoryBlock stateBlob (juce::AudioPluginInstance& p)
{
    juce::MemoryBlock hosted;
    p.getStateInformation (hosted);
    auto blob = hostedstate::blobOf (hosted);
    if (isAcceptedState (blob))
        return blob;
    ParameterValues values;
    for (const auto* info : parameterTable)
        values[indexOf (*info)] = plainValue (*parameterNamed (p, info->name), *info);
    const auto written = blobOfValues (values);
    return { written.data(), written.size() };
}

// Settings go in once the plug-in is prepared: the framework's LV2 hosting
// makes a new instance as it prepares and would drop values set before.
// `stateFile` holds the --state file's bytes, read before the plug-in loaded.
void applySettings (juce::AudioPluginInstance& p, const Options& o, const std::optional<juce::MemoryBlock>& stateFile)
{
    if (stateFile.has_value())
    {
        const auto& file = *stateFile;
        // A state file is the plug-in's own blob (older ones the VST3
        // hosting's wrapping of it): given to either format in its own form.
        juce::MemoryBlock current;
        p.getStateInformation (current);
        const auto blob = hostedstate::blobOf (file);
        const auto values = restoredValues (bytesOf (blob));
        if (! values.has_value())
            throw Failure { "'" + o.stateIn.getFullPathName() + "' is not a state this plug-in accepts" };
        const auto hosted = hostedstate::withBlob (current, blob);
        if (! hosted.isEmpty())
            p.setStateInformation (hosted.getData(), (int) hosted.getSize());
        else
            for (const auto* info : parameterTable) // a plug-in whose state is its ports
                setPlainValue (*parameterNamed (p, info->name), *info, (*values)[indexOf (*info)]);
    }

    for (const auto& knob : o.knobValues)
    {
        const auto& text = knob.second;
        auto* param = parameterNamed (p, knob.first->name);
        const auto lo = rangeOf (*param).getStart(), hi = rangeOf (*param).getEnd();
        const auto option = knob.first->option;
        const auto v = typedValue (*knob.first, text.toStdString());
        if (! v.has_value())
            throw Failure { juce::String (option) + " must be from " + juce::String (lo) + " to " + juce::String (hi)
                            + ", not '" + text + "'" };
        setPlainValue (*param, *knob.first, *v);
    }

    for (const auto& [info, on] : o.switches)
        parameterNamed (p, info->name)->setValueNotifyingHost (on ? 1.0f : 0.0f);
}
} // namespace
