// What a host reads from the module before it creates anything: the factory
// and its class list, through the VST3 SDK's own module loader.
#include "public.sdk/source/vst/hosting/module.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
// Returns null when the bundle can't be loaded, with the loader's message in the failure. A
// function that returns a value can't use ASSERT_TRUE, so this one only records the failure and
// each caller has to check the pointer before using it.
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
    // The order counts, as entry i is compared with the factory's class i. Of the class ID, only
    // word2 differs between the three; the first word and the last eight bytes are the same for
    // all.
    const Expected expected[] = {
        { "Audio Module Class", "Fx|Distortion", 0x9182FAEB },
        { "Component Controller Class", "Fx|Distortion", 0x1234ABCD },
        { "Plugin Compatibility Class", "", 0xC0DEF00D },
    };

    const auto classes = factory.classInfos();
    // Has to stop the test on a mismatch, as the loop below indexes three classes.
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
            // The cast to uint8_t comes first because char may be signed: a byte of 0x91 would
            // otherwise widen to 0xFFFFFF91 and spoil the upper bits. The first byte ends up
            // highest, so 91 82 FA EB reads as 0x9182FAEB.
            return (std::uint32_t) (std::uint8_t) uid[(size_t) first] << 24
                   | (std::uint32_t) (std::uint8_t) uid[(size_t) first + 1] << 16
                   | (std::uint32_t) (std::uint8_t) uid[(size_t) first + 2] << 8
                   | (std::uint32_t) (std::uint8_t) uid[(size_t) first + 3];
        };
        EXPECT_EQ (word (0), 0xABCDEF01u);
        EXPECT_EQ (word (4), expected[i].word2);
    }
}

TEST (Factory, ExportsTheThreeModuleEntryPoints)
{
    const std::string binary = std::string (VARNEL_VST3_BUNDLE) + "/Contents/x86_64-linux/Varnel Loamridge.so";
    // RTLD_NOW resolves every function the binary needs at once, so an undefined one fails here
    // rather than at its first call.
    void* handle = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();
    for (const char* name : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_NE (dlsym (handle, name), nullptr) << name;
    dlclose (handle);
}
