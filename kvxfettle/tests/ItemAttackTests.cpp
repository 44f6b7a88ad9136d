// An item applied against faults the archive cannot foresee before its first
// purge: a disk that refuses to grow a file (a file-size limit, a full
// tmpfs), a record that needs an extension file made mid-item, a reopen
// after a failure that another process beats to the lock, a kill at every
// failpoint of items that move records between files, name an id twice or
// purge ids that other files hold. The oracle of every case: each record
// reads as before the item or as one application left it (absent counts as
// a version), the iteration is recorded only with every record new, and an
// item that reports failure leaves the archive as it was (a commit of the
// files before a failed one aside, which may leave records without their
// iteration, never an iteration).

#include "BlockTestUtil.h"
#include "ItemTestUtil.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/ForwardItem.h"
#include "testsupport/Sanitized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <numeric>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr int32_t kIteration = 12;
constexpr int64_t kValue = 0x0DDBA11CAFEF00D5;
constexpr uint32_t kMaximum = CompoundDiskController::kSmallestMaximumSize;
// The server's ids of the iteration.
const std::set<uint32_t> kServerIds = {3, 8, 9, 101, 103};
constexpr uint32_t kHalfMiB = 512 * 1024;

struct Shape {
    const char* what;
    uint32_t flags;
};
const Shape kShapes[] = {
    {"without an overlay", kArchiveFlags},
    {"with an overlay", kArchiveFlags | kDatOpenCreateOverlay},
};

// Killed at the n-th failpoint.
uint32_t g_pointsSeen = 0;
uint32_t g_killAt = 0;
void OnFailpoint(JournalFailpoint, uint32_t)
{
    if (++g_pointsSeen == g_killAt)
        ::raise(SIGKILL);
}

// The items. "main": 101 in the extension file, 3 in the dat, 8 new, 2 and
// 102 purged, 103 held and purged by the filter. "big": records of half a
// MiB for 3 and 101 (replaced where they are) and two new ids 8 and 9 that
// no file has room for: each needs an extension file made during the item.
// "twice": 3 and 101 each twice with other bytes, the purge list naming
// them (held in other files than each other) and 102; 3 grows past its
// file's room, so it moves.
std::vector<ItemSpec> Items()
{
    ItemSpec main;
    main.name = "main";
    main.keyValue = kValue;
    main.purge = {2, 102};
    main.records = {{101, RecordPayload(101, 12, 300), 2}, {3, RecordPayload(3, 12, 250), 2},
        {8, RecordPayload(8, 12, 4000), 5, true}};

    ItemSpec big;
    big.name = "big";
    big.keyValue = kValue;
    big.purge = {2, 102};
    big.records = {{3, RecordPayload(3, 12, kHalfMiB), 2}, {101, RecordPayload(101, 12, kHalfMiB), 2},
        {8, RecordPayload(8, 12, kHalfMiB), 2}, {9, RecordPayload(9, 12, kHalfMiB), 2}};

    ItemSpec twice;
    twice.name = "twice";
    twice.keyValue = kValue;
    twice.purge = {101, 3, 102};
    twice.records = {{3, RecordPayload(3, 12, 600), 2}, {101, RecordPayload(101, 12, 700), 2},
        {3, RecordPayload(3, 13, 900 * 1024), 2}, {101, RecordPayload(101, 13, 800), 2}};
    return {main, big, twice};
}

std::string Problems(const LogicalDat& now, const LogicalDat& before, const LogicalDat& after)
{
    return OldOrNewProblems(now, before, after, kIteration);
}

constexpr bool kSanitized = testsupport::kAddressSanitized;

// The points of a sweep one run visits: every one with
// KVXFETTLE_ITEM_ATTACK_FULL=1; else the first, the last and about `wanted`
// between, every k-th from an offset KVXFETTLE_ITEM_ATTACK_SEED picks, so
// that runs with other seeds visit other points. Under the sanitizers, which
// are there for memory faults and run each point several times slower, a
// third as many from another default offset, so the two builds of one CI run
// visit different points.
bool FullSweep()
{
    const char* full = std::getenv("KVXFETTLE_ITEM_ATTACK_FULL");
    return full && std::string(full) == "1";
}

template <typename T> std::vector<T> Sampled(const std::vector<T>& all, size_t wanted)
{
    if (kSanitized)
        wanted = std::max<size_t>(wanted / 3, 8);
    if (FullSweep() || all.size() <= wanted + 2)
        return all;
    const char* seedText = std::getenv("KVXFETTLE_ITEM_ATTACK_SEED");
    const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 0) : kSanitized ? 87 : 86;
    const size_t stride = (all.size() + wanted - 1) / wanted;
    std::vector<T> points = {all.front()};
    for (size_t i = 1 + seed % stride; i + 1 < all.size(); i += stride)
        points.push_back(all[i]);
    points.push_back(all.back());
    return points;
}

bool Recorded(const LogicalDat& dat)
{
    return std::find(dat.iterations.begin(), dat.iterations.end(), kIteration) != dat.iterations.end();
}

class ItemAttack : public ::testing::Test {
protected:
    // The items and the base archives are built once for the suite (the
    // item builder is a Python process, some seconds a run) and copied.
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table);
        suiteDir = new ScratchDir;
        suiteItems = new std::map<std::string, Bytes>(BuildItems(suiteDir->File("items"), Items()));
    }

    static void TearDownTestSuite()
    {
        delete suiteItems;
        suiteItems = nullptr;
        delete suiteDir;
        suiteDir = nullptr;
    }

    void SetUp() override { items = *suiteItems; }

    static std::string Base(const Shape& shape)
    {
        const std::string folder = suiteDir->File(std::string("base-") + std::to_string(&shape - kShapes));
        if (!std::filesystem::exists(folder)) {
            std::filesystem::create_directories(folder);
            BuildItemArchive(folder);
            auto con = Open(folder, shape);
            EXPECT_NE(con, nullptr);
            if (con) {
                EXPECT_TRUE(con->CloseFile());
            }
        }
        return folder;
    }

    static std::unique_ptr<CompoundDiskController> Open(const std::string& folder, const Shape& shape)
    {
        return OpenCompound(folder, kItemDatName, shape.flags, nullptr, kMaximum);
    }

    std::string Fresh(const Shape& shape, const std::string& at = "")
    {
        const std::string folder = at.empty() ? dir.File("case-" + std::to_string(++cases)) : at;
        CopyFolder(Base(shape), folder);
        return folder;
    }

    // "big" and "twice" (a record of 900 KiB) need more room than one
    // overlay file has: with an overlay they are refused (see
    // ARecordThatFitsAloneButNotWithTheOthersRefusesTheItem and
    // AnIdNamedTwiceWhoseSecondRecordMovesIsApplied).
    static bool Fits(const std::string& item, const Shape& shape)
    {
        return (item != "big" && item != "twice") || !(shape.flags & kDatOpenCreateOverlay);
    }

    HRESULT Apply(CompoundDiskController& con, const std::string& item) const
    {
        Bytes data = items.at(item);
        return ApplyItem(
            {static_cast<int64_t>(kItemDatIdentity), kIteration}, data, kValue, con, nullptr, &kServerIds);
    }

    struct Ends {
        LogicalDat before;
        LogicalDat after;
    };
    Ends EndsOf(const Shape& shape, const std::string& item)
    {
        const std::string folder = Fresh(shape);
        Ends ends;
        ends.before = LogicalOf(folder);
        auto con = Open(folder, shape);
        EXPECT_NE(con, nullptr);
        if (!con)
            return ends;
        EXPECT_EQ(Apply(*con, item), S_OK) << item;
        EXPECT_TRUE(con->CloseFile());
        ends.after = LogicalOf(folder);
        return ends;
    }

    // In a child: opens the archive, runs `fault` (set up what the disk
    // does), applies the item and closes the archive as the manager's
    // Shutdown does. Its exit status: 0 applied, 1 failed with the archive
    // open, 2 failed with the archive closed (its reopen failed), 3 the
    // close failed after success, 4 no opening.
    int InChild(const std::string& folder, const Shape& shape, const std::string& item,
        const std::function<void()>& fault) const
    {
        const pid_t child = ::fork();
        if (child == 0) {
            auto con = Open(folder, shape);
            if (!con)
                ::_exit(4);
            fault();
            const HRESULT hr = Apply(*con, item);
            const bool open = con->IsOpen();
            const bool closed = con->CloseFile();
            ::_exit(SUCCEEDED(hr) ? (closed ? 0 : 3) : (open ? 1 : 2));
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }

    // The checks after one faulted application whose child ended with
    // `status`; the rerun reaches the end of one application.
    void Check(const std::string& folder, const Shape& shape, const std::string& item, const Ends& ends,
        int status, const std::string& what)
    {
        ASSERT_TRUE(status >= 0 && status <= 3) << what << ": the child ended with " << status;
        const LogicalDat now = LogicalOf(folder); // a pending journal is replayed
        EXPECT_EQ(Problems(now, ends.before, ends.after), "") << what << "\n" << Describe(now);
        if (status == 1 || status == 2) {
            EXPECT_FALSE(Recorded(now)) << what << ": the item failed, yet its iteration is recorded";
            if (shape.flags & kDatOpenCreateOverlay) {
                EXPECT_EQ(now, ends.before) << what << ": the item failed, yet\n" << Describe(now);
            }
        }
        {
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr) << what;
            const HRESULT hr = Apply(*con, item);
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << what << ": rerun " << hr;
            EXPECT_TRUE(con->CloseFile()) << what;
        }
        EXPECT_EQ(LogicalOf(folder), ends.after) << what;
    }

    static inline ScratchDir* suiteDir = nullptr;
    static inline std::map<std::string, Bytes>* suiteItems = nullptr;
    ScratchDir dir;
    std::map<std::string, Bytes> items;
    int cases = 0;
};

// Records that each fit the overlay alone but not together: the overlay's
// save refuses one part way, the item fails, and the archive is as it was
// (the purges and the records before it dropped), run after run.
TEST_F(ItemAttack, ARecordThatFitsAloneButNotWithTheOthersRefusesTheItem)
{
    const Shape& shape = kShapes[1];
    const std::string folder = Fresh(shape);
    const LogicalDat before = LogicalOf(folder);
    for (int run = 0; run < 2; ++run) {
        auto con = Open(folder, shape);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(con->HasOverlay());
        EXPECT_EQ(Apply(*con, "big"), E_KVXFETTLE_SAVE_FAILED);
        EXPECT_TRUE(con->CloseFile());
        EXPECT_EQ(LogicalOf(folder), before) << "run " << run;
    }
}

// Whether a child's write met its file-size limit: set by the child's
// SIGXFSZ handler, in a page the parent shares.
volatile sig_atomic_t* LimitMet()
{
    static void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<volatile sig_atomic_t*>(page);
}

void OnFileSizeLimit(int)
{
    *LimitMet() = 1;
}

// A file-size limit (RLIMIT_FSIZE; SIGXFSZ caught, so that the call fails
// with EFBIG) at every 16 KiB from below the smallest file to past the
// largest one the item makes: the growth of a dat, an extension file's
// creation, a journal, each refused in turn; whatever fails, nothing is lost
// and a failure records nothing. Once an application succeeds without
// meeting its limit, every larger limit runs the same uncrashed application:
// the sample stops there (the full sweep goes on).
TEST_F(ItemAttack, AFileSizeLimitAtAnyPointLeavesEveryRecordOldOrNew)
{
    ASSERT_NE(LimitMet(), nullptr);
    for (const std::string item : {"main", "big"}) {
        for (const Shape& shape : kShapes) {
            if (!Fits(item, shape))
                continue;
            const Ends ends = EndsOf(shape, item);
            std::map<int, int> outcomes;
            // Every 512 bytes through the small files, then every 16 KiB
            // (a sample of them unless the full sweep is asked for).
            std::vector<rlim_t> limits;
            for (rlim_t limit = 512; limit <= 3 * 1024 * 1024; limit += limit < 65536 ? 512 : 16 * 1024)
                limits.push_back(limit);
            size_t past = 0;
            bool reached = true;
            for (const rlim_t limit : Sampled(limits, 40)) {
                if (!reached) {
                    ++past;
                    continue;
                }
                const std::string what =
                    item + ", " + shape.what + ", file size limit " + std::to_string(limit);
                SCOPED_TRACE(what);
                const std::string folder = Fresh(shape);
                *LimitMet() = 0;
                const int status = InChild(folder, shape, item, [limit] {
                    ::signal(SIGXFSZ, OnFileSizeLimit);
                    const struct rlimit rl = {limit, limit};
                    (void)::setrlimit(RLIMIT_FSIZE, &rl);
                });
                ++outcomes[status];
                reached = status != 0 || *LimitMet() != 0 || FullSweep();
                Check(folder, shape, item, ends, status, what);
                std::filesystem::remove_all(folder);
            }
            outcomes[-1] += static_cast<int>(past);
            std::ostringstream seen;
            for (const auto& [status, count] : outcomes)
                seen << status << ":" << count << " ";
            std::printf("[ item %s, %s ] child outcomes (status:count; -1 past every file) %s\n",
                item.c_str(), shape.what, seen.str().c_str());
        }
    }
}

// A tmpfs with every page but `free` taken by another file, for each free
// size from none to past what the item needs: the disk full at a direct
// write, a journal, a commit's applied range (after its marker), an
// extension file's birth. The space is given back before the archive is
// read again.
TEST_F(ItemAttack, AFullDiskAtAnyPointLeavesEveryRecordOldOrNew)
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own";
    const std::string mountPoint = dir.File("tmpfs");
    std::filesystem::create_directories(mountPoint);
    for (const std::string item : {"main", "big"}) {
        for (const Shape& shape : kShapes) {
            if (!Fits(item, shape))
                continue;
            const Ends ends = EndsOf(shape, item);
            std::map<int, int> outcomes;
            // Every page through the first 256 KiB, then every 64 KiB (a
            // sample of them unless the full sweep is asked for).
            std::vector<uint32_t> frees;
            for (uint32_t free = 0; free <= 4 * 1024 * 1024; free += free < 262144 ? 4096 : 64 * 1024)
                frees.push_back(free);
            for (const uint32_t free : Sampled(frees, 24)) {
                const std::string what =
                    item + ", " + shape.what + ", " + std::to_string(free) + " bytes free";
                SCOPED_TRACE(what);
                ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=32m"), 0) << strerror(errno);
                const std::string folder = Fresh(shape, mountPoint + "/dat");
                const std::string filler = mountPoint + "/filler";
                {
                    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                    ASSERT_GE(fd, 0);
                    std::vector<char> block(65536, 'f');
                    while (::write(fd, block.data(), block.size()) > 0) { }
                    struct stat st { };
                    ASSERT_EQ(::fstat(fd, &st), 0);
                    ASSERT_EQ(::ftruncate(fd, st.st_size > free ? st.st_size - free : 0), 0);
                    ::close(fd);
                }
                const int status = InChild(folder, shape, item, [] {});
                ++outcomes[status];
                ::unlink(filler.c_str());
                Check(folder, shape, item, ends, status, what);
                ASSERT_EQ(::umount(mountPoint.c_str()), 0);
            }
            std::ostringstream seen;
            for (const auto& [status, count] : outcomes)
                seen << status << ":" << count << " ";
            std::printf("[ item %s, %s ] child outcomes (status:count) %s\n", item.c_str(), shape.what,
                seen.str().c_str());
        }
    }
}

// A kill at every failpoint of the items that move a record, make extension
// files, name an id twice or purge ids held in other files, filtered by the
// server's ids as the manager filters them.
TEST_F(ItemAttack, AKillAtAnyFailpointOfAnItemThatMovesOrRepeatsLeavesEveryRecordOldOrNew)
{
    for (const std::string item : {"big", "twice"}) {
        for (const Shape& shape : kShapes) {
            if (!Fits(item, shape))
                continue;
            const Ends ends = EndsOf(shape, item);
            uint32_t points = 0;
            {
                const std::string folder = Fresh(shape);
                auto con = Open(folder, shape);
                ASSERT_NE(con, nullptr);
                g_pointsSeen = 0;
                g_killAt = 0;
                SetJournalFailpointHook(OnFailpoint);
                EXPECT_EQ(Apply(*con, item), S_OK);
                SetJournalFailpointHook(nullptr);
                points = g_pointsSeen;
                EXPECT_TRUE(con->CloseFile());
            }
            ASSERT_GT(points, 3u);
            std::vector<uint32_t> all(points);
            std::iota(all.begin(), all.end(), 1u);
            // A sample of the failpoints unless the full sweep is asked for.
            for (const uint32_t at : Sampled(all, 40)) {
                const std::string what = item + ", " + shape.what + ", killed at failpoint " +
                    std::to_string(at) + " of " + std::to_string(points);
                SCOPED_TRACE(what);
                const std::string folder = Fresh(shape);
                const int status = InChild(folder, shape, item, [at] {
                    g_pointsSeen = 0;
                    g_killAt = at;
                    SetJournalFailpointHook(OnFailpoint);
                });
                ASSERT_EQ(status, 100 + SIGKILL) << what;
                // Check reads the archive as the kill left it first.
                Check(folder, shape, item, ends, 0, what);
            }
        }
    }
}

// An item that fails after its records needed new extension files (the
// k-th block write after the second file is added fails, for each k up to
// the item's end, before or in the commit): each file was renamed into place
// during the item and is not taken back, so the archive as the next opening
// reads it holds the failed item's new records.
std::atomic<uint32_t> g_failAfterSecondExtension{0};
void FailAfterSecondExtension(JournalFailpoint point, uint32_t index)
{
    if (point == JournalFailpoint::ExtensionFileAdded && index == 3)
        WriteHook::FailNth(g_failAfterSecondExtension.exchange(0));
}

TEST_F(ItemAttack, AFailedItemThatMadeAnExtensionFileLeavesTheArchiveAsItWas)
{
    const Shape& shape = kShapes[0];
    const Ends ends = EndsOf(shape, "big");
    int failures = 0;
    // The writes 1 to 40 after the second file (a sample of them unless the
    // full sweep is asked for).
    std::vector<uint32_t> all(40);
    std::iota(all.begin(), all.end(), 1u);
    for (const uint32_t k : Sampled(all, 16)) {
        const std::string folder = Fresh(shape);
        HRESULT hr = S_OK;
        uint32_t writesAfter = 0;
        {
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr);
            {
                WriteHook hook;
                g_failAfterSecondExtension = k;
                SetJournalFailpointHook(FailAfterSecondExtension);
                hr = Apply(*con, "big");
                SetJournalFailpointHook(nullptr);
                writesAfter = static_cast<uint32_t>(WriteHook::Log().size());
            }
            ASSERT_EQ(g_failAfterSecondExtension, 0u) << "no second extension file was made";
            (void)con->CloseFile();
        }
        const LogicalDat now = LogicalOf(folder);
        EXPECT_EQ(Problems(now, ends.before, ends.after), "") << Describe(now);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(now, ends.after) << "write " << k << " after the second extension file failed";
            continue;
        }
        ++failures;
        EXPECT_FALSE(Recorded(now));
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        std::string listing;
        for (const std::string& name : files)
            listing += name + " ";
        // A failure in the commit may leave the extension files' batches
        // committed; before it, nothing of the item may be read.
        const bool before = std::none_of(now.records.begin(), now.records.end(),
            [](const auto& record) { return record.second.iteration == kIteration && record.first != 101; });
        EXPECT_TRUE(before) << "write " << k << " after the second extension file failed (" << hr
                            << "), yet the archive reads\n"
                            << Describe(now) << "\nfiles: " << listing;
        (void)writesAfter;
    }
    EXPECT_GT(failures, 0);
}

// An item that made extension files and was committed, then a later item of
// the same opening that fails at its k-th block write, for each k through
// its commit: the failure takes back the later item only. The files the
// first item made hold its recorded records and stay; the second item's
// records are each old or new, never its iteration without them.
TEST_F(ItemAttack, AFailedItemKeepsTheExtensionFilesOfAnItemCommittedBefore)
{
    const Shape& shape = kShapes[0];
    const Ends ends = EndsOf(shape, "big");
    constexpr int32_t kLater = kIteration + 1;
    // The first run counts the later item's writes; then each of them fails
    // in turn (a sample of them unless the full sweep is asked for).
    uint32_t writes = 0;
    std::vector<uint32_t> failed = {1};
    for (size_t run = 0; run < failed.size(); ++run) {
        const uint32_t k = failed[run];
        SCOPED_TRACE("write " + std::to_string(k) + " of the later item failed");
        const std::string folder = Fresh(shape);
        HRESULT later = S_OK;
        {
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr);
            ASSERT_EQ(Apply(*con, "big"), S_OK);
            Bytes data = items.at("main");
            WriteHook hook;
            if (writes != 0)
                WriteHook::FailNth(k);
            // 3 and 101 replaced, 2 and 102 purged; 8 and 9 left alone.
            const std::set<uint32_t> ids = {3, 101};
            later = ApplyItem(
                {static_cast<int64_t>(kItemDatIdentity), kLater}, data, kValue, *con, nullptr, &ids);
            if (writes == 0) {
                ASSERT_EQ(later, S_OK);
                writes = static_cast<uint32_t>(WriteHook::Log().size());
                ASSERT_GT(writes, 3u);
                std::vector<uint32_t> all(writes - 1);
                std::iota(all.begin(), all.end(), 2u);
                const std::vector<uint32_t> sample = Sampled(all, 16);
                failed.insert(failed.end(), sample.begin(), sample.end());
            }
            (void)con->CloseFile();
        }
        const LogicalDat now = LogicalOf(folder);
        // Every record of the first item that the later one does not write
        // reads as the first item left it, and its iteration stays recorded.
        for (const uint32_t id : {8u, 9u}) {
            ASSERT_TRUE(ends.after.records.count(id));
            EXPECT_TRUE(now.records.count(id) && now.records.at(id) == ends.after.records.at(id))
                << "record " << id << " of the committed item lost\n"
                << Describe(now);
        }
        EXPECT_TRUE(Recorded(now)) << Describe(now);
        if (FAILED(later)) {
            EXPECT_TRUE(
                std::find(now.iterations.begin(), now.iterations.end(), kLater) == now.iterations.end())
                << "the later item failed, yet its iteration is recorded";
        }
    }
}

// Each block write of an item failed in turn, for every write: an item that
// reports success despite a failed write holds what one application holds.
TEST_F(ItemAttack, AnItemThatReportsSuccessDespiteAFailedWriteIsWhole)
{
    for (const std::string item : {"main", "big"}) {
        for (const Shape& shape : kShapes) {
            if (!Fits(item, shape))
                continue;
            const Ends ends = EndsOf(shape, item);
            uint32_t writes = 0;
            {
                const std::string counted = Fresh(shape);
                auto con = Open(counted, shape);
                ASSERT_NE(con, nullptr);
                WriteHook hook;
                EXPECT_EQ(Apply(*con, item), S_OK);
                writes = static_cast<uint32_t>(WriteHook::Log().size());
                EXPECT_TRUE(con->CloseFile());
                std::filesystem::remove_all(counted);
            }
            std::string succeeded;
            // Every write, or a sample of them unless the full sweep is
            // asked for.
            std::vector<uint32_t> all(writes);
            std::iota(all.begin(), all.end(), 1u);
            for (const uint32_t k : Sampled(all, 16)) {
                const std::string what = item + ", " + shape.what + ", write " + std::to_string(k) + " of " +
                    std::to_string(writes);
                SCOPED_TRACE(what);
                const std::string folder = Fresh(shape);
                HRESULT hr = S_OK;
                {
                    auto con = Open(folder, shape);
                    ASSERT_NE(con, nullptr);
                    {
                        WriteHook hook;
                        WriteHook::FailNth(k);
                        hr = Apply(*con, item);
                    }
                    (void)con->CloseFile();
                }
                const LogicalDat now = LogicalOf(folder);
                EXPECT_EQ(Problems(now, ends.before, ends.after), "") << Describe(now);
                if (SUCCEEDED(hr)) {
                    succeeded += std::to_string(k) + " ";
                    EXPECT_EQ(now, ends.after) << "reported applied, yet\n" << Describe(now);
                }
                std::filesystem::remove_all(folder);
            }
            std::printf("[ %s, %s ] %u writes; the item succeeded with write(s) %s failed\n", item.c_str(),
                shape.what, writes, succeeded.c_str());
        }
    }
}

// After a failed step, DiscardChanges lets the files go and opens them
// again; another process waiting for the dat's lock (a second patch client,
// a launcher) takes it in between. The controller is then closed: a later
// item of the same run, the commit's other calls and the close that
// Shutdown makes write nothing, and the other process finds the archive as
// it was.
TEST_F(ItemAttack, AReopenThatLosesTheLockLeavesNothingWrittenLater)
{
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        const Ends ends = EndsOf(shape, "main");
        int lost = 0;
        int tries = 0;
        for (; tries < 40 && lost == 0; ++tries) {
            const std::string folder = Fresh(shape);
            // The file whose write lock the reopen takes first.
            const std::string locked = folder + "/" +
                ((shape.flags & kDatOpenCreateOverlay) ? std::string(kItemDatName) + ".ovl" : kItemDatName);
            // The other process is forked before the opening, so it shares
            // none of its open files (a flock lock goes with them).
            int go[2];
            int ready[2];
            ASSERT_EQ(::pipe(go), 0);
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t other = ::fork();
            if (other == 0) {
                char start = 0;
                if (::read(go[0], &start, 1) != 1)
                    ::_exit(1);
                const int fd = ::open(locked.c_str(), O_RDWR);
                (void)::write(ready[1], "r", 1);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0) // waits for the release
                    ::_exit(1);
                ::usleep(300 * 1000);
                ::_exit(0);
            }
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr);
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            for (const int fd : {go[0], go[1], ready[0], ready[1]})
                ::close(fd);
            ::usleep(20 * 1000); // the other is waiting in flock now
            HRESULT hr = S_OK;
            {
                WriteHook hook;
                WriteHook::FailNth(3); // a purge: DiscardChanges follows
                hr = Apply(*con, "main");
            }
            EXPECT_TRUE(FAILED(hr));
            if (!con->IsOpen()) {
                ++lost;
                // The later steps of the run, through the closed controller.
                const HRESULT again = Apply(*con, "main");
                EXPECT_TRUE(FAILED(again)) << again;
                const uint64_t stamp = 7;
                (void)con->AddIteration(kIteration + 1, &stamp);
                (void)con->PurgeData(1, 0);
                (void)con->Flush(true);
                (void)con->CloseFile();
            } else {
                EXPECT_TRUE(con->CloseFile());
            }
            int status = 0;
            ASSERT_EQ(::waitpid(other, &status, 0), other);
            const LogicalDat now = LogicalOf(folder);
            EXPECT_EQ(Problems(now, ends.before, ends.after), "") << Describe(now);
            EXPECT_EQ(now, ends.before) << "failed, yet\n" << Describe(now);
        }
        std::printf("[ %s ] the reopen lost the lock in %d of %d tries\n", shape.what, lost, tries);
    }
}

} // namespace

namespace {

// The check before the first purge answers as the save does, for every
// shape of archive: a record of 300 KiB to 1000 KiB (that the archive's
// files, or a new extension file, could take or not), the version stamp
// (saved into every file), and each kind of request the save refuses, skips
// or takes without room (format 0, a reserved id, no data, the iteration
// guard, a payload that does not expand, entry-only and in-place saves of
// held and absent ids). A check that refuses what the save takes refuses
// a sound item on every run; one that takes what the save refuses purges
// before a failure.
TEST_F(ItemAttack, TheCheckBeforeThePurgesAnswersAsTheSave)
{
    Bytes stamp(32, 0);
    for (const uint8_t byte : {uint8_t(4), uint8_t('T'), uint8_t('E'), uint8_t('S'), uint8_t('T')})
        stamp.push_back(byte);
    const Bytes small = RecordPayload(3, 13, 300);
    const struct {
        const char* what;
        uint32_t id;
        uint16_t format;
        Bytes payload;
        uint32_t mode = kSaveStore;
        bool noHeadRoom = false;
        int32_t iteration = kIteration;
    } rows[] = {
        {"300 KiB", 3, 2, RecordPayload(3, 13, 300 * 1024)},
        {"700 KiB", 3, 2, RecordPayload(3, 13, 700 * 1024)},
        {"900 KiB", 3, 2, RecordPayload(3, 13, 900 * 1024)},
        {"1000 KiB", 3, 2, RecordPayload(3, 13, 1000 * 1024)},
        {"the version stamp", kVersionStampId, 1, stamp},
        {"a new id", 8, 2, small},
        {"an id of an extension file", 101, 2, small},
        {"format 0", 3, 0, small},
        {"the extent stamp's id", kExtentStampId, 1, small},
        {"an empty payload", 3, 2, {}},
        {"no head room", 3, 2, {}, kSaveStore, true},
        {"an older iteration than the record held", 3, 2, small, kSaveStore, false, 0},
        {"compressed on the way", 3, 2, Bytes(4000, 'c'), kSaveCompress},
        {"a payload that does not expand", 3, 2, small, kSaveDecompress},
        {"entry only, a record held", 101, 2, small, kSaveEntryOnly},
        {"entry only, an absent id", 8, 2, small, kSaveEntryOnly},
        {"in place, the record's own iteration, its whole length (200 bytes)", 3, 2, Bytes(200, 'p'),
            kSaveInPlace, false, 1},
        {"in place, the record's own iteration, a byte past its end", 3, 2, Bytes(201, 'p'), kSaveInPlace,
            false, 1},
        {"in place, another iteration", 3, 2, small, kSaveInPlace},
        {"in place, an absent id", 8, 2, small, kSaveInPlace},
    };
    for (const Shape& shape : kShapes) {
        for (const auto& row : rows) {
            const std::string what = std::string(row.what) + ", " + shape.what;
            SCOPED_TRACE(what);
            const std::string folder = Fresh(shape);
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr);
            DirEntry entry;
            entry.dataId = row.id;
            entry.format = row.format;
            entry.iteration = row.iteration;
            RecordBuffer buffer(static_cast<uint32_t>(row.payload.size()));
            std::copy(row.payload.begin(), row.payload.end(), buffer.Payload());
            if (row.noHeadRoom)
                buffer.bytes.clear();
            const bool refused = con->RefusesSaveOf(entry, buffer, DataRequest(row.mode));
            DataRequest request(row.mode);
            const bool saved = con->SaveData(entry, buffer, request);
            EXPECT_NE(refused, saved) << "check refuses: " << refused << ", save takes: " << saved;
            std::printf("[ %s ] check refuses %d, save takes %d\n", what.c_str(), refused, saved);
            EXPECT_TRUE(con->CloseFile());
        }
    }
}

} // namespace

namespace {

// An item that names an id twice, the second time with a record that must
// move to a new extension file: each record alone is taken (see
// TheCheckBeforeThePurgesAnswersAsTheSave), so without an overlay the item
// applies, the later record winning; with an overlay (no room for 900 KiB)
// it is refused and leaves the archive as it was.
TEST_F(ItemAttack, AnIdNamedTwiceWhoseSecondRecordMovesIsApplied)
{
    const struct {
        const char* what;
        std::vector<RecordSpec> records;
    } rows[] = {
        {"3 alone, 900 KiB", {{3, RecordPayload(3, 13, 900 * 1024), 2}}},
        {"3 of 600 bytes, then of 900 KiB",
            {{3, RecordPayload(3, 12, 600), 2}, {3, RecordPayload(3, 13, 900 * 1024), 2}}},
        {"3 of 900 KiB, then of 600 bytes",
            {{3, RecordPayload(3, 13, 900 * 1024), 2}, {3, RecordPayload(3, 12, 600), 2}}},
        {"101 of 700 bytes, then of 900 KiB",
            {{101, RecordPayload(101, 12, 700), 2}, {101, RecordPayload(101, 13, 900 * 1024), 2}}},
    };
    std::vector<ItemSpec> specs;
    for (const auto& row : rows) {
        ItemSpec spec;
        spec.name = "row" + std::to_string(&row - rows);
        spec.keyValue = kValue;
        spec.records = row.records;
        specs.push_back(spec);
    }
    const std::map<std::string, Bytes> built = BuildItems(dir.File("twice-items"), specs);
    for (const Shape& shape : kShapes) {
        for (const auto& row : rows) {
            const std::string what = std::string(row.what) + ", " + shape.what;
            SCOPED_TRACE(what);
            const std::string folder = Fresh(shape);
            const LogicalDat before = LogicalOf(folder);
            HRESULT hr = S_OK;
            {
                auto con = Open(folder, shape);
                ASSERT_NE(con, nullptr);
                Bytes data = built.at("row" + std::to_string(&row - rows));
                hr = ApplyItem({static_cast<int64_t>(kItemDatIdentity), kIteration}, data, kValue, *con,
                    nullptr, &kServerIds);
                (void)con->CloseFile();
            }
            const LogicalDat now = LogicalOf(folder);
            if (!(shape.flags & kDatOpenCreateOverlay)) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(
                    now.records.at(row.records.front().id).bytes.size(), row.records.back().payload.size())
                    << Describe(now);
            }
            if (FAILED(hr)) {
                EXPECT_EQ(now, before) << "refused, yet\n" << Describe(now);
            }
        }
    }
}

} // namespace

namespace {

// An archive this opening creates (no file yet) and whose first item fails
// at its k-th block write, for every k: the failure drops the uncommitted
// creation (DiscardChanges), and the next opening, with or without the
// create flag, opens writable and applies the item whole. With an overlay
// the base dat's creation is never committed (the overlay takes the item),
// and a failed item, as a kill before the first close, leaves an archive
// that no opening takes again: the base refused as a failed creation, or,
// with the create flag, the overlay beside it.
TEST_F(ItemAttack, AFailedFirstItemOfANewArchiveLeavesOneThatOpens)
{
    for (const Shape& shape : kShapes) {
        const uint32_t flags = shape.flags | kDatOpenCreate;
        uint32_t writes = 0;
        LogicalDat sound;
        {
            const std::string counted = dir.File(std::string("new-counted-") + shape.what);
            std::filesystem::create_directories(counted);
            auto con = OpenCompound(counted, kItemDatName, flags, nullptr, kMaximum);
            ASSERT_NE(con, nullptr);
            WriteHook hook;
            EXPECT_EQ(Apply(*con, "main"), S_OK);
            writes = static_cast<uint32_t>(WriteHook::Log().size());
            EXPECT_TRUE(con->CloseFile());
            sound = LogicalOf(counted);
        }
        std::string refused;
        for (uint32_t k = 1; k <= writes; ++k) {
            const std::string what = std::string(shape.what) + ", write " + std::to_string(k) + " of " +
                std::to_string(writes) + " failed";
            SCOPED_TRACE(what);
            const std::string folder = dir.File("new-" + std::to_string(++cases));
            std::filesystem::create_directories(folder);
            HRESULT hr = S_OK;
            {
                auto con = OpenCompound(folder, kItemDatName, flags, nullptr, kMaximum);
                ASSERT_NE(con, nullptr);
                {
                    WriteHook hook;
                    WriteHook::FailNth(k);
                    hr = Apply(*con, "main");
                }
                (void)con->CloseFile();
            }
            if (SUCCEEDED(hr))
                continue; // whole: AnItemThatReportsSuccessDespiteAFailedWriteIsWhole
            std::unique_ptr<CompoundDiskController> again;
            std::string errors;
            for (const uint32_t tried : {shape.flags, flags}) {
                int32_t error = 0;
                again = OpenCompound(folder, kItemDatName, tried, &error, kMaximum);
                if (again)
                    break;
                errors += std::to_string(error) + " ";
            }
            if (!again) {
                refused += std::to_string(k) + " (errors " + errors + ") ";
                ADD_FAILURE() << "no opening takes the archive after the failed item (errors " << errors
                              << ")";
                continue;
            }
            EXPECT_FALSE(again->IsReadOnly());
            const HRESULT rerun = Apply(*again, "main");
            EXPECT_TRUE(rerun == S_OK || rerun == S_FALSE) << rerun;
            EXPECT_TRUE(again->CloseFile());
            EXPECT_EQ(LogicalOf(folder), sound);
        }
        std::printf(
            "[ %s ] %u writes; no opening after write(s) %s failed\n", shape.what, writes, refused.c_str());
    }
}

} // namespace

namespace {

// An item that carries the version stamp (saved into every file of the
// archive, as SaveData takes it) with an ordinary record: the check before
// the first purge takes what the save takes, so the item applies, the
// server's ids of the iteration naming the stamp or no filter given.
TEST_F(ItemAttack, AnItemCarryingTheVersionStampApplies)
{
    Bytes stamp(32, 0);
    for (const char c : {'\x04', 'T', 'E', 'S', 'T'})
        stamp.push_back(static_cast<uint8_t>(c));
    ItemSpec spec;
    spec.name = "stamp";
    spec.keyValue = kValue;
    spec.records = {{kVersionStampId, stamp, 1}, {3, RecordPayload(3, 12, 250), 2}};
    const std::map<std::string, Bytes> built = BuildItems(dir.File("stamp-items"), {spec});
    const std::set<uint32_t> ids = {3, kVersionStampId};
    for (const Shape& shape : kShapes) {
        for (const std::set<uint32_t>* filter : {&ids, static_cast<const std::set<uint32_t>*>(nullptr)}) {
            const std::string what = std::string(shape.what) + (filter ? ", filtered" : ", no filter");
            SCOPED_TRACE(what);
            const std::string folder = Fresh(shape);
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr);
            Bytes data = built.at("stamp");
            const HRESULT hr = ApplyItem(
                {static_cast<int64_t>(kItemDatIdentity), kIteration}, data, kValue, *con, nullptr, filter);
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(con->CloseFile());
            std::printf("[ %s ] 0x%08x\n", what.c_str(), static_cast<unsigned>(hr));
        }
    }
}

} // namespace
