#pragma once

#include "dsp/Lanes.h"

#include <cmath>
#include <math.h>

// Filter building blocks of the amp voice. Single precision throughout; the
// design rules are written operation by operation because the voicing is
// pinned down to the rounding of each step. The filters also run over vector
// lanes, independent filters side by side; designs are made in plain float.
namespace
{
constexpr float twoPi = 6.2831855f;

template <typename V>
struct BasicOnePole
{
    V coeff = splat<V> (0.0f);
    V state = splat<V> (0.0f);

    V process (V x)
    {
        state = (x - state) * coeff + state;
        return state;
    }

    // angularFrequency is 2π·f, formed in single precision by the caller.
    void design (float angularFrequency, float fs)
    {
        coeff = 1.0f - ::expf (-angularFrequency / fs);
        state = 0.0f;
    }
};

using OnePole = BasicOnePole<float>;

template <typename V>
struct BasicBiquad
{
    V b0 = splat<V> (1.0f), b1 = splat<V> (0.0f), b2 = splat<V> (0.0f), a1 = splat<V> (0.0f), a2 = splat<V> (0.0f);
    V z1 = splat<V> (0.0f), z2 = splat<V> (0.0f);

    V process (V x)
    {
        const V y = x * b0 + z1;
        z1 = (x * b1 - y * a1) + z2;
        z2 = x * b2 - y * a2;
        return y;
    }

    // gainExponent is the gain in decibels times 0.025, so 10^gainExponent is √(linear gain).
    void designPeak (float angularFrequency, float twoQ, float gainExponent, float fs)
    {
        const float w = angularFrequency / fs;
        const float s = ::sinf (w);
        const float c = ::cosf (w);
        const float a = ::powf (10.0f, gainExponent);
        const float alpha = s / twoQ;
        const float alphaTimesA = a * alpha;
        const float alphaOverA = alpha / a;
        const float a0 = alphaOverA + 1.0f;
        b0 = (alphaTimesA + 1.0f) / a0;
        b1 = (c * -2.0f) / a0;
        b2 = (1.0f - alphaTimesA) / a0;
        a1 = b1;
        a2 = (1.0f - alphaOverA) / a0;
        z1 = z2 = 0.0f;
    }

    void designHighPass (float angularFrequency, float twoQ, float fs)
    {
        const float w = angularFrequency / fs;
        const float s = ::sinf (w);
        const float c = ::cosf (w);
        const float alpha = s / twoQ;
        const float a0 = alpha + 1.0f;
        const float n = (c + 1.0f) * 0.5f;
        b0 = n / a0;
        b1 = (n * -2.0f) / a0;
        b2 = b0;
        a1 = (c * -2.0f) / a0;
        a2 = (1.0f - alpha) / a0;
        z1 = z2 = 0.0f;
    }

    void designLowPass (float angularFrequency, float twoQ, float fs)
    {
        const float w = angularFrequency / fs;
        const float s = ::sinf (w);
        const float c = ::cosf (w);
        const float alpha = s / twoQ;
        const float a0 = alpha + 1.0f;
        const float n = (1.0f - c) * 0.5f;
        b0 = n / a0;
        b1 = (n + n) / a0;
        b2 = b0;
        a1 = (c * -2.0f) / a0;
        a2 = (1.0f - alpha) / a0;
        z1 = z2 = 0.0f;
    }
};

using Biquad = BasicBiquad<float>;

// Coefficient of a follower that covers 1 - 1/e of a step in `milliseconds`.
inline float timeCoeff (float milliseconds, float fs)
{
    return 1.0f - ::expf (-1000.0f / (fs * milliseconds));
}
} // namespace
