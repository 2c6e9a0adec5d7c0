#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// Arithmetic written once for a plain float and for four floats side by side
// (the compiler's vector extension, SSE on x86-64). Every lane does exactly
// the scalar operations in the same order, so results are bit-identical.
// VARNEL_PORTABLE_LANES builds the plain vector-extension code that other
// processors run, so that it is tested here too.
#if defined(__SSE__) && ! defined(VARNEL_PORTABLE_LANES)
    #define VARNEL_SSE_LANES 1
    #include <xmmintrin.h>
#endif
namespace
{
typedef float Float4 __attribute__ ((vector_size (16)));
typedef std::int32_t Int4 __attribute__ ((vector_size (16)));
constexpr int vectorLanes = 4;

template <typename V>
V splat (float v);

template <>
inline float splat<float> (float v)
{
    return v;
}

template <>
inline Float4 splat<Float4> (float v)
{
    return Float4 { v, v, v, v };
}

inline float select (bool mask, float a, float b)
{
    return mask ? a : b;
}

inline Float4 select (Int4 mask, Float4 a, Float4 b)
{
    return (Float4) (((Int4) a & mask) | ((Int4) b & ~mask));
}

inline float magnitude (float x)
{
    return std::fabs (x);
}

inline Float4 magnitude (Float4 x)
{
    return (Float4) ((Int4) x & 0x7fffffff);
}

// All exponent bits set: infinite or not a number.
inline bool infOrNaN (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

inline Int4 infOrNaN (Float4 x)
{
    return ((Int4) x & 0x7f800000) == 0x7f800000;
}

// hi above hi, lo below lo, else v (NaN and -0 pass through unchanged).
// Written as max then min with the bound first, which is the same selection
// and maps onto single min/max instructions.
constexpr float clampLanes (float v, float lo, float hi)
{
    const float low = lo > v ? lo : v;
    return hi < low ? hi : low;
}

inline Float4 clampLanes (Float4 v, float lo, float hi)
{
#if defined(VARNEL_SSE_LANES)
    // maxps (a, b) is a > b ? a : b and minps (a, b) is a < b ? a : b, lane by lane.
    return _mm_min_ps (splat<Float4> (hi), _mm_max_ps (splat<Float4> (lo), v));
#else
    const Float4 low = select (splat<Float4> (lo) > v, splat<Float4> (lo), v);
    return select (splat<Float4> (hi) < low, splat<Float4> (hi), low);
#endif
}

// { first, v[0], v[1], v[2] }: the lanes move up by one and `first` comes in.
inline Float4 shiftIn (Float4 v, float first)
{
#if defined(VARNEL_SSE_LANES)
    return _mm_move_ss (_mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 1, 0, 0)), _mm_set_ss (first));
#else
    return Float4 { first, v[0], v[1], v[2] };
#endif
}

// One sample position per lane: a plain float, or four consecutive samples.
template <typename V>
V loadLanes (const float* p);

template <>
inline float loadLanes<float> (const float* p)
{
    return *p;
}

template <>
inline Float4 loadLanes<Float4> (const float* p)
{
    Float4 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

inline void storeLanes (float* p, float v)
{
    *p = v;
}

inline void storeLanes (float* p, Float4 v)
{
    std::memcpy (p, &v, sizeof v);
}

// Runs f (i, lanes) for the samples from 0 to n - 1: four at a time in vector
// lanes, the last few one by one. f is written once, for either lane type.
template <typename F>
void forEachLanes (int n, F&& f)
{
    int i = 0;
    for (; i + vectorLanes <= n; i += vectorLanes)
        f (i, Float4 {});
    for (; i < n; ++i)
        f (i, 0.0f);
}
} // namespace
