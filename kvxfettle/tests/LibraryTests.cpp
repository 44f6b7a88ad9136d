// The dat-file library as the patch client sees it: libKVXFettle.so loaded
// by its absolute path, its factory, the managers' identities and counts,
// its exports and what loading it does to the process.

#include "ControllerTestUtil.h"
#include "ManagerTestUtil.h"

#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/SimpleDiskController.h"

#include "kvxfettle/FettleResults.h"

#include "corelib/ResultCodeRegistry.h"
#include "corelib/TimeSource.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Which manager class a creation yields, read from its answers; None means the factory refused or
// the object answered neither class id, or both.
enum class Made {
    None,
    Forward,
    Patchtime
};

// One interface id with the factory's expected result, the class it should make, and whether each
// manager class's QueryInterface accepts the id.
struct IdRow {
    const char* name;
    IID id;
    HRESULT factory;
    Made made;
    bool forwardAnswers;
    bool patchtimeAnswers;
};

// An id in none of the sets below, so both the factory and both manager classes are expected to
// refuse it.
const IID kUnknownId = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each forward or patch-time id makes only its own class. The common ids and IUnknown are refused
// by the factory, though managers still answer them: common 3 and 4 only on patch-time managers,
// the others on both.
const IdRow kIds[] = {
    {"forward 1", IID_ForwardPatchingManager1, S_OK, Made::Forward, true, false},
    {"forward 2", IID_ForwardPatchingManager2, S_OK, Made::Forward, true, false},
    {"forward 3", IID_ForwardPatchingManager3, S_OK, Made::Forward, true, false},
    {"forward client", IID_IForwardPatchingManager, S_OK, Made::Forward, true, false},
    {"patch-time 1", IID_PatchtimeManager1, S_OK, Made::Patchtime, false, true},
    {"patch-time 2", IID_PatchtimeManager2, S_OK, Made::Patchtime, false, true},
    {"patch-time 3", IID_PatchtimeManager3, S_OK, Made::Patchtime, false, true},
    {"patch-time client", IID_IPatchtimeManager, S_OK, Made::Patchtime, false, true},
    {"common 1", IID_CommonManager1, E_NOINTERFACE, Made::None, true, true},
    {"common 2", IID_CommonManager2, E_NOINTERFACE, Made::None, true, true},
    {"common 3", IID_CommonManager3, E_NOINTERFACE, Made::None, false, true},
    {"common 4", IID_CommonManager4, E_NOINTERFACE, Made::None, false, true},
    {"IUnknown", IID_IUnknown, E_NOINTERFACE, Made::None, true, true},
    {"unknown", kUnknownId, E_NOINTERFACE, Made::None, false, false},
};

// The reference count, read as AddRef's result less one.
uint32_t CountOf(IUnknown* object)
{
    // AddRef returns the new count, so one less is the count before the call; the Release puts it
    // back. For example, a fresh manager holding one reference gives AddRef 2, so this returns 1.
    const uint32_t count = object->AddRef() - 1;
    object->Release();
    return count;
}

// Which class the object is, seen through QueryInterface.
Made ClassOf(IUnknown* object)
{
    // A null out pointer is used so the probe adds no reference (QueryInterfaceByClassAndId checks
    // this). An object answering both class ids, or neither, counts as None.
    const bool forward = SUCCEEDED(object->QueryInterface(IID_IForwardPatchingManager, nullptr));
    const bool patchtime = SUCCEEDED(object->QueryInterface(IID_IPatchtimeManager, nullptr));
    if (forward == patchtime)
        return Made::None;
    return forward ? Made::Forward : Made::Patchtime;
}

TEST(KVXFettleLibrary, FactoryTableOfIds)
{
    Library& lib = Library::Get();
    for (const IdRow& row : kIds) {
        SCOPED_TRACE(row.name);
        // A sentinel that no success would write, so a failing Create that touches out is caught.
        void* out = reinterpret_cast<void*>(0x1);
        const HRESULT hr = lib.Create(row.id, &out);
        EXPECT_EQ(hr, row.factory);
        if (row.made == Made::None) {
            EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "out touched on failure";
            continue;
        }
        ASSERT_TRUE(SUCCEEDED(hr));
        // The factory must hand back exactly one reference, so the count reads 1 and a single
        // Release drops it to 0.
        auto* manager = static_cast<IForwardPatchingManager*>(out);
        EXPECT_EQ(ClassOf(manager), row.made);
        EXPECT_EQ(CountOf(manager), 1u);
        EXPECT_EQ(manager->Release(), 0u);
    }
}

TEST(KVXFettleLibrary, SwappedWordsAreAnotherId)
{
    Library& lib = Library::Get();
    // ToIdWords splits the id into the four words that create takes separately; moving any word to
    // another position must not match the manager's id.
    const DatFileFettleIdWords w = ToIdWords(IID_IPatchtimeManager);
    void* out = nullptr;
    EXPECT_EQ(lib.create(w[2], w[1], w[0], w[3], &out), E_NOINTERFACE);
    EXPECT_EQ(lib.create(w[0], w[1], w[3], w[2], &out), E_NOINTERFACE);
    // Neither refused call may write to out.
    EXPECT_EQ(out, nullptr);
    // The words as packed give the manager.
    ASSERT_EQ(lib.create(w[0], w[1], w[2], w[3], &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
}

TEST(KVXFettleLibrary, QueryInterfaceByClassAndId)
{
    Library& lib = Library::Get();
    for (const Made made : {Made::Forward, Made::Patchtime}) {
        // Make(true) yields a forward manager and Make(false) a patch-time one.
        IForwardPatchingManager* manager = lib.Make(made == Made::Forward);
        ASSERT_NE(manager, nullptr);
        for (const IdRow& row : kIds) {
            SCOPED_TRACE(std::string(row.name) + (made == Made::Forward ? " on forward" : " on patch-time"));
            const bool answers = made == Made::Forward ? row.forwardAnswers : row.patchtimeAnswers;
            void* out = nullptr;
            EXPECT_EQ(manager->QueryInterface(row.id, &out), answers ? S_OK : E_NOINTERFACE);
            if (answers) {
                EXPECT_EQ(out, static_cast<void*>(manager));
                // A successful query adds one reference to the same object, so the count is 2
                // until the Release below.
                EXPECT_EQ(CountOf(manager), 2u);
                manager->Release();
            } else {
                EXPECT_EQ(out, nullptr);
            }
            // A null out answers without a reference.
            EXPECT_EQ(manager->QueryInterface(row.id, nullptr), answers ? S_OK : E_NOINTERFACE);
            // Whether or not the null-out query succeeds, the count must stay at the factory's
            // single reference.
            EXPECT_EQ(CountOf(manager), 1u);
        }
        EXPECT_EQ(manager->Release(), 0u);
    }
}

TEST(KVXFettleLibrary, NullOutMakesNothing)
{
    Library& lib = Library::Get();
    const DatFileFettleIdWords w = ToIdWords(IID_IForwardPatchingManager);
    // All three factories reject a null out with E_POINTER rather than making an object.
    EXPECT_EQ(lib.create(w[0], w[1], w[2], w[3], nullptr), E_POINTER);
    EXPECT_EQ(lib.forward(nullptr), E_POINTER);
    EXPECT_EQ(lib.patchtime(nullptr), E_POINTER);
    void* out = nullptr;
    ASSERT_EQ(lib.forward(&out), S_OK);
    EXPECT_EQ(ClassOf(static_cast<IUnknown*>(out)), Made::Forward);
    static_cast<IUnknown*>(out)->Release();
    ASSERT_EQ(lib.patchtime(&out), S_OK);
    EXPECT_EQ(ClassOf(static_cast<IUnknown*>(out)), Made::Patchtime);
    static_cast<IUnknown*>(out)->Release();
}

TEST(KVXFettleLibrary, ExportsOnlyTheFactoriesAndTheTimeHook)
{
    // nm -D --defined-only lists the library's defined dynamic symbols as address, type and name
    // columns.
    const testsupport::ProcessResult run =
        testsupport::RunProcess({"/usr/bin/nm", "-D", "--defined-only", Library::Path()});
    ASSERT_EQ(run.exitStatus, 0);
    std::set<std::string> names;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string address, type, name;
        in >> address >> type >> name;
        // Lines without a third column add nothing to the set.
        if (!name.empty())
            names.insert(name);
    }
    const std::set<std::string> expected = {"CreateDatFileFettleByGUID", "CreateForwardPatchingManager",
        "CreatePatchtimeManager", "KVXFettleTestSetTimeSource"};
    // The sets are compared whole, so any extra export fails the test as well as a missing one.
    EXPECT_EQ(names, expected);
}

TEST(KVXFettleLibrary, LoadingTwiceSetsTheLogUpOnceAndLeavesSignalsAlone)
{
    Library& lib = Library::Get();
    // The Library fixture records whether loading changed any signal handler.
    EXPECT_TRUE(lib.signalsUnchanged) << "loading the library changed a signal handler";
    for (int i = 0; i < 5; ++i) {
        IForwardPatchingManager* manager = lib.Make(i % 2 == 0);
        ASSERT_NE(manager, nullptr);
        manager->Release();
    }
    // Opening an already loaded path with dlopen returns the same loaded object, so its create
    // export must be the very function lib already holds; dlclose then only drops this extra
    // reference.
    void* second = dlopen(Library::Path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    auto create = reinterpret_cast<CreateDatFileFettleByGUIDFn>(dlsym(second, KVXFETTLE_CREATE_EXPORT));
    ASSERT_EQ(create, lib.create);
    dlclose(second);

    const std::string log = ReadText(lib.dataHome + "/Eldavorn/KVXFettle.log");
    ASSERT_FALSE(log.empty());
    // One header block: its file-name line appears once.
    const std::string headerLine = "// Filename: ";
    size_t banners = 0;
    // Searching again from one past each hit counts every occurrence of the header line, including
    // adjacent ones.
    for (size_t at = log.find(headerLine); at != std::string::npos; at = log.find(headerLine, at + 1))
        ++banners;
    EXPECT_EQ(banners, 1u) << log;
    EXPECT_NE(log.find("creating datfile patch client"), std::string::npos) << log;
}

// The library's own core copy registers its five names at Init; the registry
// is shared by every core copy of the process, so this test's copy finds them.
TEST(KVXFettleLibrary, InitRegistersTheFiveResultCodeNames)
{
    Library& lib = Library::Get();
    ScratchDir dir;
    const std::string folder = dir.File("install");
    BuildInstall(folder);
    IForwardPatchingManager* manager = lib.Make(false);
    ASSERT_NE(manager, nullptr);
    // The folder is passed as UTF-16 together with a language name and a null stamp.
    ASSERT_EQ(manager->Init(U16(folder).c_str(), "English", 0, nullptr), S_OK);
    manager->Release();
    const std::pair<HRESULT, const char*> names[] = {
        {E_KVXFETTLE_MISSING_LANGUAGE_DAT, "E_KVXFETTLE_MISSING_LANGUAGE_DAT"},
        {E_KVXFETTLE_MISSING_PORTAL_DAT, "E_KVXFETTLE_MISSING_PORTAL_DAT"},
        {E_KVXFETTLE_CORRUPT_DATA, "E_KVXFETTLE_CORRUPT_DATA"},
        {E_KVXFETTLE_PURGE_FAILED, "E_KVXFETTLE_PURGE_FAILED"},
        {E_KVXFETTLE_SAVE_FAILED, "E_KVXFETTLE_SAVE_FAILED"},
    };
    for (const auto& [code, name] : names) {
        SCOPED_TRACE(name);
        ResultCodeRecord record{};
        // The registry is keyed by the code as a signed 32-bit value.
        ASSERT_TRUE(FindResultCode(static_cast<int32_t>(code), record));
        EXPECT_EQ(record.code, static_cast<int32_t>(code));
        EXPECT_STREQ(record.name, name);
    }
}

// The nanosecond count the fake time source reports; the test sets it before each step.
std::atomic<uint64_t> g_fakeNanoseconds{0};

// Ignores its context argument.
uint64_t FakeNanoseconds(void*)
{
    return g_fakeNanoseconds.load();
}

TEST(KVXFettleLibrary, RecordsCarryTheInstalledSourcesTime)
{
    Library& lib = Library::Get();
    ASSERT_NE(lib.setTimeSource, nullptr);
    ScratchDir dir;
    const std::string folder = dir.File("install");
    BuildInstall(folder);
    // Start at 1,000,000,000 ns, one second on the source's clock.
    const uint64_t start = 1000000000ull;
    g_fakeNanoseconds = start;
    // Only the middle member is filled in; it supplies the current nanoseconds through
    // FakeNanoseconds.
    const EldTestTimeSource source = {nullptr, FakeNanoseconds, nullptr};
    lib.setTimeSource(&source);
    // Ten days later by the source; the wall clock hardly moves meanwhile.
    constexpr uint64_t kLater = 10 * 86400;
    g_fakeNanoseconds = start + kLater * 1000000000ull;
    const uint64_t wallBefore = static_cast<uint64_t>(std::time(nullptr));
    {
        IForwardPatchingManager* manager = lib.Make(true);
        ASSERT_NE(manager, nullptr);
        // A non-null stamp, unlike the null one passed in the registry test above.
        const uint8_t stamp[16] = {9, 9, 9};
        ASSERT_EQ(manager->Init(U16(folder).c_str(), "English", 0, stamp), S_OK);
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK); // stamps the dats
        manager->Release();
    }
    // The hook is cleared before the dat is read, so reading it and later tests use the real
    // clock.
    lib.setTimeSource(nullptr);
    const uint64_t wallAfter = static_cast<uint64_t>(std::time(nullptr));
    auto con = OpenDat(folder, "client_cell.dat", kDatOpenReadOnly | kDatOpenJournaled);
    const uint64_t recorded = con->GetDataTime(0xFFFF0008); // the product stamp's record
    // Together with the next check, the recorded seconds must lie between wallBefore + kLater − 2
    // and wallAfter + kLater + 2. This means the record carries the wall time shifted by the
    // source's ten-day advance, give or take two seconds.
    EXPECT_GE(recorded + 2, wallBefore + kLater);
    EXPECT_LE(recorded, wallAfter + kLater + 2);
}

} // namespace
