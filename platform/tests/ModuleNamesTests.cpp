// The module name table and the folder of a module.

#include "platform/ModuleFolder.h"
#include "platform/ModuleNames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace {

// Looking up a name ignores its case, but the file name comes back in the table's own spelling. A
// trailing blank, a ".dll" added or dropped, or an empty name finds nothing.
TEST(ModuleNames, MapsEveryDesignNameToItsFileName)
{
    struct Case {
        const char* design;
        const char* file; // nullptr: not in the table
    };
    const Case cases[] = {
        {"KVXFettle.dll", "libKVXFettle.so"},
        {"kvxfettle.DLL", "libKVXFettle.so"},
        {"Renewer.dll", "libRenewer.so"},
        {"rundll32.exe", "rundll32"},
        {"RUNDLL32.EXE", "rundll32"},
        {"CorvaneLauncher.exe", "NimraLauncher"},
        {"corvanelauncher.EXE", "NimraLauncher"},
        {"fettle", "libfettle.so"},
        {"Fettle", "libfettle.so"},
        {"fettle.dll", nullptr},
        {"KVXFettle", nullptr},
        {"", nullptr},
        {"Renewer.dll ", nullptr},
    };
    for (const Case& c : cases) {
        // Tags any failure with the design name of the row that produced it.
        SCOPED_TRACE(c.design);
        const char* file = platform::ModuleFileName(c.design);
        if (!c.file) {
            EXPECT_EQ(file, nullptr);
        } else {
            // ASSERT stops this row before EXPECT_STREQ could read a null pointer.
            ASSERT_NE(file, nullptr);
            EXPECT_STREQ(file, c.file);
        }
    }
}

TEST(ModuleFolder, IsTheProgramFolderForTheProgramsOwnCode)
{
    // realpath resolves links, so both sides compare the canonical folder; its malloc'd result is
    // freed at the end.
    char* expected = realpath(ELD_PROGRAM_FOLDER, nullptr);
    ASSERT_NE(expected, nullptr);
    // A data address in the program and a code address in it both lead to the program's folder.
    static int anything;
    EXPECT_EQ(platform::ModuleFolder(&anything), std::string(expected));
    EXPECT_EQ(platform::ModuleFolder(reinterpret_cast<const void*>(&platform::ModuleFolder)),
        std::string(expected));
    std::free(expected);
}

TEST(ModuleFolder, IsTheLibrarysFolderForCodeInASharedLibrary)
{
    // The maths library is a shared library in the system's folder.
    void* handle = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only if libm is already loaded; otherwise the test loads it,
    // and dlclose drops the reference either way.
    if (!handle)
        handle = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    void* symbol = dlsym(handle, "cos");
    ASSERT_NE(symbol, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    char* file = realpath(info.dli_fname, nullptr);
    ASSERT_NE(file, nullptr);
    std::string expected(file);
    std::free(file);
    // Cutting at the last '/' keeps the folder, so "/a/b/libm.so.6" becomes "/a/b".
    expected.resize(expected.rfind('/'));
    EXPECT_EQ(platform::ModuleFolder(symbol), expected);
    dlclose(handle);
}

TEST(ModuleFolder, IsEmptyForAnAddressNoModuleHolds)
{
    // Neither a null address nor a stack address lies inside a loaded module.
    EXPECT_EQ(platform::ModuleFolder(nullptr), "");
    int onTheStack = 0;
    EXPECT_EQ(platform::ModuleFolder(&onTheStack), "");
}

} // namespace
