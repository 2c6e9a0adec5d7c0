#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// The seven parameters, once: the processor's layout and raw values, the state
// repair, the editor's dials, the render tool's options and the tests read
// them here. A new parameter is a row here, its place in `parameterTable`, and
// its sound.
//
// Like all of core/, in the global namespace with external linkage (inline
// functions, inline variables): every unit of a binary shares one table, so
// indexOf's addresses hold across units.
// How a value reads on the panel and in the render tool's summary.
enum class Readout
{
    wholeNumber, // 35
    decibels,    // +1.5 dB, 0.0 dB, -18.0 dB
    percent,     // 25%
    onOff,       // On, Off
};

struct ParameterInfo
{
    const char* id;                           // stored in projects and LV2 URIs: never changes
    const char* name;                         // what hosts list
    bool isSwitch;                            // a two-state switch rather than a continuous range
    float start, end, interval, defaultValue; // in the parameter's own units
    Readout readout;
    const char* option;   // the render tool's option; a switch's gets -on and -off
    const char* tooltip;  // also the control's accessibility description
    const char* subtitle; // painted under a dial's caption
    int versionHint;      // the framework's parameter version hint, as first published
    int since;            // the first release whose stored states hold it
};

// Laid out as a table, a parameter a row.
// clang-format off
namespace params
{
inline constexpr ParameterInfo drive { "drive", "Drive", false, 0.0f, 100.0f, 1.0f, 35.0f, Readout::wholeNumber, "--drive",
                                       "Sets how quickly the amp breaks up when you play harder.", "Clean to breakup", 1, 1 };
inline constexpr ParameterInfo body { "body", "Body", false, 0.0f, 100.0f, 1.0f, 50.0f, Readout::wholeNumber, "--body",
                                      "Sets fullness ahead of breakup.", "Low-end weight", 1, 1 };
inline constexpr ParameterInfo voice { "voice", "Voice", false, 0.0f, 100.0f, 1.0f, 47.0f, Readout::wholeNumber, "--voice",
                                       "Shapes note definition and midrange presence through the cab.", "Mix presence", 1, 1 };
inline constexpr ParameterInfo response { "response", "Response", false, 0.0f, 100.0f, 1.0f, 54.0f, Readout::wholeNumber,
                                          "--response",
                                          "Firm keeps fast lines clear. Bloom lets held notes carry longer.",
                                          "Firm to bloom", 1, 1 };
inline constexpr ParameterInfo level { "level", "Level", false, -18.0f, 6.0f, 0.1f, 0.0f, Readout::decibels, "--level",
                                       "Changes final volume after the amp and cabinet, without changing breakup.",
                                       "Output only", 1, 1 };
inline constexpr ParameterInfo roomAmount {
    "roomAmount", "Room", false, 0.0f, 100.0f, 1.0f, 25.0f, Readout::percent, "--room-amount",
    "Adjust short room reflections without changing the direct amp level. Turn on with the Room switch.",
    "Short reflections", 1, 2
};
inline constexpr ParameterInfo roomOn { "roomOn", "Room On", true, 0.0f, 1.0f, 1.0f, 0.0f, Readout::onOff, "--room",
                                        "Switch the short post-cab room on or off. Your Room amount is kept.", "", 1, 2 };
} // namespace params
// clang-format on

// Layout order: the order hosts list the parameters in, and the panel's
// dials from left to right.
inline constexpr std::array<const ParameterInfo*, 7> parameterTable { &params::drive, &params::body,
                                                                      &params::voice, &params::response,
                                                                      &params::level, &params::roomAmount,
                                                                      &params::roomOn };

inline constexpr std::size_t parameterCount = parameterTable.size();

// Where a parameter stands in the table (and in every array indexed by it).
constexpr std::size_t indexOf (const ParameterInfo& info)
{
    for (std::size_t i = 0; i < parameterCount; ++i)
        if (parameterTable[i] == &info)
            return i;
    return parameterCount;
}

// One value per parameter in its own units, in table order.
using ParameterValues = std::array<float, parameterCount>;

constexpr ParameterValues defaultParameterValues()
{
    ParameterValues values {};
    for (std::size_t i = 0; i < parameterCount; ++i)
        values[i] = parameterTable[i]->defaultValue;
    return values;
}

inline const ParameterInfo* parameterWithId (const std::string& id)
{
    for (const auto* info : parameterTable)
        if (id == info->id)
            return info;
    return nullptr;
}

// A value on the parameter's step grid and inside its range, in the same
// float arithmetic as the framework's ranges, so a value a host sends any
// format plays as the same setting.
inline float snappedValue (const ParameterInfo& info, float value)
{
    if (info.interval > 0.0f)
        value = info.start + info.interval * std::floor ((value - info.start) / info.interval + 0.5f);
    return (value <= info.start || info.end <= info.start) ? info.start : (value >= info.end ? info.end : value);
}

// A host's 0..1 in the parameter's own units, and back: linear, in the
// framework's float arithmetic (so a VST3 host's value lands where the
// framework's own range would put it).
inline float plainFromNormalised (const ParameterInfo& info, float proportion)
{
    proportion = proportion < 0.0f ? 0.0f : (1.0f < proportion ? 1.0f : proportion);
    return info.start + (info.end - info.start) * proportion;
}

inline float normalisedFromPlain (const ParameterInfo& info, float plain)
{
    const float proportion = (plain - info.start) / (info.end - info.start);
    return proportion < 0.0f ? 0.0f : (1.0f < proportion ? 1.0f : proportion);
}

// The switch rule, once: where a switch's value comes from decides where it
// turns on, and each source keeps what it has always meant. A host's live
// value in the switch's own units (an LV2 toggled port, a CLAP event) is on
// anywhere above its start; a stored one plays the nearer end (the grid
// projects were saved on); a value already played is on strictly above half,
// so what is not a number stays off.
enum class SwitchFrom
{
    host,
    stored,
};

inline bool switchIsOn (float played)
{
    return played > 0.5f;
}

inline float switchValue (const ParameterInfo& info, float value, SwitchFrom from)
{
    if (from == SwitchFrom::host)
        return value > info.start ? info.end : info.start;
    return snappedValue (info, value);
}

// The one path from a host's value to the value played, for every format:
// each wrapper turns what its host sends into the parameter's own units (a
// VST3 host's 0..1 through plainFromNormalised, an LV2 port's or a CLAP
// event's value as it is), and this puts it on the step grid, inside the
// range. What is not a number plays the default.
inline float playedValue (const ParameterInfo& info, float plain)
{
    if (! std::isfinite (plain))
        return info.defaultValue;
    if (info.isSwitch)
        return switchValue (info, plain, SwitchFrom::host);
    return snappedValue (info, plain);
}

// A block's values as played, from the values a host has set, in table order.
inline ParameterValues playedValues (const ParameterValues& plain)
{
    ParameterValues played;
    for (std::size_t i = 0; i < parameterCount; ++i)
        played[i] = playedValue (*parameterTable[i], plain[i]);
    return played;
}

// A decimal number in text, with an optional sign and exponent and spaces
// around it, finite as a float. Anything else is no number.
inline std::optional<double> numberInText (std::string_view text)
{
    const auto blank = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (! text.empty() && blank (text.front()))
        text.remove_prefix (1);
    while (! text.empty() && blank (text.back()))
        text.remove_suffix (1);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix (1);
    double value = 0.0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || ! std::isfinite (value)
        || ! std::isfinite ((float) value))
        return {};
    return value;
}

// What follows a value's number: " dB", "%" or nothing.
inline const char* unitSuffix (Readout readout)
{
    return readout == Readout::decibels ? " dB" : readout == Readout::percent ? "%" : "";
}

// A value as the panel reads it out: whole numbers round halves to even,
// decibels show one decimal and a plus sign above zero.
inline std::string readoutText (const ParameterInfo& info, double value)
{
    char text[64];
    switch (info.readout)
    {
        case Readout::decibels:
            std::snprintf (text, sizeof text, "%s%.1f dB", value > 0.0 ? "+" : "", value);
            break;
        case Readout::onOff:
            return switchIsOn ((float) value) ? "On" : "Off";
        case Readout::wholeNumber:
        case Readout::percent:
            std::snprintf (text, sizeof text, "%d%s", (int) std::nearbyint (value), unitSuffix (info.readout));
            break;
    }
    return text;
}

// A value as a user types it: a number inside the range, with or without the
// read-out's unit; a switch also takes "On" and "Off". Not yet on the grid.
inline std::optional<double> typedValue (const ParameterInfo& info, std::string_view text)
{
    const auto blank = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (! text.empty() && blank (text.back()))
        text.remove_suffix (1);
    const auto endsWith = [&text] (std::string_view end) {
        if (text.size() < end.size())
            return false;
        for (std::size_t i = 0; i < end.size(); ++i)
            if ((text[text.size() - end.size() + i] | 0x20) != (end[i] | 0x20))
                return false;
        return true;
    };
    std::optional<double> value;
    if (info.readout == Readout::onOff && (endsWith ("on") || endsWith ("off")))
    {
        const bool on = endsWith ("on");
        text.remove_suffix (on ? 2 : 3);
        if (text.find_first_not_of (" \t\n\r") == text.npos)
            value = on ? info.end : info.start;
    }
    else
    {
        const std::string_view unit = info.readout == Readout::decibels  ? "dB"
                                      : info.readout == Readout::percent ? "%"
                                                                         : "";
        if (! unit.empty() && endsWith (unit))
            text.remove_suffix (unit.size());
        value = numberInText (text);
    }
    if (! value.has_value() || *value < info.start || *value > info.end)
        return {};
    return value;
}

// What a typed value plays: on the grid, as a host that sends it hears it.
inline std::optional<float> valueFromText (const ParameterInfo& info, std::string_view text)
{
    const auto typed = typedValue (info, text);
    if (! typed.has_value())
        return {};
    return playedValue (info, (float) *typed);
}
