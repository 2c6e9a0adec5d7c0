// The render tool, run as a user runs it, on small generated files: its
// sound, its batches, its outputs' safety, its pictures and its signals.
#include "tests/render/RenderRuns.h"

#include <juce_graphics/juce_graphics.h>

#include <iostream>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace
{
using namespace rendertest;

// The batch workers alive that render into `folder`.
std::vector<int> workersInto (const juce::File& folder)
{
    std::vector<int> found;
    for (const auto& process : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        juce::MemoryBlock cmdline;
        process.getChildFile ("cmdline").loadFileAsData (cmdline);
        auto* bytes = static_cast<char*> (cmdline.getData());
        std::replace (bytes, bytes + cmdline.getSize(), '\0', ' '); // arguments end in zero bytes
        const auto text = juce::String::fromUTF8 (bytes, (int) cmdline.getSize());
        if (text.contains ("--batch-worker") && text.contains (folder.getFullPathName()))
            found.push_back (process.getFileName().getIntValue());
    }
    return found;
}

// A run of render the test can signal, its output in a file.
struct Started
{
    pid_t pid = -1;
    juce::File log;

    // Its exit status, or 128 plus the signal that ended it.
    int wait() const
    {
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {}
        return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
};

Started startRender (const juce::StringArray& args, const juce::File& log)
{
    std::vector<std::string> strings { VARNEL_RENDER };
    for (const auto& a : args)
        strings.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& a : strings)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, log.getFullPathName().toRawUTF8(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);
    Started started { -1, log };
    posix_spawn (&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    return started;
}

// Waits for `condition` while `pid` runs, for at most two minutes.
template <typename Condition>
bool waitUntil (pid_t pid, Condition&& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes (2);
    while (! condition())
    {
        siginfo_t ended {};
        if (std::chrono::steady_clock::now() > end
            || (waitid (P_PID, (id_t) pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0))
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// A take that arrives through a named pipe and never ends: a run reading it
// is under way, waiting for more, until it is stopped.
struct EndlessTake
{
    juce::File path;
    int fd = -1;

    explicit EndlessTake (const juce::File& where) : path (where)
    {
        mkfifo (path.getFullPathName().toRawUTF8(), 0600);
        fd = open (path.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC); // a writer that never closes
        feed();
    }

    // The header and a little audio, for the next run to read.
    void feed() const
    {
        RawWav wav { 1, 1, 16, 48000.0, juce::MemoryBlock (9600, true) };
        wav.sizeFields = 0xffffffffu;
        const auto bytes = wav.bytes();
        [[maybe_unused]] const auto written = write (fd, bytes.getData(), bytes.getSize());
    }

    ~EndlessTake()
    {
        close (fd);
        path.deleteFile();
    }
};
} // namespace

// A batch renders each file as a run of its own would, keeps going past a
// file that fails, and says so in its summary and exit status.
TEST (Render, BatchRendersEveryFileAndReportsTheOnesThatFail)
{
    Folder f;
    ASSERT_TRUE ((f / "takes").createDirectory() && (f / "amped").createDirectory() && (f / "other").createDirectory());
    ASSERT_TRUE (wavfiles::write (f / "takes/a.wav", { testsignals::pluckedPhrase (48000.0, 9000) }, 48000.0, 24));
    ASSERT_TRUE (wavfiles::write (f / "takes/b.wav", exactSamples (7000), 44100.0, 16));
    ASSERT_TRUE ((f / "takes/broken.wav").replaceWithText ("not audio"));
    const auto take = [&f] (const char* name) { return (f / "takes").getChildFile (name).getFullPathName(); };

    const auto batch = render ({ "-o", (f / "amped").getFullPathName(), take ("a.wav"), take ("broken.wav"),
                                 take ("b.wav"), "--drive", "70", "--room-on", "-j", "2" });
    EXPECT_EQ (batch.exitCode, 1) << batch.output;
    EXPECT_TRUE (batch.output.contains ("render: failed: broken.wav: input")) << batch.output;
    EXPECT_TRUE (batch.output.contains ("batch: 2 of 3 files rendered")) << batch.output;
    EXPECT_FALSE ((f / "amped/broken.wav").exists());
    for (const char* name : { "a.wav", "b.wav" })
    {
        const auto single = render (
            { take (name), (f / "other").getChildFile (name).getFullPathName(), "--drive", "70", "--room-on" });
        ASSERT_EQ (single.exitCode, 0) << single.output;
        EXPECT_EQ (wavfiles::read ((f / "amped").getChildFile (name)).channels,
                   wavfiles::read ((f / "other").getChildFile (name)).channels)
            << name;
    }

    // Two inputs of one name would write one output: nothing is rendered.
    const auto clash = render (
        { "-o", (f / "other").getFullPathName(), take ("a.wav"), (f / "amped/a.wav").getFullPathName(), "-f" });
    EXPECT_EQ (clash.exitCode, 1);
    EXPECT_TRUE (clash.output.contains ("two inputs named 'a.wav'")) << clash.output;

    // A file where the folder goes.
    const auto notAFolder = render ({ "-o", take ("a.wav"), take ("b.wav") });
    EXPECT_EQ (notAFolder.exitCode, 1);
    EXPECT_TRUE (notAFolder.output.contains ("is a file: -o takes the folder to render into")) << notAFolder.output;

    // Quiet: nothing on standard output, success in the exit status.
    juce::ChildProcess quiet;
    ASSERT_TRUE (
        quiet.start (juce::StringArray { VARNEL_RENDER, take ("a.wav"), (f / "q.wav").getFullPathName(), "-q" },
                     juce::ChildProcess::wantStdOut));
    EXPECT_EQ (quiet.readAllProcessOutput(), "");
    quiet.waitForProcessToFinish (60000);
    EXPECT_EQ (quiet.getExitCode(), 0u);
    EXPECT_TRUE ((f / "q.wav").existsAsFile());
}

namespace
{
// A batch of short takes, with the calls by which each of its processes
// looked at files counted (tests/helpers/CallCounter.cpp), and how many
// outputs were done when its first line came.
struct CountedBatch
{
    int exitCode = -1;
    juce::String output, firstLine;
    int outputsAtFirstLine = -1;
    int workers = 0, others = 0;
    long long batchCalls = 0, workerCalls = 0, busiestWorker = 0;

    long long calls() const { return batchCalls + workerCalls; }
};

CountedBatch countedBatch (const Folder& f, int files)
{
    const auto takes = f.dir.getChildFile ("takes-" + juce::String (files));
    const auto amped = f.dir.getChildFile ("amped-" + juce::String (files));
    const auto counts = f.dir.getChildFile ("counts-" + juce::String (files) + ".txt");
    CountedBatch batch;
    if (! takes.createDirectory() || ! amped.createDirectory())
        return batch;
    const auto asanOptions = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
    juce::StringArray command { "env", "LD_PRELOAD=" VARNEL_CALL_COUNTER,
                                "VARNEL_TEST_CALL_COUNTS=" + counts.getFullPathName(),
                                // a sanitized render takes the preload after its runtime
                                "ASAN_OPTIONS=" + asanOptions + ":verify_asan_link_order=0", VARNEL_RENDER, "-o",
                                amped.getFullPathName(), "-j", "2" };
    RawWav take { 1, 1, 16, 48000.0, juce::MemoryBlock (960, true) }; // 10 ms
    for (int i = 0; i < files; ++i)
    {
        const auto file = takes.getChildFile ("take-" + juce::String (i).paddedLeft ('0', 4) + ".wav");
        take.writeTo (file);
        command.add (file.getFullPathName());
    }

    juce::ChildProcess child;
    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return batch;
    char c = 0;
    while (child.readProcessOutput (&c, 1) == 1 && c != '\n')
        batch.firstLine += c;
    batch.outputsAtFirstLine = amped.getNumberOfChildFiles (juce::File::findFiles, "*.wav");
    batch.output = batch.firstLine + "\n" + child.readAllProcessOutput();
    child.waitForProcessToFinish (-1); // its output has ended: it is ending too
    batch.exitCode = (int) child.getExitCode();

    for (const auto& line : juce::StringArray::fromLines (counts.loadFileAsString()))
    {
        const auto n = line.fromFirstOccurrenceOf (" ", false, false).getLargeIntValue();
        if (line.startsWith ("worker "))
            ++batch.workers, batch.workerCalls += n, batch.busiestWorker = std::max (batch.busiestWorker, n);
        else if (line.startsWith ("other "))
            ++batch.others, batch.batchCalls += n;
    }
    return batch;
}
} // namespace

// A batch's cost grows with its number of files: ten times the files cost
// at most ten times the calls (and a tenth more), the batch's own and its
// workers' alike, where checking each file against every other would cost a
// hundred times. Its first line comes before its second file is done, and
// its figures for the files at once agree.
TEST (Render, BatchCostGrowsWithItsFilesAndItSpeaksFromTheStart)
{
    Folder f;
#ifdef VARNEL_SANITIZED
    const int few = 30, many = 300; // every worker starts slowly under the sanitizers
#else
    const int few = 100, many = 1000;
#endif
    const auto small = countedBatch (f, few), large = countedBatch (f, many);
    for (const auto* batch : { &small, &large })
    {
        const auto files = juce::String (batch == &small ? few : many);
        ASSERT_EQ (batch->exitCode, 0) << batch->output;
        EXPECT_TRUE (batch->firstLine.startsWith ("batch: rendering " + files + " files into ")) << batch->firstLine;
        EXPECT_TRUE (batch->firstLine.endsWith (", 2 files at once")) << batch->firstLine;
        EXPECT_LT (batch->outputsAtFirstLine, 2) << batch->firstLine;
        EXPECT_TRUE (batch->output.contains ("batch: " + files + " of " + files + " files rendered into "))
            << batch->output;
        EXPECT_TRUE (batch->output.trim().endsWith (" s, 2 files at once")) << batch->output;
        // Every process reported its count: the batch and each file's worker.
        EXPECT_EQ (batch->others, 1);
        EXPECT_EQ (batch->workers, batch == &small ? few : many);
        EXPECT_GT (batch->busiestWorker, 0);
    }
    std::cout << "calls that look at files: " << few << " files " << small.batchCalls << " by the batch, "
              << small.workerCalls << " by its workers (at most " << small.busiestWorker << " each); " << many
              << " files " << large.batchCalls << ", " << large.workerCalls << " (at most " << large.busiestWorker
              << ")\n";
    const double ratio = (double) many / few, slack = 1.1;
    EXPECT_LE ((double) large.calls(), ratio * slack * (double) small.calls());
    EXPECT_LE ((double) large.batchCalls, ratio * slack * (double) small.batchCalls);
    EXPECT_LE ((double) large.busiestWorker, slack * (double) small.busiestWorker); // a file's cost stays its own
}

#ifdef VARNEL_RENDER_MANUAL
// The manual page's synopsis, made from --help, gives each way to run
// render a line of its own.
TEST (Render, ManualPageGivesEachUsageALineOfItsOwn)
{
    const juce::File page (VARNEL_RENDER_MANUAL);
    const auto unzipped = scratch::run ({ "gzip", "-dc", page.getFullPathName() });
    ASSERT_EQ (unzipped.exitCode, 0) << unzipped.output;
    const auto& roff = unzipped.output;
    const auto command = page.getFileName().upToFirstOccurrenceOf (".", false, false);
    // The synopsis as a reader sees it: one line per ".B command", fonts and escapes gone.
    auto synopsis = juce::StringArray::fromLines (
        roff.fromFirstOccurrenceOf (".SH SYNOPSIS\n", false, false).upToFirstOccurrenceOf ("\n.SH ", false, false));
    juce::StringArray forms;
    for (const auto& line : synopsis)
    {
        const auto plain = line.replace ("\\fI", "")
                               .replace ("\\fR", "")
                               .replace ("\\fB", "")
                               .replace ("\\,", "")
                               .replace ("\\/", "")
                               .replace ("\\-", "-");
        if (plain.startsWith (".B "))
            forms.add (plain.substring (3));
        else if (plain != ".br" && ! forms.isEmpty())
            forms.set (forms.size() - 1, forms[forms.size() - 1] + " " + plain);
    }
    const juce::StringArray expected { command + " [options] IN.wav OUT.wav",
                                       command + " [options] -o OUTDIR IN.wav...", command + " [options] --demo DIR" };
    EXPECT_EQ (forms.joinIntoString ("\n"), expected.joinIntoString ("\n")) << roff.substring (0, 1000);
}
#endif

// A worker that dies by a signal (a crash, the out-of-memory killer) is a
// failed file: listed as such, in the exit status, and its temporary file
// does not stay behind.
TEST (Render, BatchCountsAKilledWorkerAsAFailure)
{
    Folder f;
    ASSERT_TRUE ((f / "amped").createDirectory());
    EndlessTake take (f / "long.wav");
    juce::ChildProcess batch;
    ASSERT_TRUE (batch.start (juce::StringArray { VARNEL_RENDER, "-o", (f / "amped").getFullPathName(),
                                                  (f / "long.wav").getFullPathName() }));

    // The worker is under way once its temporary output exists.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes (2);
    const auto temporaries = [&] {
        return (f / "amped").findChildFiles (juce::File::findFiles, false, "long.wav.render-*.part");
    };
    while (temporaries().isEmpty() && batch.isRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_FALSE (temporaries().isEmpty()) << batch.readAllProcessOutput();

    int killed = 0;
    for (const int pid : workersInto (f / "amped"))
        killed += kill (pid, SIGKILL) == 0 ? 1 : 0;
    ASSERT_EQ (killed, 1);

    const auto output = batch.readAllProcessOutput();
    ASSERT_TRUE (batch.waitForProcessToFinish (120000));
    EXPECT_EQ (batch.getExitCode(), 1u) << output;
    EXPECT_TRUE (output.contains ("render: failed: long.wav: stopped before it finished")) << output;
    EXPECT_TRUE (output.contains ("batch: 0 of 1 files rendered")) << output;
    EXPECT_TRUE ((f / "amped").findChildFiles (juce::File::findFiles, false).isEmpty());
}

// On a terminal a run that takes a while shows its progress, unless it is
// asked to be quiet (util-linux's script gives it a terminal). The take
// comes through a pipe that pauses half-way, so every run takes a while:
// the first half is far more than the pipe and render's read buffer hold, so
// the pause comes once rendering is under way, however slowly the plug-in loads.
TEST (Render, QuietShowsNoProgressOnATerminal)
{
    Folder f;
    ASSERT_TRUE (wavfiles::write (f / "take.wav", { testsignals::noise (0.2, 48000 * 20) }, 48000.0, 16));
    const auto onTerminal = [&] (const char* extra) {
        const auto take = "'" + (f / "take.wav").getFullPathName() + "'";
        const auto command = "(head -c 1000000 " + take + "; sleep 0.5; tail -c +1000001 " + take + ") | "
                             + VARNEL_RENDER + " - '" + (f / "out.wav").getFullPathName() + "' -f " + extra;
        return scratch::run ({ "script", "-qec", command, "/dev/null" });
    };
    const auto shown = onTerminal ("");
    ASSERT_EQ (shown.exitCode, 0) << shown.output;
    EXPECT_TRUE (shown.output.contains ("\rrendering [")) << shown.output;
    const auto quiet = onTerminal ("-q");
    ASSERT_EQ (quiet.exitCode, 0) << quiet.output;
    EXPECT_EQ (quiet.output.trim(), "");
}

TEST (Render, StereoOutputEqualsInProcessProcessorWithTail)
{
    Folder f;
    const auto in = f / "di.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (48000.0, 30000), testsignals::noise (0.2, 30000) },
                                  48000.0, 32));
    const auto run = render ({ in.getFullPathName(), (f / "amped.wav").getFullPathName(), "--drive", "62", "--level",
                               "-4.5", "--room-amount", "40", "--room-on", "--block-size", "256" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("x real time")) << run.output;

    const auto out = wavfiles::read (f / "amped.wav");
    EXPECT_TRUE (out.isFloat);
    EXPECT_EQ (out.bits, 32u);
    EXPECT_EQ (out.rate, 48000.0);
    ASSERT_EQ (out.channels.size(), 2u);
    EXPECT_EQ (out.channels[0].size(), (size_t) (30000 + tailFrames (48000)));
    EXPECT_EQ (out.channels, reference (in, 256, { "drive=62", "level=-4.5", "roomAmount=40", "roomOn=1" }));

    // The reflections ring on into the tail.
    float tailPeak = 0.0f;
    for (size_t i = 30000 + 1000; i < out.channels[0].size(); ++i)
        tailPeak = std::max (tailPeak, std::abs (out.channels[0][i]));
    EXPECT_GT (tailPeak, 1e-4f);
}

TEST (Render, SavedStateRendersLikeTheSettings)
{
    Folder f;
    const auto in = f / "in.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (48000.0, 8000) }, 48000.0, 16));
    ASSERT_EQ (render ({ in.getFullPathName(), (f / "a.wav").getFullPathName(), "--drive", "77", "--room-on",
                         "--save-state", (f / "rig.state").getFullPathName() })
                   .exitCode,
               0);
    const auto restored = render (
        { in.getFullPathName(), (f / "b.wav").getFullPathName(), "--state", (f / "rig.state").getFullPathName() });
    ASSERT_EQ (restored.exitCode, 0) << restored.output;
    EXPECT_EQ (wavfiles::read (f / "a.wav").channels, wavfiles::read (f / "b.wav").channels);
    EXPECT_NE (wavfiles::read (f / "a.wav").channels, reference (in, 512, {}));
    // Every run says what it ran with, in the parameters' own units.
    EXPECT_TRUE (restored.output.contains ("settings: Drive: 77, Body: 50, Voice: 47, Response: 54, Level: 0.0 dB, "
                                           "Room: 25%, Room On: On"))
        << restored.output;

    // A state the plug-in would ignore stops the run instead of rendering
    // with whatever the plug-in had.
    juce::MemoryBlock good;
    (f / "rig.state").loadFileAsData (good);
    auto flipped = good;
    static_cast<char*> (flipped.getData())[0] ^= 0x20;
    const std::pair<const char*, juce::MemoryBlock> refused[] = {
        { "empty", {} },
        { "garbage", juce::MemoryBlock ("not a state at all", 18) },
        { "truncated", juce::MemoryBlock (good.getData(), good.getSize() / 2) },
        { "bit-flipped magic", flipped },
    };
    for (const auto& [name, contents] : refused)
    {
        (f / "bad.state").deleteFile();
        (f / "bad.state").create(); // an empty file stays (replaceWithData would delete it)
        (f / "bad.state").appendData (contents.getData(), contents.getSize());
        const auto run = render (
            { in.getFullPathName(), (f / "c.wav").getFullPathName(), "--state", (f / "bad.state").getFullPathName() });
        EXPECT_NE (run.exitCode, 0) << name;
        EXPECT_TRUE (run.output.contains ("is not a state this plug-in accepts")) << name << ": " << run.output;
        EXPECT_EQ (juce::StringArray::fromLines (run.output.trim()).size(), 1) << name << ": " << run.output;
        EXPECT_FALSE ((f / "c.wav").exists()) << name;
    }
    const auto wavAsState = render (
        { in.getFullPathName(), (f / "c.wav").getFullPathName(), "--state", in.getFullPathName() });
    EXPECT_TRUE (wavAsState.output.contains ("is not a state this plug-in accepts")) << wavAsState.output;
}

// No output may replace an input, another output, a link or a device, or a
// file the user did not allow to be replaced; all checked before rendering.
TEST (Render, OutputsNeverDestroyAnInputOrAnotherOutput)
{
    Folder f;
    const auto in = f / "di.wav", out = f / "out.wav", link = f / "link.wav", fifo = f / "fifo.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (48000.0, 4000) }, 48000.0, 24));
    juce::MemoryBlock original;
    in.loadFileAsData (original);
    ASSERT_TRUE (in.createSymbolicLink (link, true));
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto i = in.getFullPathName(), o = out.getFullPathName();

    struct Case
    {
        const char* name;
        juce::StringArray args;
        const char* message;
    };
    const Case cases[] = {
        { "plot over the input", { i, o, "--plot", i }, "is the input" },
        { "state over the input", { i, o, "--save-state", i }, "is the input" },
        { "picture over the input through a link", { i, o, "--editor-png", link.getFullPathName() }, "is the input" },
        { "output through a link to the input", { i, link.getFullPathName() }, "is the input" },
        { "state over the output", { i, o, "--save-state", o }, "is also the output" },
        { "plot over the picture",
          { i, o, "--editor-png", (f / "p.png").getFullPathName(), "--plot", (f / "p.png").getFullPathName() },
          "is also the --plot file" },
        { "a FIFO as the output", { i, fifo.getFullPathName() }, "is not a regular file" },
    };
    for (const auto& c : cases)
    {
        const auto run = render (c.args);
        EXPECT_NE (run.exitCode, 0) << c.name;
        EXPECT_TRUE (run.output.contains (c.message)) << c.name << ": " << run.output;
        EXPECT_EQ (juce::StringArray::fromLines (run.output.trim()).size(), 1) << c.name << ": " << run.output;
    }
    juce::MemoryBlock after;
    in.loadFileAsData (after);
    EXPECT_EQ (after, original);
    EXPECT_FALSE (out.exists());
    EXPECT_TRUE (link.isSymbolicLink());

    // An existing output is replaced only with --force.
    ASSERT_EQ (render ({ i, o }).exitCode, 0);
    out.replaceWithText ("keep me");
    const auto refused = render ({ i, o });
    EXPECT_NE (refused.exitCode, 0);
    EXPECT_TRUE (refused.output.contains ("exists: pass --force to replace it")) << refused.output;
    EXPECT_EQ (out.loadFileAsString(), "keep me");
    EXPECT_EQ (render ({ i, o, "--force" }).exitCode, 0);
    EXPECT_EQ (wavfiles::read (out).channels.size(), 1u);
}

TEST (Render, PicturesOfThePlotAndTheEditor)
{
    Folder f;
    const auto in = f / "in.wav";
    ASSERT_TRUE (wavfiles::write (in, { testsignals::pluckedPhrase (48000.0, 24000) }, 48000.0, 16));
    // Without a display render starts a virtual X server of its own, as on a
    // headless machine; on the tests' shared one another test's window could
    // lie over the editor it reads back from the screen.
    const auto run = scratch::run ({ "env", "-u", "DISPLAY", VARNEL_RENDER, in.getFullPathName(),
                                     (f / "out.wav").getFullPathName(), "--plot", (f / "plot.png").getFullPathName(),
                                     "--editor-png", (f / "editor.png").getFullPathName(), "--room-on" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto plot = juce::ImageFileFormat::loadFrom (f / "plot.png");
    EXPECT_EQ (plot.getWidth(), 1200);
    const auto editor = juce::ImageFileFormat::loadFrom (f / "editor.png");
    ASSERT_EQ (editor.getWidth(), 680);
    ASSERT_EQ (editor.getHeight(), 362);
    EXPECT_EQ (editor.getPixelAt (660, 20).getARGB(), 0xFFF5F0E8u); // the panel's own background
    EXPECT_EQ (editor.getPixelAt (40, 45).getARGB(), 0xFF3F817Eu);  // its badge
    // The switch shows the setting: teal (under the default button shading) while the room is on.
    const auto sw = editor.getPixelAt (565, 128);
    EXPECT_NEAR (sw.getRed(), 0x3F, 12);
    EXPECT_NEAR (sw.getGreen(), 0x81, 12);
    EXPECT_NEAR (sw.getBlue(), 0x7E, 12);
}

// Started as a shell starts it, by its name on PATH or by a path relative to
// the current folder, render finds itself: its plug-in beside it in the build
// tree, and its own program for a batch's workers; and the framework is never
// handed a bare name as a path (which it asserts on).
TEST (Render, FindsItselfByItsNameOnPathOrARelativePath)
{
    Folder f;
    ASSERT_TRUE (wavfiles::write (f / "take.wav", { testsignals::noise (0.1, 4800) }, 48000.0, 16));
    ASSERT_TRUE ((f / "amped").createDirectory());
    const juce::File self (VARNEL_RENDER);
    const auto name = self.getFileName();
    const auto folder = self.getParentDirectory();
    const std::pair<const char*, juce::String> starts[] = {
        { "by its name on PATH", "cd \"$2\" && PATH=\"$1:$PATH\" exec " + name },
        { "by a path without ./", "cd \"$1/..\" && exec " + folder.getFileName() + "/" + name },
    };
    for (const auto& [how, start] : starts)
    {
        (f / "amped/take.wav").deleteFile();
        const auto run = scratch::run ({ "sh", "-c", start + " -o \"$2/amped\" \"$2/take.wav\"", "sh",
                                         folder.getFullPathName(), f.dir.getFullPathName() });
        EXPECT_EQ (run.exitCode, 0) << how << ": " << run.output;
        EXPECT_TRUE ((f / "amped/take.wav").existsAsFile()) << how << ": " << run.output;
        EXPECT_FALSE (run.output.contains ("JUCE Assertion failure")) << how << ": " << run.output;
    }
}

// Ctrl-C, SIGTERM or SIGHUP stops a run, or a batch with its workers, promptly:
// no temporary file stays, nothing is half-written, and the status says
// which signal. What a run killed outright leaves, the next run removes.
TEST (Render, SignalsStopARunAndLeaveNoTemporaries)
{
    Folder f;
    ASSERT_TRUE ((f / "amped").createDirectory());
    EndlessTake takeA (f / "a.wav"), takeB (f / "b.wav");
    const auto a = (f / "a.wav").getFullPathName(), b = (f / "b.wav").getFullPathName();
    const auto amped = f / "amped";

    struct Case
    {
        const char* name;
        juce::StringArray args;
        int signal, parts, status;
    };
    const Case cases[] = {
        { "Ctrl-C", { a, amped.getChildFile ("a.wav").getFullPathName() }, SIGINT, 1, 130 },
        { "SIGTERM", { a, amped.getChildFile ("a.wav").getFullPathName() }, SIGTERM, 1, 143 },
        { "SIGTERM to a batch", { "-o", amped.getFullPathName(), a, b, "-j", "2" }, SIGTERM, 2, 143 },
        // The terminal it runs in closed.
        { "SIGHUP", { a, amped.getChildFile ("a.wav").getFullPathName() }, SIGHUP, 1, 129 },
        { "SIGHUP to a batch", { "-o", amped.getFullPathName(), a, b, "-j", "2" }, SIGHUP, 2, 129 },
    };
    for (const auto& c : cases)
    {
        takeA.feed(), takeB.feed();
        const auto run = startRender (c.args, f / "log.txt");
        ASSERT_GT (run.pid, 0);
        ASSERT_TRUE (waitUntil (run.pid, [&] { return partFiles (amped).size() == c.parts; }))
            << c.name << ": " << (f / "log.txt").loadFileAsString();
        kill (run.pid, c.signal);
        EXPECT_EQ (run.wait(), c.status) << c.name << ": " << (f / "log.txt").loadFileAsString();
        EXPECT_TRUE (
            (f / "log.txt").loadFileAsString().contains ("stopped by SIG" + juce::String (sigabbrev_np (c.signal))))
            << c.name << ": " << (f / "log.txt").loadFileAsString();
        EXPECT_TRUE (amped.findChildFiles (juce::File::findFiles, false).isEmpty()) << c.name;
        EXPECT_TRUE (workersInto (amped).empty()) << c.name;
    }

    takeA.feed();
    const auto killed = startRender ({ a, amped.getChildFile ("a.wav").getFullPathName() }, f / "log.txt");
    ASSERT_TRUE (waitUntil (killed.pid, [&] { return partFiles (amped).size() == 1; }));
    kill (killed.pid, SIGKILL);
    EXPECT_EQ (killed.wait(), 128 + SIGKILL);
    ASSERT_EQ (partFiles (amped).size(), 1);
    ASSERT_TRUE (wavfiles::write (f / "short.wav", { testsignals::noise (0.2, 4800) }, 48000.0, 16));
    const auto next = render ({ (f / "short.wav").getFullPathName(), amped.getChildFile ("a.wav").getFullPathName() });
    ASSERT_EQ (next.exitCode, 0) << next.output;
    EXPECT_TRUE (partFiles (amped).isEmpty());
    EXPECT_TRUE (amped.getChildFile ("a.wav").existsAsFile());
}
