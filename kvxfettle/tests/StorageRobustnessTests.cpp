// Damaged dats and journals, built by hand from the byte layout: a length,
// size or offset that cannot be true must give the corrupt-file error (or,
// for a journal, the path of a journal that does not check: not replayed,
// the journal kept, the file refused for writing and read as it is), never
// size an allocation or a read, never grow the file, and a read-only open
// never writes. Each case runs in a child process that reports its peak
// memory (getrusage), so that a gigabyte allocation shows.
#include "ControllerTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/ReservedRecords.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A damaged case may use this much memory above what the process held.
constexpr long kPeakBoundKiB = 48 * 1024;
constexpr uint32_t kHelloId = 0x01000001;

struct ChildResult {
    bool exited = false; // normally, with the result written
    int32_t rc = 0;
    long peakKiB = 0;
};

// Runs `body` in a child process whose address space is capped (outside the
// sanitizer builds, which reserve large shadow areas), and returns its
// result and the growth of its peak resident size.
ChildResult InChild(const std::function<int32_t()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!kSanitized) {
            const rlimit cap{1024ul << 20, 1024ul << 20};
            ::setrlimit(RLIMIT_AS, &cap);
        }
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const int32_t rc = body();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long result[2] = {rc, after.ru_maxrss - before.ru_maxrss};
        const bool written = ::write(fds[1], result, sizeof result) == static_cast<ssize_t>(sizeof result);
        ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    long result[2] = {};
    const bool read = ::read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult out;
    out.exited = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.rc = static_cast<int32_t>(result[0]);
    out.peakKiB = result[1];
    return out;
}

// The error of opening `name` with `flags` and, when it opens and `id` is not
// 0, of reading record `id` whole.
int32_t OpenAndLoad(const std::string& folder, uint32_t flags, uint32_t id, Bytes* payload = nullptr)
{
    auto con = NewController();
    DiskConParams p = DatParams(folder, "robust.dat", flags | kDatOpenAnyKind, DiskConParams::kAnyVersion);
    int32_t error = 0;
    if (!con->InitFile(p, &error))
        return error != kDiskOk ? error : kDiskErrFailed;
    if (id == 0)
        return kDiskOk;
    RecordBuffer buffer;
    DataRequest request(0);
    if (!con->LoadData(id, buffer, nullptr, request))
        return con->GetLastError() != kDiskOk ? con->GetLastError() : kDiskErrFailed;
    if (payload)
        payload->assign(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
    return kDiskOk;
}

// ---- damaged dats ----

enum class Damage {
    EntryLength, // the record's directory entry length
    IterationLength, // the iteration record's entry length, read at open (flag 0x80)
    FirstBlockSize, // the entry's first block (or fragment 0) size
    ChainNext, // version 111: the chain's next block lies beyond the file
    FragmentDescriptor, // version 112: fragment 1 lies beyond the file
    // The root over two leaves; the left leaf holds "hello" (TwoLevelTree,
    // not damaged), and also:
    TwoLevelTree,
    DuplicateId, // "hello" again, with the length `value` (a lookup finds one, a listing both)
    IdsOutOfOrder, // an id above "hello" in front of it
    IdAboveItsParent, // an id above the root's separator (a lookup would look for it elsewhere)
};

struct DamageCase {
    const char* name;
    uint32_t version;
    Damage damage;
    uint32_t value;
};

// The minimal dat with the damage applied. Its records: "hello" (5 bytes in
// one 16-byte block at 3484) and an empty iteration set (8 bytes at 3500).
Bytes DamagedDat(const DamageCase& c)
{
    MinimalDat dat(c.version);
    const uint16_t kind = c.version >= 112 ? 2 : 0;
    uint32_t helloLength = 5;
    uint32_t helloBlock = 16;
    uint32_t iterationLength = 8;
    switch (c.damage) {
    case Damage::EntryLength: helloLength = c.value; break;
    case Damage::IterationLength: iterationLength = c.value; break;
    case Damage::FirstBlockSize: helloBlock = c.value; break;
    case Damage::ChainNext:
        // 20 bytes: 8 in the first block, the rest in a block out of the file.
        helloLength = 20;
        dat.image.PutBlockHeader(MinimalDat::kHelloOffset, c.value, 0x2000);
        break;
    case Damage::FragmentDescriptor: {
        // k = 1: fragment 0 holds no payload, only the descriptor of a
        // fragment out of the file.
        helloLength = 20;
        dat.image.PutBlockHeader(MinimalDat::kHelloOffset, 1, 0);
        Bytes& bytes = dat.image.bytes();
        const Bytes descriptor = PairBytes({{c.value, 0x2000}});
        std::copy(descriptor.begin(), descriptor.end(), bytes.begin() + MinimalDat::kHelloOffset + 8);
        break;
    }
    case Damage::TwoLevelTree:
    case Damage::DuplicateId:
    case Damage::IdsOutOfOrder:
    case Damage::IdAboveItsParent: break; // in the tree below
    }
    const Bytes hello = DirEntryBytes(kind, 1, kHelloId, MinimalDat::kHelloOffset, helloLength, helloBlock);
    const Bytes iterations =
        DirEntryBytes(kind, 2, kIterationRecordId, MinimalDat::kIterationsOffset, iterationLength, 16);
    if (c.damage >= Damage::TwoLevelTree) {
        // The two leaves take the start of the free space (behind the free
        // map's block in version 112).
        const uint32_t start = MinimalDat::kFreeStart + (c.version >= 112 ? 32 : 0);
        const Extent left{MinimalDat::kRootSize, start};
        const Extent right{MinimalDat::kRootSize, start + MinimalDat::kRootSize};
        const uint32_t end = right.offset + right.size;
        std::vector<Bytes> leaf = {hello};
        if (c.damage == Damage::DuplicateId)
            leaf = {hello, DirEntryBytes(kind, 1, kHelloId, MinimalDat::kHelloOffset, c.value, 16)};
        else if (c.damage == Damage::IdsOutOfOrder)
            leaf = {DirEntryBytes(kind, 1, kHelloId + 1, MinimalDat::kHelloOffset, 5, 16), hello};
        else if (c.damage == Damage::IdAboveItsParent)
            leaf = {hello, DirEntryBytes(kind, 1, kIterationRecordId + 1, MinimalDat::kHelloOffset, 5, 16)};
        dat.rootBody = InternalNodeBody({left, right}, {iterations});
        dat.image.PutChain({{MinimalDat::kRootSize, MinimalDat::kRootOffset}}, dat.rootBody);
        dat.image.PutChain({left}, LeafNodeBody(leaf));
        dat.image.PutChain({right}, LeafNodeBody({}));
        if (c.version >= 112)
            dat.image.PutFreeMap({32, MinimalDat::kFreeStart}, {{MinimalDat::kSize - end, end}});
        else
            dat.image.PutFreeList({{MinimalDat::kSize - end, end}});
        return dat.image.bytes();
    }
    dat.rootBody = LeafNodeBody({hello, iterations});
    Bytes& bytes = dat.image.bytes();
    std::copy(dat.rootBody.begin(), dat.rootBody.end(), bytes.begin() + MinimalDat::kRootOffset + 8);
    return bytes;
}

class DamagedDatTest : public ::testing::TestWithParam<DamageCase> {
protected:
    ScratchDir dir;
    std::string folder = dir.File("");
    std::string path = dir.File("robust.dat");
};

TEST_P(DamagedDatTest, GivesTheCorruptFileErrorWithinASmallMemoryBound)
{
    const DamageCase& c = GetParam();
    const Bytes damaged = DamagedDat(c);
    WriteAll(path, damaged);
    struct stat before { };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    const bool atOpen = c.damage == Damage::IterationLength;
    const uint32_t flags = kDatOpenReadOnly | (atOpen ? kDatOpenTrackIterations : 0u);
    const ChildResult read = InChild([&] { return OpenAndLoad(folder, flags, atOpen ? 0 : kHelloId); });
    ASSERT_TRUE(read.exited) << "the child died (an allocation it could not make?)";
    EXPECT_EQ(read.rc, kDiskErrRead);
    EXPECT_LT(read.peakKiB, kPeakBoundKiB);

    // A read-only open writes nothing: same bytes, same time stamp.
    EXPECT_EQ(ReadAll(path), damaged);
    struct stat after { };
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Opened for writing, the same read fails the same way, and the file
    // does not grow. A first block whose size reaches over free space, and a
    // chain link or fragment descriptor past the end (a save that grows the
    // file would put a record there, and a free of this one would free it),
    // are placements no write may follow: the writable opening refuses the
    // file.
    const ChildResult write = InChild([&] {
        return OpenAndLoad(
            folder, kDatOpenWritable | (atOpen ? kDatOpenTrackIterations : 0u), atOpen ? 0 : kHelloId);
    });
    ASSERT_TRUE(write.exited);
    const bool refused = c.damage == Damage::FirstBlockSize || c.damage == Damage::ChainNext ||
        c.damage == Damage::FragmentDescriptor;
    EXPECT_EQ(write.rc, refused ? kDiskErrBadData : kDiskErrRead);
    EXPECT_LT(write.peakKiB, kPeakBoundKiB);
    EXPECT_EQ(ReadAll(path).size(), damaged.size());
}

TEST(DamagedDat, TheUndamagedFileReads)
{
    // The cases above differ from these files only in their damage.
    for (const uint32_t version : {111u, 112u}) {
        for (const bool tree : {false, true}) {
            ScratchDir dir;
            WriteAll(dir.File("robust.dat"),
                tree ? DamagedDat({"", version, Damage::TwoLevelTree, 0})
                     : MinimalDat(version).image.bytes());
            for (const uint32_t flags : {kDatOpenReadOnly, kDatOpenWritable}) {
                Bytes hello;
                EXPECT_EQ(
                    OpenAndLoad(dir.File(""), flags | kDatOpenTrackIterations, kHelloId, &hello), kDiskOk)
                    << version << " " << tree;
                EXPECT_EQ(hello, (Bytes{'h', 'e', 'l', 'l', 'o'}));
            }
        }
    }
}

const DamageCase kDamageCases[] = {
    {"V111Entry1GiB", 111, Damage::EntryLength, 0x40000000},
    {"V111EntryNear4GiB", 111, Damage::EntryLength, 0xFFFFFFF0},
    {"V111EntryMax", 111, Damage::EntryLength, 0xFFFFFFFF},
    {"V111EntryOnePastTheDataArea", 111, Damage::EntryLength, MinimalDat::kSize - 1024 + 1},
    {"V112Entry1GiB", 112, Damage::EntryLength, 0x40000000},
    {"V112EntryNear4GiB", 112, Damage::EntryLength, 0xFFFFFFF0},
    {"V111IterationRecord1GiB", 111, Damage::IterationLength, 0x40000000},
    {"V111IterationRecordNear4GiB", 111, Damage::IterationLength, 0xFFFFFFF0},
    {"V112IterationRecord1GiB", 112, Damage::IterationLength, 0x40000000},
    {"V112IterationRecordNear4GiB", 112, Damage::IterationLength, 0xFFFFFFF0},
    {"V111FirstBlockBeyondTheFile", 111, Damage::FirstBlockSize, 0x40000000},
    {"V112FragmentZeroBeyondTheFile", 112, Damage::FirstBlockSize, 0xFFFFFFF0},
    {"V111ChainNextBeyondTheFile", 111, Damage::ChainNext, 0x40000000},
    {"V111ChainNextJustPastTheEnd", 111, Damage::ChainNext, MinimalDat::kSize - 0x2000 + 4},
    {"V112FragmentBeyondTheFile", 112, Damage::FragmentDescriptor, 0x40000000},
    {"V112FragmentJustPastTheEnd", 112, Damage::FragmentDescriptor, MinimalDat::kSize - 0x2000 + 4},
    // The fuzz finding: the listing showed one entry of this length, the
    // lookup the other, read as 0 bytes.
    {"V111NodeWithAnIdTwice", 111, Damage::DuplicateId, 398697216},
    {"V112NodeWithAnIdTwice", 112, Damage::DuplicateId, 0},
    {"V111NodeWithIdsOutOfOrder", 111, Damage::IdsOutOfOrder, 0},
    {"V112NodeWithIdsOutOfOrder", 112, Damage::IdsOutOfOrder, 0},
    {"V111NodeWithAnIdAboveItsParents", 111, Damage::IdAboveItsParent, 0},
    {"V112NodeWithAnIdAboveItsParents", 112, Damage::IdAboveItsParent, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDatTest, ::testing::ValuesIn(kDamageCases),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// ---- damaged journals ----

// The journal's running sum, written from its description: r = 55665, for
// each byte c = p ^ (r >> 8), sum += c, r = (c + r) * 52845 + 22719 (16 bits);
// the marker is the sum, or 1 for 0.
uint32_t SumMarkerOf(const Bytes& journal)
{
    uint32_t r = 55665;
    uint32_t sum = 0;
    for (const uint8_t p : journal) {
        const uint32_t c = p ^ (r >> 8);
        sum += c;
        r = ((c + r) * 52845 + 22719) & 0xFFFF;
    }
    return sum == 0 ? 1 : sum;
}

void PutLe(Bytes& bytes, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A journal of the logical size and one range (none when `range` is empty).
Bytes JournalOf(uint64_t logicalSize, uint32_t offset, const Bytes& range)
{
    Bytes journal;
    PutLe(journal, logicalSize, 8);
    if (!range.empty()) {
        PutLe(journal, range.size(), 4);
        PutLe(journal, 0, 4);
        PutLe(journal, offset, 8);
        journal.insert(journal.end(), range.begin(), range.end());
    }
    return journal;
}

struct JournalCase {
    const char* name;
    uint32_t version;
    uint64_t logicalSize;
    uint32_t offset;
    uint32_t length;
};

const JournalCase kJournalCases[] = {
    {"V111LogicalSize64GiB", 111, 64ull << 30, 0, 0},
    {"V112LogicalSize64GiB", 112, 64ull << 30, 0, 0},
    {"V111LogicalSizeJustAbove4GiB", 111, (4ull << 30) + 1, 0, 0},
    {"V111RangePastTheLogicalSize", 111, MinimalDat::kSize, MinimalDat::kSize - 8, 16},
    {"V112RangePastTheLogicalSize", 112, MinimalDat::kSize, MinimalDat::kSize - 8, 16},
    {"V111RangeFarPastTheLogicalSize", 111, MinimalDat::kSize, 0xFFFFFF00, 16},
};

class DamagedJournalTest : public ::testing::TestWithParam<JournalCase> {
protected:
    ScratchDir dir;
    std::string folder = dir.File("");
    std::string path = dir.File("robust.dat");
    std::string journalPath = path + ".jrnl";

    // The minimal dat with the journal beside it and its marker set.
    Bytes Prepare(const Bytes& journal, uint32_t version)
    {
        Bytes dat = MinimalDat(version).image.bytes();
        const uint32_t marker = SumMarkerOf(journal);
        for (int i = 0; i < 4; ++i)
            dat[kDatJournalMarkerOffset + i] = static_cast<uint8_t>(marker >> (8 * i));
        WriteAll(path, dat);
        WriteAll(journalPath, journal);
        return dat;
    }
};

TEST_P(DamagedJournalTest, IsNotReplayedAndTheFileIsReadAsItIs)
{
    const JournalCase& c = GetParam();
    const Bytes journal = JournalOf(c.logicalSize, c.offset, Bytes(c.length, 0xAB));
    const Bytes dat = Prepare(journal, c.version);

    const ChildResult writable =
        InChild([&] { return OpenAndLoad(folder, kDatOpenWritable | kDatOpenJournaled, kHelloId); });
    ASSERT_TRUE(writable.exited);
    EXPECT_EQ(writable.rc, kDiskErrPending);
    EXPECT_LT(writable.peakKiB, kPeakBoundKiB);
    // Not replayed: the dat keeps its size and bytes (its marker too), and
    // the journal stays for inspection.
    EXPECT_EQ(ReadAll(path), dat);
    EXPECT_EQ(ReadAll(journalPath), journal);

    // A reader reads the file as it is.
    Bytes hello;
    EXPECT_EQ(OpenAndLoad(folder, kDatOpenReadOnly | kDatOpenJournaled, kHelloId, &hello), kDiskOk);
    EXPECT_EQ(hello, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(ReadAll(path), dat);
    EXPECT_EQ(ReadAll(journalPath), journal);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedJournalTest, ::testing::ValuesIn(kJournalCases),
    [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

TEST_F(DamagedJournalTest, AJournalAtTheLimitsIsReplayed)
{
    // The control cases: the same journals within bounds are replayed. One
    // range ends exactly at the logical size; one changes "hello".
    for (const uint32_t version : {111u, 112u}) {
        SCOPED_TRACE(version);
        Bytes journal = JournalOf(MinimalDat::kSize, MinimalDat::kSize - 16, Bytes(16, 0));
        const Bytes change = JournalOf(0, MinimalDat::kHelloOffset + 8, Bytes{'j'});
        journal.insert(journal.end(), change.begin() + 8, change.end());
        Prepare(journal, version);
        Bytes hello;
        EXPECT_EQ(OpenAndLoad(folder, kDatOpenWritable | kDatOpenJournaled, kHelloId, &hello), kDiskOk);
        EXPECT_EQ(hello, (Bytes{'j', 'e', 'l', 'l', 'o'}));
        EXPECT_FALSE(Exists(journalPath));
        EXPECT_EQ(ReadAll(path).size(), MinimalDat::kSize);
    }
}

} // namespace
