#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// Arithmetic written once for a plain float and for two or four floats side
// by side (the compiler's vector extension, SSE on x86-64). Every lane does
// exactly the scalar operations in the same order, so results are
// bit-identical. Four lanes hold consecutive samples of memoryless work; two
// hold the left and right channel of one recursion.
// VARNEL_PORTABLE_LANES builds the plain vector-extension code that other
// processors run, so that it is tested here too.
#if defined(__SSE__) && ! defined(VARNEL_PORTABLE_LANES)
    #define VARNEL_SSE_LANES 1
    #include <xmmintrin.h>
#endif
// x86-64 processors with AVX2 run the memoryless stages eight values at a
// time, in code chosen at run time (FMA stays off: nothing is contracted).
// Eight-lane functions are compiled for AVX2 and inlined into the one kernel
// that runs them, so no call ever passes their values. GCC inlines them
// first; clang checks each call's passing before it inlines and refuses, so
// clang's builds (the sanitizers') run the four-lane code alone.
#if defined(__x86_64__) && ! defined(VARNEL_PORTABLE_LANES) && ! defined(__clang__)
    #define VARNEL_WIDE_LANES 1
    #define VARNEL_WIDE_CODE __attribute__ ((target ("avx2")))
#else
    #define VARNEL_WIDE_CODE
#endif
namespace
{
typedef float Float4 __attribute__ ((vector_size (16)));
typedef std::int32_t Int4 __attribute__ ((vector_size (16)));
typedef float Float2 __attribute__ ((vector_size (8)));
typedef std::int32_t Int2 __attribute__ ((vector_size (8)));
typedef float Float8 __attribute__ ((vector_size (32)));
typedef std::int32_t Int8 __attribute__ ((vector_size (32)));
constexpr int vectorLanes = 4;
constexpr int wideLanes = 8;

// Whether this processor runs the eight-lane code.
inline bool wideLanesSupported()
{
#if defined(VARNEL_WIDE_LANES)
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
#else
    return false;
#endif
}

// The engine runs eight lanes wherever it can; tests turn this off to check
// the four-lane code on the same machine.
inline bool wideLanesInUse = wideLanesSupported();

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

template <>
VARNEL_WIDE_CODE inline Float8 splat<Float8> (float v)
{
    return Float8 { v, v, v, v, v, v, v, v };
}

template <>
inline Float2 splat<Float2> (float v)
{
    return Float2 { v, v };
}

// One lane's value, for code written for either lane type.
inline float lane (float v, int)
{
    return v;
}

inline float lane (Float2 v, int k)
{
    return v[k];
}

inline void setLane (float& v, int, float x)
{
    v = x;
}

inline void setLane (Float2& v, int k, float x)
{
    v[k] = x;
}

inline float select (bool mask, float a, float b)
{
    return mask ? a : b;
}

inline Float4 select (Int4 mask, Float4 a, Float4 b)
{
    return (Float4) (((Int4) a & mask) | ((Int4) b & ~mask));
}

VARNEL_WIDE_CODE inline Float8 select (Int8 mask, Float8 a, Float8 b)
{
    return (Float8) (((Int8) a & mask) | ((Int8) b & ~mask));
}

inline Float2 select (Int2 mask, Float2 a, Float2 b)
{
    return (Float2) (((Int2) a & mask) | ((Int2) b & ~mask));
}

inline float magnitude (float x)
{
    return std::fabs (x);
}

inline Float4 magnitude (Float4 x)
{
    return (Float4) ((Int4) x & 0x7fffffff);
}

inline Float2 magnitude (Float2 x)
{
    return (Float2) ((Int2) x & 0x7fffffff);
}

VARNEL_WIDE_CODE inline Float8 magnitude (Float8 x)
{
    return (Float8) ((Int8) x & 0x7fffffff);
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

VARNEL_WIDE_CODE inline Int8 infOrNaN (Float8 x)
{
    return ((Int8) x & 0x7f800000) == 0x7f800000;
}

inline Int2 infOrNaN (Float2 x)
{
    return ((Int2) x & 0x7f800000) == 0x7f800000;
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

inline Float2 clampLanes (Float2 v, float lo, float hi)
{
    const Float2 low = select (splat<Float2> (lo) > v, splat<Float2> (lo), v);
    return select (splat<Float2> (hi) < low, splat<Float2> (hi), low);
}

// The same selections, which AVX makes single min and max instructions.
VARNEL_WIDE_CODE inline Float8 clampLanes (Float8 v, float lo, float hi)
{
    const Float8 low = select (splat<Float8> (lo) > v, splat<Float8> (lo), v);
    return select (splat<Float8> (hi) < low, splat<Float8> (hi), low);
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

// { a[0], b[0], a[1], b[1] } and { a[2], b[2], a[3], b[3] }: four samples of
// two channels as two frames after two.
inline Float4 interleaveLow (Float4 a, Float4 b)
{
#if defined(VARNEL_SSE_LANES)
    return _mm_unpacklo_ps (a, b);
#else
    return Float4 { a[0], b[0], a[1], b[1] };
#endif
}

inline Float4 interleaveHigh (Float4 a, Float4 b)
{
#if defined(VARNEL_SSE_LANES)
    return _mm_unpackhi_ps (a, b);
#else
    return Float4 { a[2], b[2], a[3], b[3] };
#endif
}

// { a[0], a[2], b[0], b[2] } and { a[1], a[3], b[1], b[3] }: four frames back
// into the channels' samples.
inline Float4 evenLanes (Float4 a, Float4 b)
{
#if defined(VARNEL_SSE_LANES)
    return _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
#else
    return Float4 { a[0], a[2], b[0], b[2] };
#endif
}

inline Float4 oddLanes (Float4 a, Float4 b)
{
#if defined(VARNEL_SSE_LANES)
    return _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
#else
    return Float4 { a[1], a[3], b[1], b[3] };
#endif
}

// One sample position per lane: a plain float, four consecutive samples, or
// the two channels of one frame.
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

template <>
VARNEL_WIDE_CODE inline Float8 loadLanes<Float8> (const float* p)
{
    Float8 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

template <>
inline Float2 loadLanes<Float2> (const float* p)
{
    Float2 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

inline void storeLanes (float* p, float v)
{
    *p = v;
}

VARNEL_WIDE_CODE inline void storeLanes (float* p, Float8 v)
{
    std::memcpy (p, &v, sizeof v);
}

inline void storeLanes (float* p, Float2 v)
{
    std::memcpy (p, &v, sizeof v);
}

inline void storeLanes (float* p, Float4 v)
{
    std::memcpy (p, &v, sizeof v);
}

// Two channels' n samples as n frames: a[0], b[0], a[1], b[1] ...
inline void interleave (const float* a, const float* b, float* frames, int n)
{
    int i = 0;
    for (; i + vectorLanes <= n; i += vectorLanes)
    {
        const Float4 left = loadLanes<Float4> (a + i), right = loadLanes<Float4> (b + i);
        storeLanes (frames + 2 * i, interleaveLow (left, right));
        storeLanes (frames + 2 * i + vectorLanes, interleaveHigh (left, right));
    }
    for (; i < n; ++i)
    {
        frames[2 * i] = a[i];
        frames[2 * i + 1] = b[i];
    }
}

// n frames back into the two channels' samples.
inline void deinterleave (const float* frames, float* a, float* b, int n)
{
    int i = 0;
    for (; i + vectorLanes <= n; i += vectorLanes)
    {
        const Float4 low = loadLanes<Float4> (frames + 2 * i), high = loadLanes<Float4> (frames + 2 * i + vectorLanes);
        storeLanes (a + i, evenLanes (low, high));
        storeLanes (b + i, oddLanes (low, high));
    }
    for (; i < n; ++i)
    {
        a[i] = frames[2 * i];
        b[i] = frames[2 * i + 1];
    }
}

// Runs f (i, lanes) for the samples from 0 to n - 1: Width (four or eight)
// at a time in vector lanes, then four, the last few one by one. f is written
// once, for any lane type.
template <int Width = vectorLanes, typename F>
void forEachLanes (int n, F&& f)
{
    static_assert (Width == vectorLanes || Width == wideLanes);
    int i = 0;
    if constexpr (Width == wideLanes)
        for (; i + wideLanes <= n; i += wideLanes)
            f (i, Float8 {});
    for (; i + vectorLanes <= n; i += vectorLanes)
        f (i, Float4 {});
    for (; i < n; ++i)
        f (i, 0.0f);
}
} // namespace
