#pragma once

// What a test host measures of a plug-in's window inside it: a thread that
// works as a DAW's audio thread does, and a child started as a framework
// that forks would.
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Keeps writing to memory it owns on a 2 ms deadline, as an audio thread
// touches its buffers: "faults" are its page faults (a fork of the process
// makes every page it writes fault again), "missed" its late deadlines.
class BusyThread
{
public:
    explicit BusyThread (size_t megabytes) : memory (megabytes << 20, 1)
    {
        worker = std::thread ([this] { run(); });
        while (tid.load() == 0)
            std::this_thread::yield();
    }

    ~BusyThread()
    {
        stop = true;
        worker.join();
    }

    long faults() const
    {
        std::ifstream stat ("/proc/self/task/" + std::to_string (tid.load()) + "/stat");
        std::string text { std::istreambuf_iterator<char> (stat), std::istreambuf_iterator<char>() };
        std::istringstream fields (text.substr (text.rfind (')') + 2));
        std::string field;
        for (int i = 3; i <= 10 && fields >> field; ++i) // field 10: minor faults
        {}
        return std::stol (field);
    }

    long missed() const { return missedDeadlines.load(); }

private:
    void run()
    {
        tid = (pid_t) syscall (SYS_gettid);
        constexpr size_t page = 4096, slices = 16;
        const auto period = std::chrono::milliseconds (2);
        auto deadline = std::chrono::steady_clock::now() + period;
        for (size_t slice = 0; ! stop; slice = (slice + 1) % slices)
        {
            const size_t length = memory.size() / slices;
            for (size_t i = slice * length; i < (slice + 1) * length; i += page)
                ++memory[i];
            if (std::chrono::steady_clock::now() > deadline)
                ++missedDeadlines;
            std::this_thread::sleep_until (deadline);
            deadline += period;
        }
    }

    std::vector<char> memory;
    std::atomic<pid_t> tid { 0 };
    std::atomic<bool> stop { false };
    std::atomic<long> missedDeadlines { 0 };
    std::thread worker;
};

// A child process started and waited for; false if it failed.
inline bool startChildAsTheFrameworkDoes()
{
    const pid_t child = fork();
    if (child == 0)
    {
        execl ("/bin/true", "true", (char*) nullptr);
        _exit (127);
    }
    int status = 0;
    return child > 0 && waitpid (child, &status, 0) == child && status == 0;
}

// The options both test hosts take after their own arguments: --bare,
// --plant-fork, --cycles N, --grow MB, --idle S, --scale F.
struct ProbeOptions
{
    bool bare = false, plantFork = false;
    int cycles = 0, idleSeconds = 0;
    float scale = 0.0f;
    size_t growMegabytes = 0;
};

// Empty, with `unknown` set to the offending argument, if one is not an option.
inline std::optional<ProbeOptions> probeOptions (int argc, char** argv, int first, std::string& unknown)
{
    ProbeOptions o;
    for (int i = first; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--bare")
            o.bare = true;
        else if (arg == "--plant-fork")
            o.plantFork = true;
        else if (arg == "--cycles" && i + 1 < argc)
            o.cycles = std::atoi (argv[++i]);
        else if (arg == "--scale" && i + 1 < argc)
            o.scale = (float) std::atof (argv[++i]);
        else if (arg == "--idle" && i + 1 < argc)
            o.idleSeconds = std::atoi (argv[++i]);
        else if (arg == "--grow" && i + 1 < argc)
            o.growMegabytes = (size_t) std::atol (argv[++i]);
        else if (! arg.empty())
            return unknown = arg, std::nullopt;
    }
    return o;
}
