// Preloaded into a test host: every way a process starts another (fork,
// vfork, posix_spawn, the exec family, system) is written to standard error
// as "spawn: CALL" before it goes on, so a test sees whether anything loaded
// into the host made it fork.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

namespace
{
// Only the host is watched: the processes it starts (and, in sanitizer
// builds, their symbolizer) would not find this library's symbols.
[[gnu::constructor]] void watchOnlyThisProcess()
{
    unsetenv ("LD_PRELOAD");
}

void tell (const char* call)
{
    char line[128] = "spawn: ";
    std::strncat (line, call, sizeof line - std::strlen (line) - 2);
    std::strcat (line, "\n");
    [[maybe_unused]] const auto written = ::write (STDERR_FILENO, line, std::strlen (line));
}

template <typename Function>
Function next (const char* name)
{
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C"
{
pid_t fork()
{
    tell ("fork");
    return next<pid_t (*)()> ("fork")();
}

pid_t vfork()
{
    // A vfork child may not return from here, so this one forks instead.
    tell ("vfork");
    return next<pid_t (*)()> ("fork")();
}

int posix_spawn (pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    tell ("posix_spawn");
    return next<decltype (&posix_spawn)> ("posix_spawn") (pid, path, actions, attributes, argv, envp);
}

int posix_spawnp (pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    tell ("posix_spawnp");
    return next<decltype (&posix_spawnp)> ("posix_spawnp") (pid, file, actions, attributes, argv, envp);
}

int execve (const char* path, char* const argv[], char* const envp[])
{
    tell ("execve");
    return next<decltype (&execve)> ("execve") (path, argv, envp);
}

int execv (const char* path, char* const argv[])
{
    tell ("execv");
    return next<decltype (&execv)> ("execv") (path, argv);
}

int execvp (const char* file, char* const argv[])
{
    tell ("execvp");
    return next<decltype (&execvp)> ("execvp") (file, argv);
}

int system (const char* command)
{
    tell ("system");
    return next<int (*) (const char*)> ("system") (command);
}
}
