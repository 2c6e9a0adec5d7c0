/*
 * Steps the amp channel and the room one sample per call, keeping all running state in the
 * AmpChannel and RoomStage objects passed in. The amp path filters the input, follows its level
 * with envelopes that steer the drive, then shapes, filters and saturates the result. The room
 * path feeds its delay lines, adds the taps while the mix is above zero, and advances last. Float
 * rounding depends on grouping, so reordering terms or merging constants can change the last bit.
 */
#pragma once

// The tone engine written out operation by operation, one sample at a time,
// exactly as specified: the oracle the optimised product paths must match bit
// for bit. Tests only.
#include "dsp/AmpChannel.h"
#include "dsp/RoomStage.h"

namespace
{
inline float clampTo (float v, float lo, float hi)
{
    // NaN fails both comparisons and comes back unchanged, so the caller has to remove it first.
    return v > hi ? hi : (v < lo ? lo : v);
}

inline bool isInfOrNaN (float x)
{
    // The exponent bits are all ones just for infinities and NaN; an integer test still works
    // where the compiler assumes finite math.
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

// 0.301447 is saturate (0.31) in single precision, so 0 maps to 0.
inline float referenceDriveShaper (float x)
{
    return (saturate (x + 0.31f) - 0.301447f) * 0.49f + saturate (x) * 0.51f;
}

float referenceProcessSample (AmpChannel& ch, float x)
{
    if (isInfOrNaN (x))
        x = 0.0f;
    const float d = clampTo (x, -8.0f, 8.0f);

    // A reference, so each call moves the stored settings one step: from 1 toward 2 with a
    // coefficient of 0.25 gives 1.25. The gains below read the new values.
    auto& cur = ch.currentSettings;
    const auto& tgt = ch.targetSettings;
    cur.driveGain = (tgt.driveGain - cur.driveGain) * ch.smoothingCoeff + cur.driveGain;
    cur.driveTrim = (tgt.driveTrim - cur.driveTrim) * ch.smoothingCoeff + cur.driveTrim;
    cur.bodyShelf = (tgt.bodyShelf - cur.bodyShelf) * ch.smoothingCoeff + cur.bodyShelf;
    cur.voiceBlend = (tgt.voiceBlend - cur.voiceBlend) * ch.smoothingCoeff + cur.voiceBlend;
    cur.bloomDepth = (tgt.bloomDepth - cur.bloomDepth) * ch.smoothingCoeff + cur.bloomDepth;
    cur.outputGain = (tgt.outputGain - cur.outputGain) * ch.smoothingCoeff + cur.outputGain;

    const float h = d - ch.lowCut.process (d);
    const float y = ch.bodyFilter.process (h) * cur.bodyShelf + h;
    const float m = ch.midFilter.process (y);

    // Dynamics: a pick attack holds the bloom back, a ringing note lets it rise.
    const float a = std::fabs (m);
    ch.fastEnvelope = (a - ch.fastEnvelope) * (a > ch.fastEnvelope ? ch.attackCoeff : ch.releaseCoeff)
                      + ch.fastEnvelope;
    // Follows the fast envelope just updated, not the raw level, so these updates must keep their
    // order.
    ch.averageEnvelope = (ch.fastEnvelope - ch.averageEnvelope) * ch.averageCoeff + ch.averageEnvelope;
    ch.peakEnvelope = (ch.fastEnvelope - ch.peakEnvelope)
                          * (ch.fastEnvelope > ch.peakEnvelope ? ch.attackCoeff : ch.peakReleaseCoeff)
                      + ch.peakEnvelope;
    // A fast envelope of 0.147 over an average of 0.097 gives 0.05 / 0.1 = 0.5. The 0.003 keeps
    // the division finite in silence.
    const float transient = clampTo ((ch.fastEnvelope - ch.averageEnvelope) / (ch.averageEnvelope + 0.003f), 0.0f,
                                     1.0f);
    const float decay = clampTo (((ch.peakEnvelope - ch.fastEnvelope) * 1.5f) / (ch.peakEnvelope + 0.003f), 0.0f, 1.0f);
    // Gates the bloom: 0 up to an average of 0.0014, full from about 0.0067.
    const float signalPresent = clampTo ((ch.averageEnvelope - 0.0014f) * 190.0f, 0.0f, 1.0f);
    const float bloomTarget = ((1.0f - transient) * signalPresent) * (decay * 0.68f + 0.32f);
    ch.bloomEnvelope = (bloomTarget - ch.bloomEnvelope)
                           * (bloomTarget > ch.bloomEnvelope ? ch.bloomRiseCoeff : ch.bloomFallCoeff)
                       + ch.bloomEnvelope;
    ch.sagEnvelope = (clampTo ((ch.fastEnvelope * 0.64f) * cur.driveGain, 0.0f, 1.0f) - ch.sagEnvelope) * ch.sagCoeff
                     + ch.sagEnvelope;

    // A full transient leaves 35% of the bloom boost; a sag envelope of 1 divides the drive by
    // 1.19.
    const float v = ((((1.0f - transient * 0.65f) * (ch.bloomEnvelope * cur.bloomDepth)) * 1.03f + 1.0f)
                     * (m * cur.driveGain))
                    / (ch.sagEnvelope * 0.19f + 1.0f);

    // The shaper is also evaluated half-way to the previous input, which
    // tames the aliasing of the hard asymmetric curve.
    const float s = referenceDriveShaper (v);
    const float sm = referenceDriveShaper ((v + ch.lastDriveInput) * 0.5f);
    // lastShaped still holds the previous sample's value here, so it is replaced only afterwards;
    // the three weights add up to 1.
    const float z = (sm * 0.58f + ch.lastShaped * 0.21f) + s * 0.21f;
    ch.lastShaped = s;
    ch.lastDriveInput = v;

    const float w = z - ch.dcBlock.process (z);
    // 0.10960722 is saturate (0.11) in single precision, so silence stays exactly 0.
    const float u = (saturate (w * 1.06f + 0.11f) - 0.10960722f) * 0.78f + w * 0.22f;

    float c = u;
    for (auto& section : ch.cabinet.sections)
        c = section.process (c);
    const float p = ch.presenceFilter.process (c);
    const float q = (p - c) * (cur.voiceBlend * 0.75f) + c;

    return (saturate (((q * 0.72f) * cur.driveTrim) * 1.2f) / 1.2f) * cur.outputGain;
}

namespace referenceroom
{
inline void write (RoomStage& r, int ch, float x)
{
    r.lowCutState[ch] = (x - r.lowCutState[ch]) * r.lowCutCoeff + r.lowCutState[ch];
    // Subtracting the first follower removes the lows and the second smooths the highs, so the
    // line stores a band-limited signal.
    r.bandState[ch] = ((x - r.lowCutState[ch]) - r.bandState[ch]) * r.highCutCoeff + r.bandState[ch];
    r.lines[ch][r.writePos] = r.bandState[ch];
}

inline std::size_t readPosition (const RoomStage& r, std::size_t tap)
{
    const auto delay = r.tapDelays[tap];
    // Wraps around the ring: write position 10, delay 30 and length 100 read index 80.
    return r.writePos >= delay ? r.writePos - delay : r.writePos - delay + r.lineLength;
}

inline void advance (RoomStage& r)
{
    r.mixCurrent = (r.mixTarget - r.mixCurrent) * r.mixSmoothCoeff + r.mixCurrent;
    // Closes the last tiny gap, so a mix faded out lands on exactly 0 and the tap sums are
    // skipped.
    if (std::fabs (r.mixCurrent - r.mixTarget) < 0.000001f)
        r.mixCurrent = r.mixTarget;
    if (++r.writePos == r.lineLength)
        r.writePos = 0;
}
} // namespace referenceroom

inline void referenceProcessStereo (RoomStage& r, float& left, float& right)
{
    if (r.lineLength == 0)
        return;
    // The lines are fed even at a mix of 0, so recent sound is already in them when the mix rises.
    referenceroom::write (r, 0, left);
    referenceroom::write (r, 1, right);
    if (r.mixCurrent > 0.0f)
    {
        float leftSum = 0.0f, rightSum = 0.0f;
        for (std::size_t i = 0; i < numReflectionTaps; ++i)
            leftSum = leftSum + reflectionTaps[i].leftGain * r.lines[0][referenceroom::readPosition (r, i)];
        for (std::size_t i = 0; i < numReflectionTaps; ++i)
            rightSum = rightSum + reflectionTaps[i].rightGain * r.lines[1][referenceroom::readPosition (r, i)];
        left = (r.mixCurrent * 0.58f) * leftSum + left;
        right = (r.mixCurrent * 0.58f) * rightSum + right;
    }
    referenceroom::advance (r);
}

inline void referenceProcessMono (RoomStage& r, float& sample)
{
    if (r.lineLength == 0)
        return;
    referenceroom::write (r, 0, sample);
    if (r.mixCurrent > 0.0f)
    {
        float sum = 0.0f;
        for (std::size_t i = 0; i < numReflectionTaps; ++i)
        {
            const float monoGain = (reflectionTaps[i].leftGain + reflectionTaps[i].rightGain) * 0.5f;
            sum = sum + monoGain * r.lines[0][referenceroom::readPosition (r, i)];
        }
        sample = (r.mixCurrent * 0.58f) * sum + sample;
    }
    referenceroom::advance (r);
}

} // namespace
