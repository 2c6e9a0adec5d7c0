#pragma once

#include <juce_graphics/juce_graphics.h>

#include "tools/render/Console.h"
#include "tools/render/Failure.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Where outputs may go: never over an input, another output, a link or a
// device, and over an existing file only when allowed.
namespace
{
void checkWritable (const juce::File& target, const char* what)
{
    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory())
        throw Failure { juce::String (what) + " folder '" + folder.getFullPathName() + "' does not exist" };
    if (! folder.hasWriteAccess() || target.isDirectory())
        throw Failure { juce::String ("cannot write ") + what + " '" + target.getFullPathName() + "'" };
}

// Two names for one file: the same file if both exist (links followed),
// else the same resolved path.
bool sameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    const auto pa = a.getFullPathName(), pb = b.getFullPathName();
    if (stat (pa.toRawUTF8(), &sa) == 0 && stat (pb.toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    const auto resolved = [] (const juce::File& f) {
        char buffer[PATH_MAX];
        if (realpath (f.getParentDirectory().getFullPathName().toRawUTF8(), buffer) == nullptr)
            return f.getFullPathName();
        return juce::File (juce::String::fromUTF8 (buffer)).getChildFile (f.getFileName()).getFullPathName();
    };
    return resolved (a) == resolved (b);
}

struct Named
{
    juce::File file;
    juce::String what;
};

// Before anything is rendered: every output goes to a new name or replaces a
// regular file the user allowed to be replaced, and none is an input or
// another output. (Each is written beside its target and renamed into place,
// which would replace a link or a device rather than write through it.)
void checkOutputs (const std::vector<Named>& outputs, const std::vector<Named>& inputs, bool force)
{
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        const auto& [file, what] = outputs[i];
        checkWritable (file, what.toRawUTF8());
        for (const auto& input : inputs)
            if (sameFile (file, input.file))
                throw Failure { what + " '" + file.getFullPathName() + "' is " + input.what };
        for (size_t k = 0; k < i; ++k)
            if (sameFile (file, outputs[k].file))
                throw Failure { what + " '" + file.getFullPathName() + "' is also " + outputs[k].what };
        struct stat st {};
        if (lstat (file.getFullPathName().toRawUTF8(), &st) != 0)
            continue;
        if (! S_ISREG (st.st_mode))
            throw Failure { what + " '" + file.getFullPathName()
                            + "' exists and is not a regular file: give a new name or a regular file" };
        if (! force)
            throw Failure { what + " '" + file.getFullPathName() + "' exists: pass --force to replace it" };
    }
}

// The start of the temporary files' names for `target`: TARGET.render-PID-N.part.
juce::String partPrefix (const juce::File& target)
{
    return target.getFileName() + ".render-";
}

// An output as it is written: a file beside its target, named after it and
// this process (TARGET.render-PID-N.part, so a leftover is recognised and
// never read as a WAV), moved over the target only once every byte of it
// was written and synced. Gone again if the run stops first.
class PartFile
{
public:
    explicit PartFile (const juce::File& target) : destination (target)
    {
        static int count = 0;
        removeLeftovers();
        part = target.getSiblingFile (partPrefix (target) + juce::String (getpid()) + "-"
                                      + juce::String (++count) + ".part");
        fd = ::open (part.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            fail (errno);
    }

    ~PartFile()
    {
        if (fd >= 0)
            ::close (fd);
        if (! committed)
            ::unlink (part.getFullPathName().toRawUTF8());
    }

    PartFile (const PartFile&) = delete;
    PartFile& operator= (const PartFile&) = delete;

    const juce::File& file() const { return part; }
    juce::int64 size() const { return written + (juce::int64) pending.size(); }

    void write (const void* data, size_t bytes)
    {
        const auto* b = static_cast<const char*> (data);
        pending.insert (pending.end(), b, b + bytes);
        if (pending.size() >= (1 << 16))
            flush();
    }

    // Over bytes written earlier (a header whose sizes are known at the end).
    void writeAt (juce::int64 offset, const void* data, size_t bytes)
    {
        flush();
        for (size_t done = 0; done < bytes;)
        {
            const auto n = ::pwrite (fd, static_cast<const char*> (data) + done, bytes - done, (off_t) (offset + (juce::int64) done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail (n < 0 ? errno : ENOSPC);
            done += (size_t) n;
        }
    }

    // Every byte on the disk, then the target replaced by it.
    void commit()
    {
        close();
        if (::rename (part.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
            fail (errno);
        committed = true;
    }

    // Every byte on the disk; the file stays where it is (read back, then dropped).
    void close()
    {
        flush();
        if (fd < 0)
            return;
        const int synced = ::fsync (fd);
        const int error = errno;
        const int closed = ::close (fd);
        fd = -1;
        if (synced != 0 || closed != 0)
            fail (synced != 0 ? error : errno);
    }

private:
    void flush()
    {
        for (size_t done = 0; done < pending.size();)
        {
            const auto n = ::write (fd, pending.data() + done, pending.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail (n < 0 ? errno : ENOSPC);
            done += (size_t) n;
        }
        written += (juce::int64) pending.size();
        pending.clear();
    }

    [[noreturn]] void fail (int error) const
    {
        throw Failure { "cannot write '" + destination.getFullPathName() + "': " + reasonOf (error) };
    }

    // What a run killed outright left for this target: its process is gone.
    void removeLeftovers() const
    {
        const auto prefix = partPrefix (destination);
        for (const auto& f : destination.getParentDirectory().findChildFiles (juce::File::findFiles, false,
                                                                             prefix + "*.part"))
        {
            const auto pid = f.getFileName().substring (prefix.length()).upToFirstOccurrenceOf ("-", false, false);
            if (pid.containsOnly ("0123456789") && pid.isNotEmpty() && ::kill (pid.getIntValue(), 0) != 0
                && errno == ESRCH)
                f.deleteFile();
        }
    }

    juce::File destination, part;
    int fd = -1;
    std::vector<char> pending;
    juce::int64 written = 0;
    bool committed = false;
};

// The temporary files process `pid` had for `target`.
juce::Array<juce::File> partFilesOf (const juce::File& target, int pid)
{
    return target.getParentDirectory().findChildFiles (juce::File::findFiles, false,
                                                       partPrefix (target) + juce::String (pid) + "-*.part");
}

void writeFileAtomically (const juce::File& target, const void* data, size_t bytes)
{
    PartFile part (target);
    part.write (data, bytes);
    part.commit();
}

void writePng (const juce::File& target, const juce::Image& image)
{
    juce::MemoryOutputStream png;
    if (! juce::PNGImageFormat().writeImageToStream (image, png))
        throw Failure { "cannot encode the picture for '" + target.getFullPathName() + "'" };
    writeFileAtomically (target, png.getData(), png.getDataSize());
}
} // namespace
