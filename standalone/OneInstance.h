#pragma once

// One running app per settings file. The first start holds a lock on a file
// beside the settings for as long as it runs (the system drops it however
// the app ends, so a crash leaves nothing stale); a second start finds the
// lock taken, asks the holder to bring its window to the front, and quits
// without touching the settings or JACK.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class OneInstance
{
public:
    static constexpr int showYourselfSignal = SIGUSR1;

    explicit OneInstance (const std::string& lockPath)
    {
        fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return; // an unwritable folder: nothing to share either
        // A holder that quits between the two calls below leaves the lock free: try again.
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            auto lock = wholeFile();
            if (fcntl (fd, F_SETLK, &lock) == 0)
                return;
            auto holder = wholeFile();
            if (fcntl (fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
            {
                firstInstance = holder.l_pid;
                break;
            }
        }
        ::close (fd);
        fd = -1;
    }

    ~OneInstance()
    {
        if (fd >= 0)
            ::close (fd);
    }

    OneInstance (const OneInstance&) = delete;
    OneInstance& operator= (const OneInstance&) = delete;

    // The process that runs already, or 0 if this one is the first.
    pid_t alreadyRunning() const { return firstInstance; }

    bool askToShowItself() const { return firstInstance > 0 && ::kill (firstInstance, showYourselfSignal) == 0; }

private:
    static struct flock wholeFile()
    {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        return lock;
    }

    int fd = -1;
    pid_t firstInstance = 0;
};
