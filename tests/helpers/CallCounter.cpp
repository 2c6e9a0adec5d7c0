// Preloaded into render by the tests: counts the calls by which a process
// looks at files (stat and its kin, access, realpath, readlink, open, one
// per directory entry read), work a busy machine cannot change. At exit each
// process appends a line to VARNEL_TEST_CALL_COUNTS: "worker N" for a
// batch's worker, "other N" for any other.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Atomic because the calls can come from several threads at once. Its constant initial value is in
// place before constructors run, so calls made during start-up count too. A forked child starts
// from a copy of its parent's count.
std::atomic<long long> calls { 0 };

// RTLD_NEXT looks past this library to the next one that defines the name; an ordinary lookup
// could find the wrapper here, which would then call itself without end. A name asked for has to
// exist in a library that comes later in the search order.
template <typename F>
F real (const char* name)
{
    return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}

// Through the real open, so the report is not counted itself.
int openUncounted (const char* path, int flags, mode_t mode = 0)
{
    static const auto next = real<int (*) (const char*, int, ...)> ("open");
    return next (path, flags, mode);
}

// Searches the process's own command line for the exact argument --batch-worker. If the command
// line cannot be opened or read, the process counts as no worker.
bool isBatchWorker()
{
    char cmdline[1 << 16];
    const int fd = openUncounted ("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto n = ::read (fd, cmdline, sizeof cmdline);
    ::close (fd);
    // The arguments lie one after another, each ended by a zero byte. For render and
    // --batch-worker, the first comparison is at 0, strlen gives 6, and the next is at 7, where it
    // matches. A failed read leaves n at -1 and the loop never starts.
    for (ssize_t at = 0; at < n; at += (ssize_t) std::strlen (cmdline + at) + 1)
        if (std::strcmp (cmdline + at, "--batch-worker") == 0)
            return true;
    return false;
}

// Runs when the process exits normally. One that ends through _exit or a signal, or replaces
// itself with exec, leaves no line for what it counted until then.
__attribute__ ((destructor)) void report()
{
    const char* path = std::getenv ("VARNEL_TEST_CALL_COUNTS");
    if (path == nullptr)
        return;
    // Long enough for the largest count: worker, a space, 19 digits and the newline make 27
    // characters, so length is what line really holds.
    char line[64];
    const int length = std::snprintf (line, sizeof line, "%s %lld\n", isBatchWorker() ? "worker" : "other",
                                      calls.load());
    // O_APPEND puts each write at the file's end as it is then, so processes finishing together do
    // not overwrite one another; without O_TRUNC, earlier lines stay.
    const int fd = openUncounted (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const auto written = ::write (fd, line, (size_t) length); // one write: lines never interleave
    ::close (fd);
}
} // namespace

// Each forwards to the next definition after counting itself; `exceptions`
// is noexcept where the C library's headers declare the function so.
#define VARNEL_COUNTED(result, name, params, args, exceptions)                                                         \
    extern "C" result name params exceptions                                                                           \
    {                                                                                                                  \
        static const auto next = real<result (*) params> (#name);                                                      \
        ++calls;                                                                                                       \
        return next args;                                                                                              \
    }

// The count goes up before the real call, so a failed lookup counts as well, and the real call
// comes last, so its errno reaches the caller untouched. The plain and the 64 forms are wrapped
// separately because a program may be bound to either name.
VARNEL_COUNTED (int, stat, (const char* p, struct stat* s), (p, s), noexcept)
VARNEL_COUNTED (int, stat64, (const char* p, struct stat64* s), (p, s), noexcept)
VARNEL_COUNTED (int, lstat, (const char* p, struct stat* s), (p, s), noexcept)
VARNEL_COUNTED (int, lstat64, (const char* p, struct stat64* s), (p, s), noexcept)
VARNEL_COUNTED (int, fstatat, (int d, const char* p, struct stat* s, int f), (d, p, s, f), noexcept)
VARNEL_COUNTED (int, fstatat64, (int d, const char* p, struct stat64* s, int f), (d, p, s, f), noexcept)
VARNEL_COUNTED (int, access, (const char* p, int m), (p, m), noexcept)
VARNEL_COUNTED (int, faccessat, (int d, const char* p, int m, int f), (d, p, m, f), noexcept)
VARNEL_COUNTED (char*, realpath, (const char* p, char* r), (p, r), noexcept)
VARNEL_COUNTED (char*, __realpath_chk, (const char* p, char* r, size_t n), (p, r, n), noexcept)
VARNEL_COUNTED (ssize_t, readlink, (const char* p, char* b, size_t n), (p, b, n), noexcept)
VARNEL_COUNTED (ssize_t, readlinkat, (int d, const char* p, char* b, size_t n), (d, p, b, n), noexcept)
VARNEL_COUNTED (DIR*, opendir, (const char* p), (p), )
VARNEL_COUNTED (struct dirent*, readdir, (DIR * d), (d), )
VARNEL_COUNTED (struct dirent64*, readdir64, (DIR * d), (d), )

// open and openat take their mode only with O_CREAT or O_TMPFILE.
#define VARNEL_COUNTED_OPEN(name, params, type, args)                                                                  \
    extern "C" int name params                                                                                         \
    {                                                                                                                  \
        static const auto next = real<type> (#name);                                                                   \
        ++calls;                                                                                                       \
        mode_t mode = 0;                                                                                               \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)                                                \
        {                                                                                                              \
            va_list list;                                                                                              \
            va_start (list, flags);                                                                                    \
            mode = (mode_t) va_arg (list, int);                                                                        \
            va_end (list);                                                                                             \
        }                                                                                                              \
        return next args;                                                                                              \
    }

using OpenFunction = int (*) (const char*, int, ...);
using OpenAtFunction = int (*) (int, const char*, int, ...);
// The mode is read only when the flags say it was passed, since reading an absent argument is
// undefined; otherwise 0 is forwarded. O_TMPFILE is several bits, O_DIRECTORY among them, so it is
// compared whole: merely opening a directory must not look like passing a mode. The parameter has
// to be called flags, as the macro's body uses that name.
VARNEL_COUNTED_OPEN (open, (const char* p, int flags, ...), OpenFunction, (p, flags, mode))
VARNEL_COUNTED_OPEN (open64, (const char* p, int flags, ...), OpenFunction, (p, flags, mode))
VARNEL_COUNTED_OPEN (openat, (int d, const char* p, int flags, ...), OpenAtFunction, (d, p, flags, mode))
VARNEL_COUNTED_OPEN (openat64, (int d, const char* p, int flags, ...), OpenAtFunction, (d, p, flags, mode))
