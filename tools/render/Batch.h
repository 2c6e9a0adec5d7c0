#pragma once

#include <juce_core/juce_core.h>

#include "tools/render/Options.h"
#include "tools/render/OutputFiles.h"

#include <chrono>
#include <iostream>
#include <unistd.h>

// Several inputs into one folder: each file in a run of render of its own
// (one plug-in instance each), `jobs` of them at once. A failed file does not
// stop the others; the exit status says whether every one succeeded.
namespace
{
// A batch's worker says this as its last line once its output is in place.
// Only then is its file done: a worker ended by a signal reads as exit code
// 0 through the framework's child process.
constexpr auto workerDone = "render: worker done";

// The temporary files a run into `output` leaves if it is killed.
juce::Array<juce::File> temporariesOf (const juce::File& output)
{
    juce::Array<juce::File> found;
    const auto prefix = output.getFileNameWithoutExtension() + "_temp";
    for (const auto& f : output.getParentDirectory().findChildFiles (juce::File::findFiles, false))
        if (f.getFileName().startsWith (prefix) && f.getFileExtension() == output.getFileExtension())
            found.add (f);
    return found;
}

// The last line a run wrote, without the tool's name: its reason for failing.
juce::String reasonFrom (const juce::String& output)
{
    auto lines = juce::StringArray::fromLines (output.trim());
    lines.removeEmptyStrings();
    const auto last = lines.isEmpty() ? juce::String ("no output") : lines[lines.size() - 1];
    return last.startsWith ("render: ") ? last.substring (8) : last;
}

int runBatch (const Options& o)
{
    if (o.outputDir.existsAsFile())
        throw Failure { "'" + o.outputDir.getFullPathName() + "' is a file: -o takes the folder to render into" };
    if (! o.outputDir.isDirectory())
        throw Failure { "output folder '" + o.outputDir.getFullPathName() + "' does not exist" };

    std::vector<Named> outputs, inputs;
    for (const auto& input : o.inputs)
    {
        const auto output = o.outputDir.getChildFile (input.getFileName());
        for (const auto& earlier : outputs)
            if (earlier.file == output)
                throw Failure { "two inputs named '" + input.getFileName() + "' would both write '"
                                + output.getFullPathName() + "'" };
        outputs.push_back ({ output, "an output" });
        inputs.push_back ({ input, "an input" });
    }
    if (o.stateIn != juce::File())
        inputs.push_back ({ o.stateIn, "the --state file" });
    checkOutputs (outputs, inputs, o.force);

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    const auto start = std::chrono::steady_clock::now();
    const bool terminal = isatty (STDERR_FILENO) != 0;
    const int total = o.inputs.size();
    struct Job
    {
        int index;
        std::unique_ptr<juce::ChildProcess> process;
        juce::Array<juce::File> temporariesBefore; // someone else's, kept
    };
    std::vector<Job> running;
    juce::StringArray failures;
    int next = 0, done = 0;
    const auto finished = [&] (int index, bool ok, const juce::String& output) {
        ++done;
        const auto name = o.inputs[index].getFileName();
        if (! ok)
            failures.add (name + ": " + reasonFrom (output));
        else
            for (const auto& line : juce::StringArray::fromLines (output))
                if (line.startsWith ("render: warning: "))
                    std::cerr << "render: warning: " << name << ": " << line.substring (17) << "\n";
        if (o.quiet)
            return;
        if (terminal)
            std::cerr << "\r" << done << " of " << total << " files done, " << failures.size() << " failed"
                      << std::flush;
        else
            std::cout << (ok ? name + " -> " + outputs[(size_t) index].file.getFullPathName()
                             : "failed: " + failures[failures.size() - 1])
                      << "\n";
    };

    while (done < total)
    {
        while ((int) running.size() < o.jobs && next < total)
        {
            const auto& output = outputs[(size_t) next].file;
            juce::StringArray command { self, o.inputs[next].getFullPathName(), output.getFullPathName(),
                                        "--batch-worker" };
            command.addArray (o.perFileOptions);
            auto process = std::make_unique<juce::ChildProcess>();
            auto temporaries = temporariesOf (output);
            if (process->start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
                running.push_back ({ next, std::move (process), std::move (temporaries) });
            else
                finished (next, false, "could not start " + self);
            ++next;
        }
        for (auto job = running.begin(); job != running.end();)
        {
            if (job->process->isRunning())
            {
                ++job;
                continue;
            }
            auto output = job->process->readAllProcessOutput();
            auto lines = juce::StringArray::fromLines (output.trim());
            const bool succeeded = job->process->getExitCode() == 0 && lines[lines.size() - 1] == workerDone;
            if (succeeded)
                lines.remove (lines.size() - 1);
            else
            {
                // Killed before it could clean up after itself.
                for (const auto& f : temporariesOf (outputs[(size_t) job->index].file))
                    if (! job->temporariesBefore.contains (f))
                        f.deleteFile();
                if (job->process->getExitCode() == 0)
                    lines.add ("render: stopped before it finished (killed or crashed)");
            }
            finished (job->index, succeeded, lines.joinIntoString ("\n"));
            job = running.erase (job);
        }
        juce::Thread::sleep (5);
    }

    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    if (terminal && ! o.quiet)
        std::cerr << "\r" << std::string (60, ' ') << "\r";
    for (const auto& failure : failures)
        std::cerr << "render: failed: " << failure << "\n";
    if (! o.quiet)
        std::cout << "batch: " << total - failures.size() << " of " << total << " files rendered into "
                  << o.outputDir.getFullPathName() << " in " << juce::String (seconds, 2) << " s (" << o.jobs
                  << (o.jobs == 1 ? " file" : " files") << " at once)\n";
    return failures.isEmpty() ? 0 : 1;
}
} // namespace
