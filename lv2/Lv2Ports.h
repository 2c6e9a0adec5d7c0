#pragma once

#include "core/Parameters.h"

#include <cstddef>
#include <cstdint>

// The LV2 plug-ins' ports: one control input per parameter in table order
// (so a port's index and symbol follow from the table), then the audio
// inputs, then the audio outputs. The plug-in, its Turtle and the tests
// all read them here.
namespace
{
constexpr std::uint32_t numControlPorts = (std::uint32_t) parameterCount;

constexpr std::uint32_t controlPortIndex (const ParameterInfo& info)
{
    return (std::uint32_t) indexOf (info);
}

struct Lv2PortLayout
{
    int channels; // 1 for the mono plug-in, 2 for the stereo one

    std::uint32_t input (int ch) const { return numControlPorts + (std::uint32_t) ch; }
    std::uint32_t output (int ch) const { return numControlPorts + (std::uint32_t) (channels + ch); }
    std::uint32_t numPorts() const { return numControlPorts + 2u * (std::uint32_t) channels; }
    bool isInput (std::uint32_t port) const { return port >= input (0) && port < output (0); }
    bool isOutput (std::uint32_t port) const { return port >= output (0) && port < numPorts(); }
    int channelOf (std::uint32_t port) const { return (int) ((port - numControlPorts) % (std::uint32_t) channels); }
};

// The LV2 unit of a parameter's value, if it has one.
inline const char* lv2Unit (const ParameterInfo& info)
{
    switch (info.readout)
    {
        case Readout::decibels:
            return "units:db";
        case Readout::percent:
            return "units:pc";
        case Readout::wholeNumber:
        case Readout::onOff:
            break;
    }
    return nullptr;
}
} // namespace
