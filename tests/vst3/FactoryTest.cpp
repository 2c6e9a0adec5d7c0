// What a host reads from the module before it creates anything: the factory
// and its class list, through the VST3 SDK's own module loader; and what an
// instance costs a host that gives it nothing.
#include "pluginterfaces/vst/ivstcomponent.h"
#include "public.sdk/source/vst/hosting/module.h"
#include "public.sdk/source/vst/moduleinfo/moduleinfoparser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
VST3::Hosting::Module::Ptr loadModule()
{
    std::string error;
    auto module = VST3::Hosting::Module::create (VARNEL_VST3_BUNDLE, error);
    EXPECT_TRUE (module != nullptr) << error;
    return module;
}
} // namespace

TEST (Factory, ReportsVendorAndThreeClassesInOrder)
{
    auto module = loadModule();
    ASSERT_TRUE (module != nullptr);
    const auto& factory = module->getFactory();
    const auto info = factory.info();
    EXPECT_EQ (info.vendor(), "Varnel");
    EXPECT_EQ (info.url(), "");
    EXPECT_EQ (info.email(), "");
    EXPECT_EQ (info.flags(), 16);

    struct Expected
    {
        const char* category;
        const char* subCategories;
        std::uint32_t word2;
    };
    const Expected expected[] = {
        { "Audio Module Class", "Fx|Distortion", 0x9182FAEB },
        { "Component Controller Class", "Fx|Distortion", 0x1234ABCD },
        { "Plugin Compatibility Class", "", 0xC0DEF00D },
    };

    const auto classes = factory.classInfos();
    ASSERT_EQ (classes.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        const auto& c = classes[i];
        SCOPED_TRACE (c.category());
        EXPECT_EQ (c.category(), expected[i].category);
        EXPECT_EQ (c.subCategoriesString(), expected[i].subCategories);
        EXPECT_EQ (c.name(), "Varnel Loamridge");
        EXPECT_EQ (c.vendor(), "Varnel");
        EXPECT_EQ (c.version(), VARNEL_VERSION);
        EXPECT_EQ (c.sdkVersion(), "VST 3.7.12");
        EXPECT_EQ (c.classFlags(), 0u);
        EXPECT_EQ (c.cardinality(), 0x7FFFFFFF);

        const auto& uid = c.ID().data();
        EXPECT_EQ (std::string (uid + 8, uid + 16), "VrnlVrLm");

        // Words 1 and 2 in the platform's class-ID byte order (COM layout off Windows).
        const auto word = [&] (int first) {
            return (std::uint32_t) (std::uint8_t) uid[(size_t) first] << 24
                   | (std::uint32_t) (std::uint8_t) uid[(size_t) first + 1] << 16
                   | (std::uint32_t) (std::uint8_t) uid[(size_t) first + 2] << 8
                   | (std::uint32_t) (std::uint8_t) uid[(size_t) first + 3];
        };
        EXPECT_EQ (word (0), 0xABCDEF01u);
        EXPECT_EQ (word (4), expected[i].word2);
    }
}

// Hosts that find a moduleinfo.json list the plug-in from it without loading
// the module: it must say what the factory says, class by class.
TEST (Factory, ItsModuleInfoSaysWhatTheFactorySays)
{
    const auto path = VST3::Hosting::Module::getModuleInfoPath (VARNEL_VST3_BUNDLE);
    ASSERT_TRUE (path) << "no moduleinfo.json where hosts look for it";
    std::ifstream file (*path);
    const std::string json { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };
    std::ostringstream errors;
    const auto info = Steinberg::ModuleInfoLib::parseJson (json, &errors);
    ASSERT_TRUE (info) << errors.str();

    auto module = loadModule();
    ASSERT_TRUE (module != nullptr);
    const auto& factory = module->getFactory();
    EXPECT_EQ (info->name, "Varnel Loamridge");
    EXPECT_EQ (info->version, VARNEL_VERSION);
    EXPECT_EQ (info->factoryInfo.vendor, factory.info().vendor());
    EXPECT_EQ (info->factoryInfo.flags, factory.info().flags());

    const auto classes = factory.classInfos();
    ASSERT_EQ (info->classes.size(), classes.size());
    for (size_t i = 0; i < classes.size(); ++i)
    {
        const auto& listed = info->classes[i];
        const auto& c = classes[i];
        SCOPED_TRACE (c.category());
        EXPECT_EQ (listed.cid, c.ID().toString());
        EXPECT_EQ (listed.category, c.category());
        EXPECT_EQ (listed.name, c.name());
        EXPECT_EQ (listed.vendor, c.vendor());
        EXPECT_EQ (listed.version, c.version());
        EXPECT_EQ (listed.sdkVersion, c.sdkVersion());
        EXPECT_EQ (listed.subCategories, c.subCategories());
        EXPECT_EQ (listed.flags, c.classFlags());
        EXPECT_EQ (listed.cardinality, c.cardinality());
    }
}

TEST (Factory, ExportsTheThreeModuleEntryPoints)
{
    const std::string binary = std::string (VARNEL_VST3_BUNDLE) + "/Contents/x86_64-linux/Varnel Loamridge.so";
    void* handle = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();
    for (const char* name : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_NE (dlsym (handle, name), nullptr) << name;
    dlclose (handle);
}

namespace
{
// Voluntary context switches (a thread going to sleep after it woke) of
// each thread of this process but the calling one.
std::map<std::string, long> wakeUpsOfOtherThreads()
{
    std::map<std::string, long> counts;
    const auto self = std::to_string (gettid());
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        if (task.path().filename() == self)
            continue;
        std::ifstream status (task.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                counts[task.path().filename()] = std::stol (line.substr (line.find (':') + 1));
    }
    return counts;
}

bool isPoll (long syscallNumber)
{
#ifdef SYS_poll
    if (syscallNumber == SYS_poll)
        return true;
#endif
    return syscallNumber == SYS_ppoll;
}
} // namespace

// In a host that gives the module no run loop (this one gives it nothing),
// its message thread runs on its own: idle, it sleeps until an event comes
// instead of looking every millisecond (about 2,000 wake-ups in 2 s), and
// its timer thread until a timer is due: the whole module wakes a few times
// a second at most.
TEST (Factory, IdleWithoutAHostRunLoopTheModuleSleeps)
{
    // No display: other clients of a shared X server (tests running beside
    // this one) would send its root window events it has to handle.
    unsetenv ("DISPLAY");
    auto module = loadModule();
    ASSERT_TRUE (module != nullptr);
    const auto classes = module->getFactory().classInfos();
    ASSERT_FALSE (classes.empty());
    auto component = module->getFactory().createInstance<Steinberg::Vst::IComponent> (classes[0].ID());
    ASSERT_TRUE (component != nullptr);

    // The message thread is the one waiting in poll (the timer thread waits
    // on a condition variable); before, it slept a millisecond at a time.
    std::string task;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    while (task.empty() && std::chrono::steady_clock::now() < end)
    {
        for (const auto& [id, count] : wakeUpsOfOtherThreads())
        {
            std::ifstream syscall ("/proc/self/task/" + id + "/syscall");
            long number = -1;
            if (syscall >> number && isPoll (number))
                task = id;
        }
        if (task.empty())
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    ASSERT_FALSE (task.empty()) << "no thread of the module waits in poll";

    // The parameter tree's timer fires fifty times a second at first and
    // backs off to once in two seconds within a few seconds without changes;
    // the timer thread sleeps until it is due.
    const auto all = [] {
        long total = 0;
        for (const auto& [id, count] : wakeUpsOfOtherThreads())
            total += count;
        return total;
    };
    std::this_thread::sleep_for (std::chrono::seconds (7));
    const auto before = wakeUpsOfOtherThreads().at (task);
    const auto allBefore = all();
    std::this_thread::sleep_for (std::chrono::seconds (4));
    const auto wakeUps = wakeUpsOfOtherThreads().at (task) - before;
    const auto allWakeUps = all() - allBefore;
    EXPECT_LE (wakeUps, 12) << "the message thread's wake-ups over 4 s";
    EXPECT_LE (allWakeUps, 16) << "the module's wake-ups over 4 s";
    std::cout << "idle wake-ups over 4 s: " << wakeUps << " of the message thread, " << allWakeUps
              << " of all the module's threads\n";
}
