#pragma once

#if defined(__SSE__)
    #include <xmmintrin.h>
#endif

// Denormals flushed to zero (and read as zero) for the length of a run, as
// the framework's guard does for the VST3. The LV2 runs under it, and so do
// the engine's golden cases, to hear what the plug-ins play.
class FlushDenormals
{
public:
#if defined(__SSE__)
    FlushDenormals() : saved (_mm_getcsr())
    {
        _mm_setcsr (saved | 0x8040);
    }
    ~FlushDenormals()
    {
        _mm_setcsr (saved);
    }

private:
    unsigned int saved;
#elif defined(__aarch64__)
    FlushDenormals()
    {
        asm volatile("mrs %0, fpcr" : "=r"(saved));
        asm volatile("msr fpcr, %0" : : "r"(saved | (1ull << 24)));
    }
    ~FlushDenormals()
    {
        asm volatile("msr fpcr, %0" : : "r"(saved));
    }

private:
    unsigned long long saved;
#endif
};
