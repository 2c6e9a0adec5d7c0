#pragma once

#include "lv2/Lv2Ports.h"
#include "core/Base64.h"
#include "core/StateBlob.h"

// How LV2 sessions saved by the framework-built LV2 hold the plug-in's state
// blob: in the framework's own base64 (core/Base64.h), as one string property. The
// control-port LV2 reads such a session's values from it, and writes them
// back the same way while they are not yet in the host's ports.
namespace
{
// In port order, which is table order.
using PortValues = ParameterValues;
static_assert (numControlPorts == parameterCount);

// The property the framework-built LV2 stored the blob under.
constexpr auto lv2BlobProperty = VARNEL_LV2_URI ":StateString";
} // namespace
