#pragma once

#include "dsp/Filters.h"
#include "dsp/Lanes.h"

#include <initializer_list>
#include <type_traits>

namespace
{
// Up to four sections of a cascade run side by side in vector lanes, lane k
// working on sample t - k at step t: each section still sees its samples in
// order and does exactly its own arithmetic, but four run per step. A run
// starts with its first sample and ends with its last, so nothing is delayed.
struct SectionPipeline
{
    // Steps in which some lanes have no sample yet (at the start) or any more
    // (at the end): the last lane lags the first by this many samples.
    static constexpr int depth = vectorLanes - 1;

    // The sections in cascade order; their state is read now and written
    // back by storeState.
    explicit SectionPipeline (std::initializer_list<Biquad*> cascade)
    {
        Biquad in[vectorLanes]; // spare lanes are identity sections
        for (auto* section : cascade)
        {
            sections[count] = section;
            in[count++] = *section;
        }
        const auto gather = [&in] (float Biquad::*field) {
            return Float4 { in[0].*field, in[1].*field, in[2].*field, in[3].*field };
        };
        lanes.b0 = gather (&Biquad::b0);
        lanes.b1 = gather (&Biquad::b1);
        lanes.b2 = gather (&Biquad::b2);
        lanes.a1 = gather (&Biquad::a1);
        lanes.a2 = gather (&Biquad::a2);
        lanes.z1 = gather (&Biquad::z1);
        lanes.z2 = gather (&Biquad::z2);
    }

    void storeState() const
    {
        for (int k = 0; k < count; ++k)
        {
            sections[k]->z1 = lanes.z1[k];
            sections[k]->z2 = lanes.z2[k];
        }
    }

    // Samples 0 to n - 1 of `input` through the cascade, sample t at
    // t × Stride (one channel of interleaved frames). The k-th output
    // receives section k's output, or is nullptr where that output is not
    // wanted; a slot's type decides at compile time whether it is written.
    // An output may be the input: step t reads sample t and writes sample t - k.
    template <int Stride = 1, typename... Outputs>
    void run (const float* input, int n, Outputs... outputs)
    {
        static_assert (sizeof...(Outputs) <= vectorLanes, "one output slot per section at the most");
        float* const out[vectorLanes] { slot (outputs)... };
        runWith<maskOf<Outputs...>(), Stride> (input, n, out);
    }

private:
    BasicBiquad<Float4> lanes;
    Biquad* sections[vectorLanes] {};
    int count = 0;

    static float* slot (float* p) { return p; }
    static float* slot (std::nullptr_t) { return nullptr; }

    // Bit k set where slot k is a pointer rather than a literal nullptr.
    template <typename... Outputs>
    static constexpr unsigned maskOf()
    {
        unsigned mask = 0, bit = 1;
        ((mask |= std::is_null_pointer_v<Outputs> ? 0u : bit, bit <<= 1), ...);
        return mask;
    }

    template <unsigned Mask, int Stride>
    void runWith (const float* input, int n, float* const (&out)[vectorLanes])
    {
        Float4 previous = splat<Float4> (0.0f);
        int t = 0;
        for (; t < depth; ++t)
            previous = partialStep<Mask, Stride> (input, n, t, previous, out);
        for (; t < n; ++t)
        {
            previous = lanes.process (shiftIn (previous, input[t * Stride]));
            for (int k = 0; k < vectorLanes; ++k)
                if ((Mask >> k) & 1u)
                    out[k][(t - k) * Stride] = previous[k];
        }
        for (; t < n + depth; ++t)
            previous = partialStep<Mask, Stride> (input, n, t, previous, out);
    }

    // A step at either end of a run: lanes without a sample keep their state.
    template <unsigned Mask, int Stride>
    Float4 partialStep (const float* input, int n, int t, Float4 previous, float* const (&out)[vectorLanes])
    {
        const Int4 lane { 0, 1, 2, 3 };
        const Int4 active = (t - lane >= 0) & (t - lane < n);
        const Float4 z1 = lanes.z1, z2 = lanes.z2;
        const Float4 y = lanes.process (shiftIn (previous, t < n ? input[t * Stride] : 0.0f));
        lanes.z1 = select (active, lanes.z1, z1);
        lanes.z2 = select (active, lanes.z2, z2);
        for (int k = 0; k < vectorLanes; ++k)
            if (((Mask >> k) & 1u) && t - k >= 0 && t - k < n)
                out[k][(t - k) * Stride] = y[k];
        return y;
    }
};
} // namespace
