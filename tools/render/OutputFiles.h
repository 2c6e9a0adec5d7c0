#pragma once

#include <juce_graphics/juce_graphics.h>

#include "tools/render/Console.h"
#include "tools/render/Failure.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Where outputs may go: never over an input, another output, a link or a
// device, and over an existing file only when allowed.
namespace
{
struct Named
{
    juce::File file;
    juce::String what;
};

// Whether `target` may be written, asked once per folder however many
// outputs go there (a batch puts all of them in one).
class WritableFolders
{
public:
    void check (const juce::File& target, const juce::String& what)
    {
        const auto path = target.getFullPathName();
        struct stat st = {};
        if (stat (path.toRawUTF8(), &st) == 0 && S_ISDIR (st.st_mode))
            throw Failure { "cannot write '" + path + "': " + reasonOf (EISDIR) };
        const auto folder = target.getParentDirectory().getFullPathName();
        auto [found, added] = folders.try_emplace (folder.toStdString());
        auto& state = found->second;
        if (added)
        {
            state.exists = stat (folder.toRawUTF8(), &st) == 0 && S_ISDIR (st.st_mode);
            if (state.exists && access (folder.toRawUTF8(), W_OK) != 0)
                state.problem = reasonOf (errno);
        }
        if (! state.exists)
            throw Failure { what + " folder '" + folder + "' does not exist" };
        if (state.problem.isNotEmpty())
            throw Failure { "cannot write '" + path + "': " + state.problem };
    }

private:
    struct Folder
    {
        bool exists = false;
        juce::String problem; // why it may not be written to, if it may not
    };
    std::unordered_map<std::string, Folder> folders;
};

// What a name stands for: the file itself if it exists (links followed),
// and its path with its folder's links resolved. Two names are one file if
// both exist and are the same file, else if their resolved paths are equal.
struct Identity
{
    std::optional<std::pair<dev_t, ino_t>> inode;
    std::string resolved;
};

class Identities
{
public:
    Identity of (const juce::File& f)
    {
        Identity id;
        const auto path = f.getFullPathName();
        struct stat st = {};
        if (stat (path.toRawUTF8(), &st) == 0)
            id.inode = std::pair { st.st_dev, st.st_ino };
        const auto folder = f.getParentDirectory().getFullPathName().toStdString();
        auto [found, added] = resolvedFolders.try_emplace (folder);
        if (added)
        {
            char buffer[PATH_MAX];
            if (realpath (folder.c_str(), buffer) != nullptr)
                found->second = juce::File (juce::String::fromUTF8 (buffer)).getFullPathName().toStdString();
        }
        id.resolved = found->second.empty() ? path.toStdString()
                                            : juce::File (juce::String (found->second))
                                                  .getChildFile (f.getFileName())
                                                  .getFullPathName()
                                                  .toStdString();
        return id;
    }

private:
    std::unordered_map<std::string, std::string> resolvedFolders; // "" where it cannot be resolved
};

// Names seen so far, found again by identity in constant time: a batch of
// thousands compares each output with every input without comparing pairs.
class SeenFiles
{
public:
    void add (const Identity& id, size_t index)
    {
        if (id.inode)
            byInode.try_emplace (*id.inode, index);
        else
            missingByPath.try_emplace (id.resolved, index);
        byPath.try_emplace (id.resolved, index);
    }

    // The first one seen that is the same file as `id`.
    std::optional<size_t> find (const Identity& id) const
    {
        std::optional<size_t> first;
        const auto take = [&first] (const auto& map, const auto& key) {
            if (const auto it = map.find (key); it != map.end() && (! first || it->second < *first))
                first = it->second;
        };
        if (id.inode)
        {
            take (byInode, *id.inode);
            take (missingByPath, id.resolved);
        }
        else
            take (byPath, id.resolved);
        return first;
    }

private:
    std::map<std::pair<dev_t, ino_t>, size_t> byInode;
    std::unordered_map<std::string, size_t> missingByPath, byPath;
};

// Before anything is rendered: every output goes to a new name or replaces a
// regular file the user allowed to be replaced, and none is an input or
// another output. (Each is written beside its target and renamed into place,
// which would replace a link or a device rather than write through it.)
void checkOutputs (const std::vector<Named>& outputs, const std::vector<Named>& inputs, bool force)
{
    Identities identities;
    SeenFiles seenInputs, seenOutputs;
    for (size_t i = 0; i < inputs.size(); ++i)
        seenInputs.add (identities.of (inputs[i].file), i);
    WritableFolders folders;
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        const auto& [file, what] = outputs[i];
        folders.check (file, what);
        const auto id = identities.of (file);
        if (const auto input = seenInputs.find (id))
            throw Failure { what + " '" + file.getFullPathName() + "' is " + inputs[*input].what };
        if (const auto earlier = seenOutputs.find (id))
            throw Failure { what + " '" + file.getFullPathName() + "' is also " + outputs[*earlier].what };
        seenOutputs.add (id, i);
        struct stat st = {};
        if (lstat (file.getFullPathName().toRawUTF8(), &st) != 0)
            continue;
        if (! S_ISREG (st.st_mode))
            throw Failure { what + " '" + file.getFullPathName()
                            + "' exists and is not a regular file: give a new name or a regular file" };
        if (! force)
            throw Failure { what + " '" + file.getFullPathName() + "' exists: pass --force to replace it" };
    }
}

// The start of the temporary files' names for a target: TARGET.render-PID-N.part.
juce::String partPrefix (const juce::String& targetName)
{
    return targetName + ".render-";
}

// A temporary file named `prefix`PID-N.part whose process is gone: a run
// killed outright left it.
bool isLeftover (const juce::File& part, const juce::String& prefix)
{
    const auto pid = part.getFileName().substring (prefix.length()).upToFirstOccurrenceOf ("-", false, false);
    return pid.containsOnly ("0123456789") && pid.isNotEmpty() && ::kill (pid.getIntValue(), 0) != 0 && errno == ESRCH;
}

// What runs killed outright left for any of `targets`, all in `folder`,
// found by one look at the folder however many targets there are.
void removeLeftovers (const juce::File& folder, const std::vector<Named>& targets)
{
    std::unordered_set<std::string> names;
    for (const auto& target : targets)
        names.insert (target.file.getFileName().toStdString());
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, partPrefix ("*") + "*.part"))
    {
        const auto target = f.getFileName().upToLastOccurrenceOf (partPrefix (""), false, false);
        if (names.count (target.toStdString()) != 0 && isLeftover (f, partPrefix (target)))
            f.deleteFile();
    }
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
        part = target.getSiblingFile (partPrefix (target.getFileName()) + juce::String (getpid()) + "-"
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
            const auto n = ::pwrite (fd, static_cast<const char*> (data) + done, bytes - done,
                                     (off_t) (offset + (juce::int64) done));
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

    // What a run killed outright left for this target. A batch's worker
    // finds none: the batch removed them for all its files at once.
    void removeLeftovers() const
    {
        if (reportingToBatch())
            return;
        const auto prefix = partPrefix (destination.getFileName());
        for (const auto& f :
             destination.getParentDirectory().findChildFiles (juce::File::findFiles, false, prefix + "*.part"))
            if (isLeftover (f, prefix))
                f.deleteFile();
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
    return target.getParentDirectory().findChildFiles (
        juce::File::findFiles, false, partPrefix (target.getFileName()) + juce::String (pid) + "-*.part");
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
