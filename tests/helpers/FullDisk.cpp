// Preloaded into render by the tests: a disk with VARNEL_TEST_DISK_BYTES of
// room for render's output files (its *.part files), full after that.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace
{
std::atomic<long long> room { -1 };

bool isOutput (int fd)
{
    char link[64], path[4096];
    std::snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
    const auto n = readlink (link, path, sizeof path - 1);
    return n > 5 && std::memcmp (path + n - 5, ".part", 5) == 0;
}

// How much of n bytes fit; 0 sets errno as a full disk does.
size_t fitting (int fd, size_t n)
{
    if (room.load() < 0)
    {
        const char* bytes = std::getenv ("VARNEL_TEST_DISK_BYTES");
        room = bytes != nullptr ? std::atoll (bytes) : (1LL << 62);
    }
    if (! isOutput (fd))
        return n;
    const auto left = room.load();
    const auto take = (size_t) std::min<long long> ((long long) n, left);
    room -= (long long) take;
    if (take == 0)
        errno = ENOSPC;
    return take;
}

template <typename F>
F real (const char* name)
{
    return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C" ssize_t write (int fd, const void* data, size_t n)
{
    static const auto next = real<ssize_t (*) (int, const void*, size_t)> ("write");
    const auto take = fitting (fd, n);
    return n > 0 && take == 0 ? -1 : next (fd, data, take);
}

extern "C" ssize_t pwrite (int fd, const void* data, size_t n, off_t at)
{
    static const auto next = real<ssize_t (*) (int, const void*, size_t, off_t)> ("pwrite");
    const auto take = fitting (fd, n);
    return n > 0 && take == 0 ? -1 : next (fd, data, take, at);
}

extern "C" ssize_t pwrite64 (int fd, const void* data, size_t n, off_t at)
{
    return pwrite (fd, data, n, at);
}
