// Version information read back from real modules: test libraries built with
// and without version notes, this test program (which has none) and coretool
// (which has one).

#include "corelib/SpinLock.h"
#include "corelib/VersionInfo.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Turns a CoreString into a std::string through its View, so each expectation can compare with
// plain literals and print both sides when it fails.
std::string Text(const CoreString& s)
{
    return std::string(s.View());
}

// Loads a test library once and answers its module handle.
ModuleHandle ProbeModule(const char* path)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    // The library is never closed, so the handle stays valid for the rest of the program, and a
    // second dlopen of the same path gets the library that is already loaded. The handle comes
    // from an address inside the library, the exported VersionProbe function, not from the dlopen
    // handle.
    return GetModuleOfAddress(dlsym(library, "VersionProbe"));
}

// The version strings of the two-translation test library, both blocks.
const char* const kTwoTranslationStrings = "  Language: German (Germany)\n"
                                           "  CompanyName : Beispiel GmbH\n"
                                           "  FileDescription : Versionssonde\n"
                                           "\n"
                                           "  Language: English (United States)\n"
                                           "  CompanyName : Example Ltd\n"
                                           "  FileDescription : Version probe\n"
                                           "  Comments : Test\n"
                                           "  CorvaneBuildVersion : probe-7\n";

// Exists only for its address, which lies in the executable and must map to the same module as
// GetExecutableModule.
int LocalFunction()
{
    return 1;
}

TEST(ModuleInfo, AddressesMapToTheirModules)
{
    const ModuleHandle executable = GetExecutableModule();
    ASSERT_NE(executable, nullptr);
    EXPECT_EQ(GetModuleOfAddress(reinterpret_cast<const void*>(&LocalFunction)), executable);
    EXPECT_EQ(GetCallerModule(), executable);
    const ModuleHandle probe = ProbeModule(PROBE_TWO_TRANSLATIONS);
    ASSERT_NE(probe, nullptr);
    EXPECT_NE(probe, executable);
    // A module handle is itself an address inside its module, so looking it up again gives the
    // same handle back.
    EXPECT_EQ(GetModuleOfAddress(probe), probe);
    int onTheStack = 0;
    // A stack variable lies in no loaded module, so the lookup answers nullptr, as it does for a
    // null address.
    EXPECT_EQ(GetModuleOfAddress(&onTheStack), nullptr);
    EXPECT_EQ(GetModuleOfAddress(nullptr), nullptr);

    EXPECT_EQ(Text(GetModuleFileNameA(probe)), PROBE_TWO_TRANSLATIONS);
    // A null module stands for the executable, so this name and the executable's own must be the
    // same path.
    EXPECT_TRUE(Text(GetModuleFileNameA(nullptr)).ends_with("/corelib_version_tests"));
    EXPECT_EQ(Text(GetModuleFileNameA(executable)), Text(GetModuleFileNameA(nullptr)));
}

TEST(ModuleInfo, LoadedModuleNamesGiveLinkAndFileNames)
{
    // A library loaded through a link of another name is listed under both
    // names; the program is listed under its own name; no name is empty.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("module_names_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path link = folder / "libnamed_by_link.so";
    // Removing any link left from an earlier run under the same process id keeps create_symlink
    // from throwing because the path exists.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(PROBE_NO_NOTE, link);
    void* library = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();

    const std::vector<std::string> names = LoadedModuleBaseNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "corelib_version_tests");
    const std::string real = std::filesystem::path(PROBE_NO_NOTE).filename().string();
    // The link's name must be followed at once by the real file's name, so a library loaded
    // through a link appears as two neighbouring entries.
    const auto at = std::find(names.begin(), names.end(), "libnamed_by_link.so");
    ASSERT_NE(at, names.end());
    ASSERT_NE(at + 1, names.end());
    EXPECT_EQ(*(at + 1), real);
    for (const std::string& name : names) {
        EXPECT_FALSE(name.empty());
        // Only base names are listed: no entry carries a directory part.
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
    std::filesystem::remove_all(folder);
}

TEST(ModuleInfo, TheNoteBytesAreTheDocumentedLayout)
{
    const ModuleHandle probe = ProbeModule(PROBE_NO_DEFAULT);
    CBuffer note;
    ASSERT_TRUE(ReadModuleNote(probe, kVersionNoteOwner, kVersionNoteType, note));
    // Copies the note's descriptor into a vector so that a mismatch prints byte by byte.
    const std::vector<uint8_t> descriptor(note.Data(), note.Data() + note.Size());
    std::vector<uint8_t> expected = {
        0x00, 0x00, 0x00, 0x00, // no fixed file version
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // file version 0.0.0.0
        0x02, 0x00, 0x00, 0x00, // two translations
        0x0C, 0x04, 0xE4, 0x04, 0x14, 0x00, 0x00, 0x00, // 040c04e4, 20 bytes
        0x07, 0x04, 0xB0, 0x04, 0x15, 0x00, 0x00, 0x00, // 040704b0, 21 bytes
    };
    // Each string entry follows the header as key=value text ending in a NUL byte, in the order
    // the table lists.
    for (const char* entry : {"CompanyName=Exemple", "CompanyName=Beispiel"}) {
        expected.insert(expected.end(), entry, entry + std::strlen(entry));
        expected.push_back(0);
    }
    EXPECT_EQ(descriptor, expected);
    EXPECT_FALSE(ReadModuleNote(probe, "Corvane", 2, note));
    // A failed read leaves the buffer empty, not holding the previous note.
    EXPECT_TRUE(note.IsEmpty());
    EXPECT_FALSE(ReadModuleNote(probe, "Corvan", kVersionNoteType, note));
    // A library built without a note gives false even with the right owner and type.
    EXPECT_FALSE(ReadModuleNote(ProbeModule(PROBE_NO_NOTE), kVersionNoteOwner, kVersionNoteType, note));
}

TEST(VersionInfo, TwoTranslationsGiveTwoBlocks)
{
    VersionInfo info(ProbeModule(PROBE_TWO_TRANSLATIONS));
    ASSERT_TRUE(info.HasVersionBlock());
    EXPECT_EQ(Text(info.GetModuleFileName()), PROBE_TWO_TRANSLATIONS);
    ASSERT_EQ(info.GetTranslationCount(), 2u);
    // The language is the low 16 bits and the second number the high 16 bits; 1252 is 0x04e4,
    // which is why selecting this value later shows "040704e4".
    EXPECT_EQ(info.GetTranslation(0), 0x0407u | 1252u << 16);
    // The default translation is chosen although it is listed second.
    EXPECT_EQ(Text(info.GetSelectedTranslation()), "040904b0");
    CoreString value;
    ASSERT_TRUE(info.QueryString("CompanyName", value));
    EXPECT_EQ(Text(value), "Example Ltd");
    EXPECT_FALSE(info.QueryString("Company", value));
    EXPECT_FALSE(info.QueryString("LegalCopyright", value));

    // Fails because the English block is listed as 040904b0: its high half is 0x04b0, not 1252.
    // Only an exact match selects, and a failed select keeps the current choice.
    EXPECT_FALSE(info.SelectTranslation(0x0409u | 1252u << 16));
    EXPECT_EQ(Text(info.GetSelectedTranslation()), "040904b0");
    ASSERT_TRUE(info.SelectTranslation(0x0407u | 1252u << 16));
    EXPECT_EQ(Text(info.GetSelectedTranslation()), "040704e4");
    ASSERT_TRUE(info.QueryString("CompanyName", value));
    EXPECT_EQ(Text(value), "Beispiel GmbH");

    CoreString out;
    // Both blocks are written in the order the module lists them, whatever is selected. Each block
    // has a Language line, then only the keys it holds, so LegalCopyright never appears and
    // Comments appears only in the English block. An empty line separates the blocks.
    AppendVersionStrings(info, VersionReportSection::Keys(), out);
    EXPECT_EQ(Text(out), kTwoTranslationStrings);

    // Going back to the default block makes the summary come from the English strings.
    EXPECT_TRUE(info.SelectTranslation(kDefaultTranslation));
    info.BuildSummary();
    // The summary is the build version, then " Portal:", then the Comments value: "probe-7" and
    // "Test" here. With neither string present only " Portal:" is left.
    EXPECT_EQ(Text(info.GetBuildSummary()), "probe-7 Portal:Test");
    EXPECT_EQ(info.GetFileVersion(), 0x0001000200030004u);
}

TEST(VersionInfo, WithoutTheDefaultTheFirstTranslationIsRead)
{
    VersionInfo info = VersionInfo::VersionInfoOfModule(ProbeModule(PROBE_NO_DEFAULT));
    EXPECT_EQ(Text(info.GetSelectedTranslation()), "040c04e4");
    CoreString value;
    ASSERT_TRUE(info.QueryString("CompanyName", value));
    EXPECT_EQ(Text(value), "Exemple");
    info.BuildSummary();
    EXPECT_EQ(Text(info.GetBuildSummary()), " Portal:");
    // Without a fixed file version every bit is set.
    EXPECT_EQ(info.GetFileVersion(), ~uint64_t(0));
}

TEST(VersionInfo, AModuleWithoutVersionDataGivesTheEmptyForm)
{
    // A library without a note and this program, which also has none, must give the same empty
    // result.
    for (ModuleHandle module : {ProbeModule(PROBE_NO_NOTE), GetExecutableModule()}) {
        VersionInfo info(module);
        EXPECT_FALSE(info.HasVersionBlock());
        EXPECT_EQ(info.GetTranslationCount(), 0u);
        EXPECT_EQ(Text(info.GetSelectedTranslation()), "");
        EXPECT_FALSE(info.GetModuleFileName().IsEmpty());
        // A failed query leaves its output argument as it was.
        CoreString value("unchanged");
        EXPECT_FALSE(info.QueryString("CompanyName", value));
        EXPECT_EQ(Text(value), "unchanged");
        info.BuildSummary();
        EXPECT_EQ(Text(info.GetBuildSummary()), " Portal:");
        EXPECT_EQ(info.GetFileVersion(), ~uint64_t(0));
        CoreString out;
        AppendVersionStrings(info, VersionReportSection::Keys(), out);
        EXPECT_EQ(Text(out), "");
    }
    // This program carries no note: the calling module's data is empty too.
    EXPECT_FALSE(VersionInfo().HasVersionBlock());
    // The core summary comes from the calling module, this program, so it is the empty form too.
    EXPECT_EQ(Text(GetCoreBuildSummary()), " Portal:");
    CoreString report;
    // Even an error module that has version data adds nothing when the calling module has none;
    // only the placeholder line is written.
    VersionReportSection::Generate(report, ProbeModule(PROBE_TWO_TRANSLATIONS));
    EXPECT_EQ(Text(report), "  (No version resource available.)\n");
}

TEST(VersionInfo, CoreVersionAndLanguageNames)
{
    EXPECT_EQ(Text(CoreVersion()), "Version Report generated by CoreVersion : 2.0.143.1 (0x0200008F)");
    // 1033 is 0x0409, the language of the probe's English block. A code with no known name gives
    // nullptr, not an empty string.
    EXPECT_STREQ(VerLanguageNameA(1033), "English (United States)");
    EXPECT_STREQ(VerLanguageNameA(0x040C), "French (France)");
    EXPECT_EQ(VerLanguageNameA(0x7FFF), nullptr);
    EXPECT_EQ(VersionReportSection::Keys().size(), 15u);
}

const char* const kCoretoolStrings = "  Language: English (United States)\n"
                                     "  CompanyName : Eldavorn\n"
                                     "  FileDescription : Core library test driver\n"
                                     "  FileVersion : 2.0.143.1\n"
                                     "  InternalName : coretool\n"
                                     "  OriginalFilename : coretool\n"
                                     "  ProductName : Eldavorn core library\n"
                                     "  ProductVersion : 2.0.143.1\n"
                                     "  Comments : Development\n"
                                     "  CorvaneBuildVersion : coretool-2.0.143.1\n"
                                     "  CorvaneType : Tool\n";

TEST(CoretoolVersion, PrintsTheSummaryFromItsOwnNote)
{
    // A separate process is started, so coretool reads its own note: its build version and its
    // Comments value form the summary.
    const auto child = testsupport::RunProcess({CORETOOL_PATH, "version"});
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.output, "coretool-2.0.143.1 Portal:Development\n");
}

TEST(CoretoolVersion, ReportSectionWithAndWithoutAnErrorModule)
{
    const std::string title = "Version Report generated by CoreVersion : 2.0.143.1 (0x0200008F)\n";
    auto child = testsupport::RunProcess({CORETOOL_PATH, "version-report"});
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.output, title + kCoretoolStrings);

    child = testsupport::RunProcess({CORETOOL_PATH, "version-report", PROBE_TWO_TRANSLATIONS});
    ASSERT_EQ(child.exitStatus, 0);
    // With an error module that has data, its blocks follow coretool's own strings after an empty
    // line and a heading that names the module's path.
    EXPECT_EQ(child.output,
        title + kCoretoolStrings + "\nVersion information for error module " PROBE_TWO_TRANSLATIONS ":\n" +
            kTwoTranslationStrings);

    // An error module without version data adds nothing.
    child = testsupport::RunProcess({CORETOOL_PATH, "version-report", PROBE_NO_NOTE});
    // An error module without data changes nothing: the output is the same as with no error module
    // at all.
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.output, title + kCoretoolStrings);
}

TEST(VersionConcurrency, SummaryIsBuiltOnceForAllThreads)
{
    // Eight threads ask for the summary at the same time. Each must get the same object, so it was
    // built once and stays at one address.
    std::vector<const CoreString*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &GetCoreBuildSummary(); });
    for (std::thread& t : threads)
        t.join();
    for (const CoreString* s : seen) {
        EXPECT_EQ(s, seen[0]);
        EXPECT_EQ(Text(*s), " Portal:");
    }
}

TEST(VersionConcurrency, SpinLockExcludes)
{
    std::atomic<uint32_t> word{0};
    // Four threads each add 20000 under the guard. Any lost update would leave the total below
    // 80000, and a word that is not 0 afterwards would mean a guard did not release the lock.
    uint64_t counter = 0; // guarded by word
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SpinLockGuard guard(word);
                counter = counter + 1;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000u);
    EXPECT_EQ(word.load(), 0u);
}

} // namespace
