#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// Times each of a process's threads went to sleep (and so woke again) so
// far, by thread id: the voluntary context switches, which a busy machine
// does not add to.
inline std::map<std::string, long> wakeUpsByThread (pid_t pid = 0)
{
    const std::filesystem::path tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string (pid) + "/task";
    std::map<std::string, long> counts;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator (tasks, error))
    {
        std::ifstream status (task.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                counts[task.path().filename()] = std::stol (line.substr (line.find (':') + 1));
    }
    return counts;
}

inline long wakeUpsOf (pid_t pid = 0)
{
    long total = 0;
    for (const auto& [thread, count] : wakeUpsByThread (pid))
        total += count;
    return total;
}
