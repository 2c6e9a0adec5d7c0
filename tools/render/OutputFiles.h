#pragma once

#include <juce_graphics/juce_graphics.h>

#include "tools/render/Failure.h"

#include <climits>
#include <sys/stat.h>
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

// Written beside the target and renamed at the end: never a half-written file.

void writePng (const juce::File& target, const juce::Image& image)
{
    juce::TemporaryFile temp (target);
    {
        juce::FileOutputStream stream (temp.getFile());
        if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
            throw Failure { "cannot write '" + target.getFullPathName() + "'" };
    }
    if (! temp.overwriteTargetFileWithTemporary())
        throw Failure { "cannot move the picture into place at '" + target.getFullPathName() + "'" };
}
} // namespace
