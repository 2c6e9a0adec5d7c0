#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

// Times a process's threads went to sleep (and so woke again) so far: the
// voluntary context switches, which a busy machine does not add to.
inline long wakeUpsOf (pid_t pid = 0)
{
    const std::filesystem::path tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string (pid) + "/task";
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator (tasks, error))
    {
        std::ifstream status (task.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol (line.substr (line.find (':') + 1));
    }
    return total;
}
