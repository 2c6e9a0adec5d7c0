// Counts heap and lock traffic on threads that have opted in: the global
// allocation functions and the pthread locking calls are replaced for the
// whole test executable and forward to the real ones.
#include "tests/robust/RealtimeHooks.h"

#include <dlfcn.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

// Calls to the heap, locking and sleeping functions land in the wrappers below, which add to
// process-wide counters if the calling thread has its flag set and then do the real work. The heap
// wrappers forward straight to glibc's own entry points, because looking up a symbol may itself
// allocate and would recurse. The others find the real function with dlsym on first use. A test
// sets the flag through a Scope and compares total() before and after, since the counters are not
// reset.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void __libc_free (void*);

namespace realtimehooks
{
// Per thread, so traffic on other threads stays out of the count. Scopes must not be nested: the
// end of the inner one switches counting off.
thread_local bool counting = false;
// Constant-initialised, so an allocation made before static constructors run finds them ready.
std::atomic<long> allocations { 0 };
std::atomic<long> deallocations { 0 };
std::atomic<long> locks { 0 };
std::atomic<long> sleeps { 0 };
} // namespace realtimehooks

using namespace realtimehooks;

namespace
{
// RTLD_NEXT skips this executable's own definition; a default lookup would find the wrapper again
// and recurse without end. Fn must match the real signature, as the cast checks nothing.
template <typename Fn>
Fn real (const char* name)
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}

void countAllocation()
{
    if (counting)
        ++allocations;
}

// Freeing null does nothing, so it is not counted.
void countFree (void* p)
{
    if (counting && p != nullptr)
        ++deallocations;
}

// Counts the attempt, before it is known whether the call waits or succeeds.
void countLock()
{
    if (counting)
        ++locks;
}
} // namespace

extern "C"
{
void* malloc (size_t n)
{
    countAllocation();
    return __libc_malloc (n);
}

void* calloc (size_t n, size_t size)
{
    countAllocation();
    return __libc_calloc (n, size);
}

void* realloc (void* p, size_t n)
{
    // One allocation whatever happens, even if the block shrinks or stays in place.
    countAllocation();
    return __libc_realloc (p, n);
}

void free (void* p)
{
    countFree (p);
    __libc_free (p);
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    countLock();
    static auto fn = real<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
    return fn (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    // Counted although it does not wait, and also when it fails.
    countLock();
    static auto fn = real<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
    return fn (m);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    countLock();
    static auto fn = real<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_rdlock");
    return fn (l);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    countLock();
    static auto fn = real<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_wrlock");
    return fn (l);
}

int pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
{
    countLock();
    static auto fn = real<int (*) (pthread_cond_t*, pthread_mutex_t*)> ("pthread_cond_wait");
    return fn (c, m);
}

int sem_wait (sem_t* s)
{
    countLock();
    static auto fn = real<int (*) (sem_t*)> ("sem_wait");
    return fn (s);
}

int nanosleep (const struct timespec* req, struct timespec* rem)
{
    if (counting)
        ++sleeps;
    static auto fn = real<int (*) (const struct timespec*, struct timespec*)> ("nanosleep");
    return fn (req, rem);
}
}

void* operator new (size_t n)
{
    countAllocation();
    // malloc may return null for zero bytes, which would look like a failure here; operator new
    // must return a real pointer.
    if (auto* p = __libc_malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (size_t n)
{
    // Not counted here, as the call it forwards to does that.
    return operator new (n);
}

void* operator new (size_t n, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc (n == 0 ? 1 : n);
}

void* operator new[] (size_t n, const std::nothrow_t& t) noexcept
{
    return operator new (n, t);
}

void operator delete (void* p) noexcept
{
    countFree (p);
    // Matches the __libc_malloc in operator new; going through free would count twice.
    __libc_free (p);
}

void operator delete[] (void* p) noexcept
{
    operator delete (p);
}

void operator delete (void* p, size_t) noexcept
{
    operator delete (p);
}

void operator delete[] (void* p, size_t) noexcept
{
    operator delete (p);
}
