#pragma once

// How long the room rings on after the input stops. Hosts that can ask the
// plug-in (VST3) get it from the processor; tools that drive a format which
// cannot carry it (LV2) read it here.
constexpr double tailLengthSeconds = 0.16;
