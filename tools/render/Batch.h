#pragma once

#include <juce_core/juce_core.h>

#include "tools/render/Console.h"
#include "tools/render/Hosting.h"
#include "tools/render/Options.h"
#include "tools/render/OutputFiles.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

// Several inputs into one folder: each file in a run of render of its own
// (one plug-in instance each), `jobs` of them at once. A failed file does not
// stop the others; the exit status says whether every one succeeded.
namespace
{
// A run of render for one file, its standard output and error in one pipe.
struct Worker
{
    int index = 0;
    pid_t pid = -1;
    int pipe = -1;
    juce::MemoryBlock said;

    // Dies with the batch, should the batch itself be killed outright.
    static Worker start (int index, const juce::StringArray& command)
    {
        std::vector<std::string> strings;
        for (const auto& arg : command)
            strings.push_back (arg.toStdString());
        std::vector<char*> argv;
        for (auto& s : strings)
            argv.push_back (s.data());
        argv.push_back (nullptr);

        Worker w;
        w.index = index;
        int fds[2];
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return w;
        const pid_t parent = getpid();
        w.pid = fork();
        if (w.pid == 0)
        {
            // Only async-signal-safe calls between fork and exec.
            prctl (PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit (127);
            dup2 (fds[1], STDOUT_FILENO);
            dup2 (fds[1], STDERR_FILENO);
            execv (argv[0], argv.data());
            _exit (127);
        }
        ::close (fds[1]);
        if (w.pid < 0)
            ::close (fds[0]);
        else
            w.pipe = fds[0];
        return w;
    }

    // Reads what is there; false once the worker closed its end.
    bool readSome()
    {
        char buffer[4096];
        const auto n = ::read (pipe, buffer, sizeof buffer);
        if (n > 0)
            said.append (buffer, (size_t) n);
        return n > 0 || (n < 0 && errno == EINTR);
    }

    // Waits for it to end: its exit status, or 128 plus the signal that ended it.
    int finish()
    {
        ::close (pipe);
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {}
        return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
};

// What a worker reported: its warnings, and why it failed if it said so.
struct WorkerReports
{
    juce::StringArray warnings;
    juce::String failure;
    juce::String lastLine; // for a run that failed without a report
};

WorkerReports readReports (const juce::MemoryBlock& said)
{
    WorkerReports reports;
    auto lines = juce::StringArray::fromLines (said.toString().trim());
    lines.removeEmptyStrings();
    for (const auto& line : lines)
    {
        const auto report = readReport (line);
        if (report.has_value() && report->first == Report::warning)
            reports.warnings.add (report->second);
        else if (report.has_value())
            reports.failure = report->second;
    }
    reports.lastLine = lines.isEmpty() ? juce::String ("no output") : lines[lines.size() - 1];
    return reports;
}

// Each input's output in the folder, after the checks a batch makes before
// it starts anything: WAV names, no two inputs onto one output, every output
// one that may be written, and the plug-in and --state file there to be read
// (else every file would fail alike). Each file is looked at a fixed number
// of times, so a batch of thousands starts at once.
std::vector<Named> batchOutputs (const Options& o)
{
    if (o.outputDir.existsAsFile())
        throw Failure { "'" + o.outputDir.getFullPathName() + "' is a file: -o takes the folder to render into" };
    if (! o.outputDir.isDirectory())
        throw Failure { "output folder '" + o.outputDir.getFullPathName() + "' does not exist" };

    std::vector<Named> outputs, inputs;
    std::unordered_set<std::string> names;
    for (const auto& input : o.inputs)
    {
        const auto output = o.outputDir.getChildFile (input.getFileName());
        if (! isWavName (output))
            throw Failure { "input '" + input.getFileName() + "' is not named .wav: its output would not be either" };
        if (! names.insert (input.getFileName().toStdString()).second)
            throw Failure { "two inputs named '" + input.getFileName() + "' would both write '"
                            + output.getFullPathName() + "'" };
        outputs.push_back ({ output, "an output" });
        inputs.push_back ({ input, "an input" });
    }
    if (o.stateIn != juce::File())
        inputs.push_back ({ o.stateIn, "the --state file" });
    checkOutputs (outputs, inputs, o.force);
    checkPluginFile (findPlugin (o));
    if (o.stateIn != juce::File())
        readStateFile (o.stateIn);
    removeLeftovers (o.outputDir, outputs);
    return outputs;
}

// The workers of a batch: started `jobs` at a time, each one's output read
// while it runs, and its result taken when it ends.
class Batch
{
public:
    Batch (const Options& options, std::vector<Named> outputFiles) : o (options), outputs (std::move (outputFiles)) {}

    int run()
    {
        if (! o.quiet && ! line.terminal)
            std::cout << "batch: rendering " << total << (total == 1 ? " file" : " files") << " into "
                      << o.outputDir.getFullPathName() << ", " << atOnce() << std::endl;
        while (done < total)
        {
            startWorkers();
            showProgress();
            if (stopSignal != 0)
            {
                // Each worker removes its own temporary files as it stops.
                for (const auto& w : running)
                    ::kill (w.pid, SIGTERM);
                if (running.empty())
                    break;
            }
            collectFinished();
        }
        line.clear();
        return summary (std::chrono::duration<double> (std::chrono::steady_clock::now() - commandStart).count());
    }

private:
    const Options& o;
    const std::vector<Named> outputs;
    const int total = o.inputs.size();
    const juce::String self = ownExecutable().getFullPathName();
    StatusLine& line = statusLine();
    std::vector<Worker> running;
    juce::StringArray failures;
    int next = 0, done = 0;

    // How many files render side by side: the one figure the batch gives.
    std::string atOnce() const
    {
        const int n = std::min (o.jobs, total);
        return std::to_string (n) + (n == 1 ? " file" : " files") + " at once";
    }

    void startWorkers()
    {
        while ((int) running.size() < o.jobs && next < total && stopSignal == 0)
        {
            juce::StringArray command { self, "--batch-worker" };
            command.addArray (o.perFileOptions);
            command.addArray (
                { "--", o.inputs[next].getFullPathName(), outputs[(size_t) next].file.getFullPathName() });
            auto worker = Worker::start (next, command);
            if (worker.pid > 0)
                running.push_back (std::move (worker));
            else
            {
                const auto record = reportRecord (Report::failed, "could not start " + self);
                finished (next, 1, juce::MemoryBlock (record.data(), record.size()));
            }
            ++next;
        }
    }

    // Waits up to a second for a worker to say something or end.
    void collectFinished()
    {
        std::vector<pollfd> fds;
        for (const auto& w : running)
            fds.push_back ({ w.pipe, POLLIN, 0 });
        if (::poll (fds.data(), fds.size(), 1000) <= 0)
            return;
        for (size_t i = fds.size(); i-- > 0;)
        {
            if (fds[i].revents == 0 || running[i].readSome())
                continue;
            auto& w = running[i];
            const int status = w.finish();
            // A worker that ended by itself removed its own; one killed outright could not.
            if (status != 0)
                for (const auto& f : partFilesOf (outputs[(size_t) w.index].file, w.pid))
                    f.deleteFile();
            finished (w.index, status, w.said);
            running.erase (running.begin() + (long) i);
        }
    }

    void finished (int index, int status, const juce::MemoryBlock& said)
    {
        ++done;
        const auto name = o.inputs[index].getFileName();
        const auto& output = outputs[(size_t) index].file;
        const auto reports = readReports (said);
        const bool ok = status == 0 && output.existsAsFile();
        if (ok)
        {
            for (const auto& warning : reports.warnings)
                warn (name + ": " + warning);
        }
        else if (status > 128)
            failures.add (name + ": stopped before it finished (" + signalName (status - 128) + ")");
        else if (status == 0)
            failures.add (name + ": it wrote no output");
        else
            failures.add (name + ": " + (reports.failure.isNotEmpty() ? reports.failure : reports.lastLine));
        if (! o.quiet && ! line.terminal)
            std::cout << (ok ? name + " -> " + output.getFullPathName() : "failed: " + failures[failures.size() - 1])
                      << std::endl;
    }

    void showProgress()
    {
        if (! o.quiet)
            line.show (std::to_string (done) + " of " + std::to_string (total) + " files done, "
                       + std::to_string (failures.size()) + " failed, " + std::to_string (running.size())
                       + " rendering");
    }

    int summary (double seconds) const
    {
        if (stopSignal != 0)
        {
            std::cerr << "render: batch stopped by " << signalName (stopSignal) << ": " << done - failures.size()
                      << " of " << total << " files rendered, the rest not written\n";
            return 128 + stopSignal;
        }
        for (const auto& failure : failures)
            std::cerr << "render: failed: " << failure << "\n";
        if (! o.quiet)
            std::cout << "batch: " << total - failures.size() << " of " << total << " files rendered into "
                      << o.outputDir.getFullPathName() << " in " << juce::String (seconds, 2) << " s, " << atOnce()
                      << "\n";
        return failures.isEmpty() ? 0 : 1;
    }
};

int runBatch (const Options& o)
{
    Batch batch (o, batchOutputs (o));
    return batch.run();
}
} // namespace
