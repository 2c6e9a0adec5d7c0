#pragma once

// The engines driven one sample at a time, the way the oracle steps and the
// way a host with one-sample blocks drives them. Tests only.
#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"

namespace
{
inline float processOne (AmpChannel& ch, float x)
{
    ch.processBlock (&x, 1);
    return x;
}

inline void processOneStereo (RoomStage& r, float& left, float& right)
{
    r.processStereoBlock (&left, &right, 1);
}

inline void processOneMono (RoomStage& r, float& sample)
{
    r.processMonoBlock (&sample, 1);
}
} // namespace
