// Instance numbering by named lock files, within one process.

#include "corelib/CInstanceMutex.h"
#include "corelib/ModuleInstance.h"
#include "testsupport/ScratchFolder.h"

#include <platform/NamedMutex.h>

#include "CoretoolProcess.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform_test::ScopedEnv;

// A fresh runtime folder for each test, so that no test sees another's locks
// (or the real user's).
class InstanceMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = testsupport::MakeScratchFolder("instance");
        m_runtime.emplace("XDG_RUNTIME_DIR", m_root.string());
    }
    void TearDown() override
    {
        m_runtime.reset();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path m_root;
    std::optional<ScopedEnv> m_runtime;
};

// A running "coretool instance <name>": it prints its number and holds it
// until its standard input is closed.
class InstanceHolder : public corelib_test::CoretoolProcess {
public:
    explicit InstanceHolder(const char* name) : CoretoolProcess({"instance", name}) { }

    // The number the holder printed; 0 when it printed none.
    uint32_t Number() { return static_cast<uint32_t>(std::strtoul(ReadLine().c_str(), nullptr, 10)); }
};

std::string ExeName()
{
    return fs::read_symlink("/proc/self/exe").filename().string();
}

TEST_F(InstanceMutexTest, TwoHoldersInOneProcessGetDifferentNumbersAndFreedNumbersAreReused)
{
    CInstanceMutex first("foo", true);
    CInstanceMutex second("foo", true);
    EXPECT_EQ(first.GetNumber(), 1u);
    EXPECT_EQ(second.GetNumber(), 2u);
    EXPECT_EQ(std::string(first.GetFullName().Data()), "foo_1");
    EXPECT_EQ(std::string(second.GetFullName().Data()), "foo_2");
    EXPECT_TRUE(fs::exists(m_root / "Eldavorn" / "foo_1.lock"));

    // Another base name counts on its own.
    CInstanceMutex other("bar", true);
    EXPECT_EQ(other.GetNumber(), 1u);

    first.Release();
    EXPECT_EQ(first.GetNumber(), 0u);
    EXPECT_TRUE(first.GetFullName().IsEmpty());
    CInstanceMutex third("foo", true);
    EXPECT_EQ(third.GetNumber(), 1u);
    EXPECT_EQ(first.Acquire(), 3u);
}

TEST_F(InstanceMutexTest, ProcessesRunningTogetherGetOneTwoThreeAndAFreedNumberIsReused)
{
    std::vector<std::unique_ptr<InstanceHolder>> holders;
    for (int i = 0; i < 3; ++i)
        holders.push_back(std::make_unique<InstanceHolder>("foo"));
    std::vector<uint32_t> numbers;
    for (auto& holder : holders)
        numbers.push_back(holder->Number());
    EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()), (std::set<uint32_t>{1, 2, 3}));

    // The holder of 1 ends: a new run gets 1 again.
    const size_t first = std::find(numbers.begin(), numbers.end(), 1u) - numbers.begin();
    ASSERT_LT(first, holders.size());
    EXPECT_EQ(holders[first]->End(), 0);
    InstanceHolder next("foo");
    EXPECT_EQ(next.Number(), 1u);

    // A holder killed outright gives its number up as well.
    const size_t second = std::find(numbers.begin(), numbers.end(), 2u) - numbers.begin();
    holders[second]->Kill();
    InstanceHolder afterKill("foo");
    EXPECT_EQ(afterKill.Number(), 2u);

    // And this process, holding its own, comes after all of them.
    CInstanceMutex own("foo", true);
    EXPECT_EQ(own.GetNumber(), 4u);
}

TEST_F(InstanceMutexTest, AcquireTwiceReturnsTheSameNumber)
{
    CInstanceMutex mutex("foo");
    EXPECT_EQ(mutex.GetNumber(), 0u);
    EXPECT_EQ(mutex.Acquire(), 1u);
    EXPECT_EQ(mutex.Acquire(0, "other"), 1u); // held: name and number stay
    EXPECT_EQ(std::string(mutex.GetBaseName().Data()), "foo");
    CInstanceMutex next("foo", true);
    EXPECT_EQ(next.GetNumber(), 2u); // the second Acquire made no new holder
}

TEST_F(InstanceMutexTest, AFixedFirstNumberIsTheOnlyOneTried)
{
    CInstanceMutex holder("foo", true, 5);
    EXPECT_EQ(holder.GetNumber(), 5u);
    CInstanceMutex taken("foo", true, 5);
    EXPECT_EQ(taken.GetNumber(), 0u);
    EXPECT_EQ(taken.Acquire(6), 6u);
    CInstanceMutex fromOne("foo", true);
    EXPECT_EQ(fromOne.GetNumber(), 1u);
}

TEST_F(InstanceMutexTest, AnEmptyBaseNameMeansTheExecutablesFileName)
{
    CInstanceMutex mutex(nullptr, true);
    EXPECT_EQ(mutex.GetNumber(), 1u);
    EXPECT_EQ(std::string(mutex.GetBaseName().Data()), ExeName());
    EXPECT_EQ(std::string(mutex.GetFullName().Data()), ExeName() + "_1");
    CInstanceMutex named("", false);
    EXPECT_EQ(named.Acquire(0, "given"), 1u);
    EXPECT_EQ(std::string(named.GetFullName().Data()), "given_1");
}

TEST_F(InstanceMutexTest, NamesThatAreNotOneFileNameComponentAreRefused)
{
    for (const char* name : {"../escape", "a/b", "a\\b", "tab\there"}) {
        CInstanceMutex mutex(name, true);
        EXPECT_EQ(mutex.GetNumber(), 0u) << name;
    }
    EXPECT_FALSE(fs::exists(m_root / "escape_1.lock"));
}

TEST_F(InstanceMutexTest, TheSearchEndsAtItsLimitHoldingNothing)
{
    // A folder named like a lock file makes every name fail to open.
    const fs::path dir = m_root / "Eldavorn";
    CInstanceMutex probe("probe", true);
    ASSERT_TRUE(fs::is_directory(dir));
    for (uint32_t n = 1; n <= CInstanceMutex::kSearchLimit; ++n)
        fs::create_directory(dir / ("full_" + std::to_string(n) + ".lock"));
    CInstanceMutex mutex("full", true);
    EXPECT_EQ(mutex.GetNumber(), 0u);
}

TEST_F(InstanceMutexTest, WithoutARuntimeFolderAPrivateFolderInTheTempFolderIsUsed)
{
    const fs::path tmp = m_root / "tmp";
    fs::create_directory(tmp);
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    const fs::path expected = tmp / ("Eldavorn-" + std::to_string(geteuid()));
    EXPECT_EQ(platform::NamedObjectDir(), expected.string());
    struct stat st;
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    CInstanceMutex mutex("foo", true);
    EXPECT_EQ(mutex.GetNumber(), 1u);
    EXPECT_TRUE(fs::exists(expected / "foo_1.lock"));
    mutex.Release();

    // A folder others can enter is not ours to trust: it is passed over for
    // the next name, made owner-only, and the names are held there.
    chmod(expected.c_str(), 0777);
    const fs::path next = tmp / ("Eldavorn-" + std::to_string(geteuid()) + ".1");
    std::string passedOver;
    EXPECT_EQ(platform::NamedObjectDir(&passedOver), next.string());
    EXPECT_EQ(passedOver, expected.string());
    EXPECT_EQ(mutex.Acquire(), 1u);
    EXPECT_TRUE(fs::exists(next / "foo_1.lock"));
    mutex.Release();
    // Nor is a link put in its place.
    fs::remove_all(expected);
    fs::remove_all(next);
    fs::create_directory(tmp / "elsewhere");
    chmod((tmp / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(tmp / "elsewhere", expected);
    EXPECT_EQ(platform::NamedObjectDir(&passedOver), next.string());
    EXPECT_EQ(mutex.Acquire(), 1u);
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere")) << "a lock made through a link";
}

TEST_F(InstanceMutexTest, TheModuleInstanceHoldsTheLowerCasedExecutableName)
{
    // The module instance was made at load time, against the real runtime
    // folder; a second one made here shows the naming.
    ModuleInstance instance;
    std::string expected = ExeName();
    const size_t dot = expected.rfind('.');
    if (dot != std::string::npos && dot > 0)
        expected.erase(dot);
    for (char& c : expected)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(instance.GetName().Data()), expected);
    EXPECT_EQ(instance.GetNumber(), 1u);
    EXPECT_EQ(std::string(instance.GetNumberText().Data()), "1");
    EXPECT_TRUE(fs::exists(m_root / "Eldavorn" / (expected + "_1.lock")));
    ModuleInstance second;
    EXPECT_EQ(std::string(second.GetNumberText().Data()), "2");
}

} // namespace
