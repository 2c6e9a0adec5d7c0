#pragma once

#include <atomic>

// Allocation and lock counters, active only on a thread inside a Scope.
namespace realtimehooks
{
extern thread_local bool counting;
extern std::atomic<long> allocations;
extern std::atomic<long> deallocations;
extern std::atomic<long> locks;
extern std::atomic<long> sleeps;

struct Scope
{
    Scope() { counting = true; }
    ~Scope() { counting = false; }
};

inline long total()
{
    return allocations + deallocations + locks + sleeps;
}
} // namespace realtimehooks
