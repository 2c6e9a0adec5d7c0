// A small LV2 host on lilv, the library most Linux LV2 hosts are built on,
// with none of the plug-in framework in it: it loads one bundle, sets
// parameters the way LV2 hosts do (a control port's value, or a patch:Set
// message on the control sequence for a parameter without a port), renders
// raw planar float audio in blocks, applies presets and saves or restores
// state (port values included) through LV2 state.
//
//   lv2_host BUNDLE IN.raw OUT.raw CHANNELS RATE BLOCK TAIL [id=value ...]
//            [--plugin URI] [--preset URI] [--restore-state FILE] [--save-state FILE]
//
// IN.raw holds CHANNELS planes of float samples; OUT.raw gets the plug-in's
// output planes, TAIL frames longer. A restored state, then a preset, then
// the values given are applied before the first block; a value written
// id=value@FRAME is set at the block that starts at FRAME instead.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace
{
// Gives each URI a small integer and back: names[id] is the text, ids the way in, so both grow
// together. The empty name in slot 0 keeps that index taken, since LV2 reserves 0 for "no URID";
// the first URI mapped gets 1, the second 2, and a repeated one gets its earlier number.
struct UridTable
{
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> names { "" };

    LV2_URID map (const char* uri)
    {
        const auto [it, added] = ids.emplace (uri, (LV2_URID) names.size());
        if (added)
            names.emplace_back (uri);
        return it->second;
    }
};

// One table for the whole process: the plug-in's map and unmap features, the options, the messages
// and the port callbacks must all agree on the numbers.
UridTable urids;
LV2_URID_Map mapFeatureData { &urids, [] (LV2_URID_Map_Handle h, const char* uri) {
                                 return static_cast<UridTable*> (h)->map (uri);
                             } };
LV2_URID_Unmap unmapFeatureData { &urids, [] (LV2_URID_Unmap_Handle h, LV2_URID id) -> const char* {
                                     auto* table = static_cast<UridTable*> (h);
                                     // An id that was never handed out answers null instead of
                                     // reading past the table.
                                     return id < table->names.size() ? table->names[id].c_str() : nullptr;
                                 } };

// Returns the exit code, so main can report and return in one expression.
int fail (const std::string& message)
{
    std::cerr << "lv2_host: " << message << "\n";
    return 1;
}

// The same report for the bool methods: their callers pass the false up to main, which exits with
// 1 without printing again.
bool refuse (const std::string& message)
{
    fail (message);
    return false;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; no error is
// raised here.
std::vector<char> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Atom sequences are aligned to 8 bytes: keep the buffers as 64-bit words.
struct AtomBuffer
{
    // 8192 words of 8 bytes make 65536 bytes, the figure the sequenceSize option tells the
    // plug-in; change the two together.
    std::vector<uint64_t> words = std::vector<uint64_t> (8192);
    LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*> (words.data()); }
    uint32_t capacity() const { return (uint32_t) (words.size() * sizeof (uint64_t)); }
};
struct Arguments
{
    std::string bundle, inPath, outPath, pluginUri, preset, restoreFrom, saveTo;
    int channels = 0, block = 0, tail = 0;
    double rate = 0.0;
    std::vector<std::pair<std::string, float>> settings;       // id, value: before the first block
    std::vector<std::tuple<size_t, std::string, float>> later; // frame, id, value
};

// Fills `a` from the command line, reporting and returning false on the first thing it cannot use.
bool parseArguments (int argc, char** argv, Arguments& a)
{
    // The program's name and seven positional arguments make 8; options and settings start at
    // index 8.
    if (argc < 8)
        return refuse ("usage: lv2_host BUNDLE IN.raw OUT.raw CHANNELS RATE BLOCK TAIL [id=value ...] "
                       "[--plugin URI] [--preset URI] [--restore-state FILE] [--save-state FILE]");
    a.bundle = argv[1];
    // Lilv wants a bundle's URI to end in a slash, as a directory's does.
    if (a.bundle.back() != '/')
        a.bundle += '/';
    a.inPath = argv[2];
    a.outPath = argv[3];
    a.channels = std::atoi (argv[4]);
    a.rate = std::atof (argv[5]);
    a.block = std::atoi (argv[6]);
    a.tail = std::atoi (argv[7]);
    for (int i = 8; i < argc; ++i)
    {
        // An option given last, with no value after it, falls through to the refusal below. A
        // setting such as drive=3.5@1024 splits into id "drive", value 3.5 (strtof stops at the @)
        // and frame 1024; without the @ part it goes to `settings`.
        const std::string arg = argv[i];
        if (arg == "--plugin" && i + 1 < argc)
            a.pluginUri = argv[++i];
        else if (arg == "--preset" && i + 1 < argc)
            a.preset = argv[++i];
        else if (arg == "--restore-state" && i + 1 < argc)
            a.restoreFrom = argv[++i];
        else if (arg == "--save-state" && i + 1 < argc)
            a.saveTo = argv[++i];
        else if (const auto eq = arg.find ('='), at = arg.find ('@');
                 eq != std::string::npos && at != std::string::npos)
            a.later.emplace_back (std::strtoul (arg.c_str() + at + 1, nullptr, 10), arg.substr (0, eq),
                                  std::strtof (arg.c_str() + eq + 1, nullptr));
        else if (eq != std::string::npos)
            a.settings.emplace_back (arg.substr (0, eq), std::strtof (arg.c_str() + eq + 1, nullptr));
        else
            return refuse ("unknown argument " + arg);
    }
    // atoi and atof give 0 for text that is no number, so those arguments are caught here too.
    // Later code relies on this: readPlanes divides by the channels and render steps by the block.
    if (a.channels < 1 || a.channels > 2 || a.block < 1 || a.rate <= 0.0)
        return refuse ("bad channels, rate or block size");
    return true;
}

// IN.raw as CHANNELS planes of `frames` samples each.
std::vector<float> readPlanes (const std::string& path, int channels, size_t& frames)
{
    const auto raw = readFile (path);
    // Whole frames only: 4100 bytes at 2 channels are 1025 samples, so 512 frames, and the odd
    // sample at the end is dropped.
    frames = raw.size() / sizeof (float) / (size_t) channels;
    std::vector<float> planes (frames * (size_t) channels);
    std::memcpy (planes.data(), raw.data(), planes.size() * sizeof (float));
    return planes;
}

// One plug-in instance and the ports this host gives it.
class Host
{
public:
    Host (const Host&) = delete; // the options and features point into it
    Host& operator= (const Host&) = delete;

    // Only loads the bundle's data; instantiate, applySettings, render and saveState then have to
    // be called in that order. The arguments are held by reference and must outlive the host.
    explicit Host (const Arguments& arguments) : a (arguments)
    {
        bundleUri = lilv_new_file_uri (world, nullptr, a.bundle.c_str());
        lilv_world_load_bundle (world, bundleUri);
    }

    ~Host()
    {
        // Null when instantiate was refused before the plug-in was made; then there is only the
        // lilv data to free.
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
        lilv_node_free (bundleUri);
        // Last, because the instance and the nodes were made from this world.
        lilv_world_free (world);
    }

    // Loads the plug-in the arguments name (or the bundle's only one), as a
    // host does: refused if it needs a feature this host does not offer.
    bool instantiate()
    {
        // Only the one bundle was loaded into this world, so this list holds its plug-ins and not
        // those installed on the system.
        const LilvPlugins* plugins = lilv_world_get_all_plugins (world);
        if (! a.pluginUri.empty())
        {
            LilvNode* uri = lilv_new_uri (world, a.pluginUri.c_str());
            plugin = lilv_plugins_get_by_uri (plugins, uri);
            lilv_node_free (uri);
            if (plugin == nullptr)
                return refuse ("no plug-in " + a.pluginUri + " in " + a.bundle);
        }
        else if (lilv_plugins_size (plugins) != 1)
            return refuse ("expected one plug-in in " + a.bundle + ", or --plugin URI");
        else
            plugin = lilv_plugins_get (plugins, lilv_plugins_begin (plugins));
        // Kept as a copy: writeMessages builds the parameters' URIs from it.
        pluginUri = lilv_node_as_uri (lilv_plugin_get_uri (plugin));

        // Checked before instantiating, so that a refusal can name the feature. With several
        // missing, the last one found is named.
        LilvNodes* required = lilv_plugin_get_required_features (plugin);
        std::string missing;
        LILV_FOREACH (nodes, it, required)
        {
            const std::string uri = lilv_node_as_uri (lilv_nodes_get (required, it));
            bool offered = false;
            // The array ends in a null pointer, which the test skips.
            for (const auto* f : features)
                offered = offered || (f != nullptr && uri == f->URI);
            if (! offered)
                missing = uri;
        }
        lilv_nodes_free (required);
        if (! missing.empty())
            return refuse ("plug-in requires unsupported feature " + missing);

        instance = lilv_plugin_instantiate (plugin, a.rate, features);
        if (instance == nullptr)
            return refuse ("instantiation failed");
        return connectPorts();
    }

    // The restored state, then the preset, then the values given for ports;
    // values for parameters without a port go out as messages at the first block.
    bool applySettings()
    {
        // The order decides who wins: each step writes over port values left by the one before, so
        // a value on the command line beats the preset, and the preset beats the restored state.
        if (! a.restoreFrom.empty())
        {
            const auto text = readFile (a.restoreFrom);
            if (! restore (lilv_state_new_from_string (world, &mapFeatureData,
                                                       std::string (text.begin(), text.end()).c_str())))
                return refuse ("could not read state " + a.restoreFrom);
        }
        if (! a.preset.empty())
        {
            LilvNode* presetUri = lilv_new_uri (world, a.preset.c_str());
            // A preset's description may sit in a file of its own that the bundle's manifest only
            // points to; it has to be loaded before a state can be made from it.
            lilv_world_load_resource (world, presetUri);
            LilvState* state = lilv_state_new_from_world (world, &mapFeatureData, presetUri);
            lilv_node_free (presetUri);
            if (! restore (state))
                return refuse ("no preset " + a.preset);
        }
        // An id that is an input control port's symbol is written straight to the port. Another id
        // is taken for a portless parameter and queued. If a port is given twice, the later value
        // stays; queued messages all go out, in order.
        for (const auto& [id, value] : a.settings)
            if (const auto port = controlBySymbol.find (id); port != controlBySymbol.end())
                controls[port->second] = value;
            else
                messages.emplace_back (id, value);
        return true;
    }

    // The input and TAIL frames after it, block by block, as planes.
    std::vector<float> render (const std::vector<float>& input, size_t frames)
    {
        const auto block = (size_t) a.block;
        // These buffers live only as long as this call, and the plug-in keeps pointers to them, so
        // the instance must not be run after render returns.
        std::vector<float> inBlock[2] = { std::vector<float> (block), std::vector<float> (block) };
        std::vector<float> outBlock[2] = { std::vector<float> (block), std::vector<float> (block) };
        for (size_t ch = 0; ch < width(); ++ch)
        {
            lilv_instance_connect_port (instance, audioIns[ch], inBlock[ch].data());
            lilv_instance_connect_port (instance, audioOuts[ch], outBlock[ch].data());
        }

        // Output planes are `total` long, input planes `frames` long, so the two are indexed
        // differently below.
        const size_t total = frames + (size_t) a.tail;
        std::vector<float> output (total * width());
        for (size_t pos = 0; pos < total; pos += block)
        {
            // The last block may be short: 1100 frames in blocks of 512 run as 512, 512 and 76.
            // The options allow this by declaring a minimum length of 1.
            const auto n = (uint32_t) std::min (block, total - pos);
            // A timed value needs a block starting exactly at its frame. With blocks of 512, @1024
            // is set before the third block, while @1000 matches none. Only control ports are
            // looked up here.
            for (const auto& [frame, id, value] : a.later)
                if (frame == pos && controlBySymbol.count (id) != 0)
                    controls[controlBySymbol[id]] = value;
            for (size_t ch = 0; ch < width(); ++ch)
                for (uint32_t i = 0; i < n; ++i)
                {
                    const size_t frame = pos + i;
                    // A plug-in with more channels than the input gets the last plane again, so
                    // mono feeds both sides of a stereo one; with fewer, the extra plane is not
                    // read. Past the input's end the tail is fed silence.
                    inBlock[ch][i] = frame < frames ? input[std::min (ch, (size_t) a.channels - 1) * frames + frame]
                                                    : 0.0f;
                }
            // Before every run, not just the first: the control sequence must be emptied again and
            // the notify buffer reset.
            writeMessages (pos == 0);
            lilv_instance_run (instance, n);
            for (size_t ch = 0; ch < width(); ++ch)
                std::copy (outBlock[ch].begin(), outBlock[ch].begin() + n,
                           output.begin() + (std::ptrdiff_t) (ch * total + pos));
        }
        return output;
    }

    // Called after render, so the port values saved include those set on the way. getPort hands
    // lilv the values by symbol, and the plug-in adds its own state through the state features.
    void saveState (const std::string& path)
    {
        LilvState* state = lilv_state_new_from_instance (plugin, instance, &mapFeatureData, nullptr, nullptr, nullptr,
                                                         nullptr, getPort, &ports, LV2_STATE_IS_POD, stateFeatures);
        char* text = lilv_state_to_string (world, &mapFeatureData, &unmapFeatureData, state, "urn:varnel:test-state",
                                           nullptr);
        std::ofstream (path) << text;
        // The text was allocated by lilv and has to be released by it.
        lilv_free (text);
        lilv_state_free (state);
    }

private:
    // First among the members, because the initialisers of maxBlock and sampleRate below read it.
    const Arguments& a;
    LilvWorld* world = lilv_world_new();
    LilvNode* bundleUri = nullptr;
    const LilvPlugin* plugin = nullptr;
    std::string pluginUri;
    LilvInstance* instance = nullptr;

    // The options hold pointers to these, so they are members and not locals of instantiate.
    const int32_t maxBlock = a.block, minBlock = 1, sequenceSize = 65536;
    const float sampleRate = (float) a.rate;
    // Each entry gives a key, the value's size and type, and a pointer to it; the zeroed entry at
    // the end is how the plug-in finds the end of the list.
    const LV2_Options_Option options[5] = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t),
          urids.map (LV2_ATOM__Int), &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t),
          urids.map (LV2_ATOM__Int), &minBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), urids.map (LV2_ATOM__Int),
          &sequenceSize },
        { LV2_OPTIONS_INSTANCE, 0, urids.map ("http://lv2plug.in/ns/ext/parameters#sampleRate"), sizeof (float),
          urids.map (LV2_ATOM__Float), &sampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapFeature { LV2_URID__map, &mapFeatureData };
    const LV2_Feature unmapFeature { LV2_URID__unmap, &unmapFeatureData };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, (void*) options };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    // What the plug-in is offered, and what its required features are checked against. The null
    // ends the list.
    const LV2_Feature* features[5] = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };
    const LV2_Feature* stateFeatures[3] = { &mapFeature, &unmapFeature, nullptr };

    // One value per port, indexed by port number, with unused slots for audio and atom ports.
    // Control ports are connected to these elements, so the vector must not be resized once
    // connectPorts has run.
    std::vector<float> controls;
    // Input control ports only, by symbol; a symbol not in here cannot be set, restored or saved.
    std::map<std::string, uint32_t> controlBySymbol;
    std::vector<uint32_t> audioIns, audioOuts;
    AtomBuffer control, notify;
    std::vector<std::pair<std::string, float>> messages; // parameters without a port

    // Port values in and out of a state, by symbol, as hosts keep them.
    struct Ports
    {
        // References to the host's own members, so that the static callbacks, which get only a
        // user pointer, reach the live values.
        std::map<std::string, uint32_t>& bySymbol;
        std::vector<float>& values;
    } ports { controlBySymbol, controls };

    // The plug-in's channel count, not the file's; connectPorts makes sure that inputs and outputs
    // match and number one or two.
    size_t width() const { return audioOuts.size(); }

    // Control ports start at their defaults; the atom ports get the message buffers.
    bool connectPorts()
    {
        LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
        LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
        LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
        const uint32_t numPorts = lilv_plugin_get_num_ports (plugin);
        // Sized for every port before the first address is taken, so the pointers given out below
        // stay valid.
        controls.assign (numPorts, 0.0f);
        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (plugin, i);
            const bool isInput = lilv_port_is_a (plugin, port, inputClass);
            if (lilv_port_is_a (plugin, port, audioClass))
                (isInput ? audioIns : audioOuts).push_back (i);
            else if (lilv_port_is_a (plugin, port, atomClass))
                lilv_instance_connect_port (instance, i, isInput ? control.sequence() : notify.sequence());
            else if (lilv_port_is_a (plugin, port, controlClass))
            {
                LilvNode* defaultValue = nullptr;
                // Lilv leaves the default null when the port declares none; the value is then 0.
                // Minimum and maximum are not asked for.
                lilv_port_get_range (plugin, port, &defaultValue, nullptr, nullptr);
                controls[i] = defaultValue != nullptr ? lilv_node_as_float (defaultValue) : 0.0f;
                lilv_node_free (defaultValue);
                // Output controls are connected as well, since the plug-in needs somewhere to
                // write them, but they get no symbol entry.
                lilv_instance_connect_port (instance, i, &controls[i]);
                if (isInput)
                    controlBySymbol[lilv_node_as_string (lilv_port_get_symbol (plugin, port))] = i;
            }
        }
        for (auto* node : { audioClass, atomClass, controlClass, inputClass })
            lilv_node_free (node);
        // Audio ports are only counted here; render connects them once it has buffers.
        if (audioIns.size() != width() || width() < 1 || width() > 2)
            return refuse ("expected one or two audio inputs, as many outputs");
        lilv_instance_activate (instance);
        return true;
    }

    // Takes ownership of the state and frees it. Null, which lilv gives when it could not read or
    // find one, returns false, and the caller says what was missing.
    bool restore (LilvState* state)
    {
        if (state == nullptr)
            return false;
        lilv_state_restore (state, instance, setPort, &ports, 0, stateFeatures);
        lilv_state_free (state);
        return true;
    }

    // Lilv calls this for each port value in a state. Unknown symbols and values that are not a
    // single float are passed over, leaving the port as it was.
    static void setPort (const char* symbol, void* user, const void* value, uint32_t size, uint32_t type)
    {
        auto& p = *static_cast<Ports*> (user);
        const auto it = p.bySymbol.find (symbol);
        if (it != p.bySymbol.end() && size == sizeof (float) && type == urids.map (LV2_ATOM__Float))
            std::memcpy (&p.values[it->second], value, sizeof (float));
    }

    // The counterpart of setPort. The pointer goes straight into `controls`, so nothing is
    // allocated for the caller to free.
    static const void* getPort (const char* symbol, void* user, uint32_t* size, uint32_t* type)
    {
        auto& p = *static_cast<Ports*> (user);
        const auto it = p.bySymbol.find (symbol);
        if (it == p.bySymbol.end())
            return nullptr;
        *size = sizeof (float);
        *type = urids.map (LV2_ATOM__Float);
        return &p.values[it->second];
    }

    // The control sequence for a block: a patch:Set per portless parameter
    // in the first one, empty after; the notify buffer made ready for output.
    void writeMessages (bool first)
    {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init (&forge, &mapFeatureData);
        // Starting again at the front of the buffer is what discards the previous block's events.
        lv2_atom_forge_set_buffer (&forge, (uint8_t*) control.words.data(), control.capacity());
        LV2_Atom_Forge_Frame sequenceFrame;
        lv2_atom_forge_sequence_head (&forge, &sequenceFrame, 0);
        if (first)
            for (const auto& [id, value] : messages)
            {
                LV2_Atom_Forge_Frame objectFrame;
                // Frame 0 of the block, so the values hold from the first sample.
                lv2_atom_forge_frame_time (&forge, 0);
                lv2_atom_forge_object (&forge, &objectFrame, 0, urids.map (LV2_PATCH__Set));
                lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__property));
                // A parameter's URI is the plug-in's, a colon and the id: "drive" on
                // urn:example:amp becomes urn:example:amp:drive. A plug-in that names its
                // parameters otherwise will not recognise the message.
                lv2_atom_forge_urid (&forge, urids.map ((pluginUri + ":" + id).c_str()));
                lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__value));
                lv2_atom_forge_float (&forge, value);
                // Closes the object before the next event starts; the forge adds what is written
                // to the size of every frame still open.
                lv2_atom_forge_pop (&forge, &objectFrame);
            }
        lv2_atom_forge_pop (&forge, &sequenceFrame);
        // By LV2 convention an output atom port holds, before each run, a chunk whose size is the
        // room for its body: 65536 less the 8-byte header, 65528. The plug-in overwrites both
        // fields with its own sequence, so they are set again for every block.
        notify.sequence()->atom.size = notify.capacity() - (uint32_t) sizeof (LV2_Atom);
        notify.sequence()->atom.type = urids.map (LV2_ATOM__Chunk);
    }
};
} // namespace

// Parses, reads the input, renders and writes the output planes, returning 0 on success and 1 on a
// reported failure.
int main (int argc, char** argv)
{
    Arguments a;
    if (! parseArguments (argc, argv, a))
        return 1;
    size_t frames = 0;
    const auto input = readPlanes (a.inPath, a.channels, frames);

    std::vector<float> output;
    {
        // The inner scope ends the plug-in and the lilv world before the output is written; only
        // the rendered samples leave it.
        Host host (a);
        if (! host.instantiate() || ! host.applySettings())
            return 1;
        output = host.render (input, frames);
        if (! a.saveTo.empty())
            host.saveState (a.saveTo);
    }

    std::ofstream out (a.outPath, std::ios::binary);
    out.write (reinterpret_cast<const char*> (output.data()), (std::streamsize) (output.size() * sizeof (float)));
    return out ? 0 : fail ("could not write " + a.outPath);
}
