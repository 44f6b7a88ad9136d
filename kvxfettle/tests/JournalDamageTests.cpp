// A journal replays only what its batch wrote. A dat is killed right after
// the marker of a commit is durable (nothing applied yet), and its journal
// is then damaged one 32-bit word at a time: with drawn values, and in the
// record heads (the logical size, a range's length and its offset) with
// values aimed at each structure the committed file holds live (the header,
// the directory's root, every record's first piece, the free map, free
// space). Each damaged journal is tried as it is (the marker in the header
// is the sound journal's sum, which a damaged word keeps about once in a
// few thousand) and with the header's marker set to the damaged journal's
// own sum, as a damaged word that keeps the sum leaves it; besides, the
// values of the offset words that really keep the sum near each structure
// are searched for and tried.
//
// The oracle: the journal is never replayed over live data. A writable
// opening refuses the dat (-7) and writes nothing; the read-only opening
// reads the committed records. The one damage that may replay is of the
// check record's tag with the sum kept (the journal then reads as an
// earlier version's, its ranges sound): it must then read as the whole
// batch.
//
// CI damages every word of the record heads and the check record with every
// value, and a drawn sample of the others (KVXFETTLE_JOURNAL_DAMAGE_SEED);
// KVXFETTLE_JOURNAL_DAMAGE_FULL=1 damages every word.

#include "ControllerTestUtil.h"
#include "JournalFailpoint.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/Journal.h"
#include "testsupport/Sanitized.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr const char* kDamagedDat = "x.dat";
constexpr uint32_t kJournaledWritable = kDatOpenWritable | kDatOpenJournaled;

bool FullDamage()
{
    const char* full = std::getenv("KVXFETTLE_JOURNAL_DAMAGE_FULL");
    return full && std::string(full) == "1";
}

uint64_t DamageSeed()
{
    const char* text = std::getenv("KVXFETTLE_JOURNAL_DAMAGE_SEED");
    return text ? std::strtoull(text, nullptr, 0) : 1015;
}

// The records 1 ... 20 of the dat as a read-only opening reads them; empty
// (and `opened` false) when it does not open.
std::map<uint32_t, Bytes> ReadOnlyRecords(const std::string& folder, bool& opened)
{
    auto con = NewController();
    DiskConParams p =
        DatParams(folder, kDamagedDat, kDatOpenReadOnly | kDatOpenJournaled, DiskConParams::kAnyVersion);
    int32_t error = 0;
    opened = con->InitFile(p, &error);
    std::map<uint32_t, Bytes> records;
    if (!opened)
        return records;
    for (uint32_t id = 1; id <= 20; ++id) {
        if (auto bytes = Load(*con, id))
            records[id] = *bytes;
    }
    EXPECT_TRUE(con->CloseFile());
    return records;
}

// The running sum of the marker over bytes, from a given state.
struct SumState {
    uint32_t r = 55665;
    uint32_t sum = 0;
    void Add(uint8_t p)
    {
        const uint32_t c = p ^ (r >> 8);
        sum += c;
        r = ((c + r) * 52845 + 22719) % 65536;
    }
};

class JournalDamage : public ::testing::Test {
protected:
    ScratchDir dir;

    // The committed dat (records 1 ... 8) and, killed after the marker of
    // the next commit, its journal: records 2 and 5 replaced, 9 added, 3
    // purged.
    void SetUp() override
    {
        m_base = dir.File("base");
        std::filesystem::create_directories(m_base);
        {
            auto con = CreateDat(m_base, kDamagedDat, 112, 0, kDatOpenJournaled);
            const uint32_t sizes[] = {100, 300, 5000, 40, 2000, 800, 12000, 64};
            for (uint32_t id = 1; id <= 8; ++id)
                ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, sizes[id - 1])));
            ASSERT_TRUE(con->CloseFile());
        }
        m_committedDat = ReadAll(m_base + "/" + kDamagedDat);
        bool opened = false;
        m_before = ReadOnlyRecords(m_base, opened);
        ASSERT_TRUE(opened);
        m_layout = LayoutOf(m_base, kDamagedDat);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto con = NewController();
            DiskConParams p = DatParams(m_base, kDamagedDat, kJournaledWritable, DiskConParams::kAnyVersion);
            int32_t error = 0;
            if (!con->InitFile(p, &error))
                ::_exit(4);
            SetJournalFailpointHook([](JournalFailpoint point, uint32_t) {
                if (point == JournalFailpoint::AfterMarkerSet)
                    ::raise(SIGKILL);
            });
            const bool changed = Save(*con, 2, RecordPayload(2, 2, 700)) &&
                Save(*con, 5, RecordPayload(5, 2, 6000)) && Save(*con, 9, RecordPayload(9, 2, 300)) &&
                con->PurgeData(3, 0);
            if (!changed)
                ::_exit(5);
            (void)con->Flush(true);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        m_pendingDat = ReadAll(m_base + "/" + kDamagedDat);
        m_journal = ReadAll(m_base + "/" + kDamagedDat + std::string(Journal::kSuffix));
        ASSERT_GE(m_journal.size(), 8u + 16u + 16u);
        m_marker = Le32(m_pendingDat, kDatJournalMarkerOffset);
        ASSERT_EQ(m_marker, JournalMarkerOf(m_journal));
        m_after = ReadOnlyRecords(m_base, opened);
        ASSERT_TRUE(opened);
        ASSERT_NE(m_after, m_before);
    }

    // The offsets of what the committed file holds live: the header (and
    // the text before it), the directory's root, the free map, every
    // record's first piece and every free extent.
    std::vector<uint32_t> LiveTargets() const
    {
        std::set<uint32_t> targets = {0, kDatHeaderOffset, kDatJournalMarkerOffset};
        targets.insert(Le32(m_committedDat, kDatHeaderOffset + kDatHeaderRootOffset));
        targets.insert(Le32(m_committedDat, kDatHeaderOffset + kDatHeaderFreeHead));
        for (const DirEntry& entry : m_layout.entries)
            targets.insert(entry.offset);
        for (const BlockExtent& free : m_layout.free)
            targets.insert(free.offset);
        targets.erase(0xFFFFFFFFu);
        return {targets.begin(), targets.end()};
    }

    // The record heads of the sound journal: the positions of their length
    // and offset words.
    std::vector<std::pair<size_t, size_t>> RecordHeads() const
    {
        std::vector<std::pair<size_t, size_t>> heads;
        for (size_t at = 8; at + 16 <= m_journal.size();) {
            const uint32_t length = Le32(m_journal, at);
            heads.push_back({at, at + 8});
            at += 16 + length;
        }
        return heads;
    }

    // One damaged journal: the dat with the marker `marker` beside it.
    // Checks the oracle; returns whether the journal was replayed.
    bool TryDamaged(const Bytes& journal, uint32_t marker, const std::string& what)
    {
        SCOPED_TRACE(what);
        const std::string folder = (m_cases.Path() / "case").string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Bytes dat = m_pendingDat;
        PutLe32(dat, kDatJournalMarkerOffset, marker);
        WriteAll(folder + "/" + kDamagedDat, dat);
        WriteAll(folder + "/" + kDamagedDat + std::string(Journal::kSuffix), journal);

        bool opened = false;
        const std::map<uint32_t, Bytes> readOnly = ReadOnlyRecords(folder, opened);
        EXPECT_TRUE(opened) << "the read-only opening fails";
        const bool sound = readOnly == m_after;
        EXPECT_TRUE(sound || readOnly == m_before)
            << "a read-only opening laid a damaged journal over the file";

        auto con = NewController();
        DiskConParams p = DatParams(folder, kDamagedDat, kJournaledWritable, DiskConParams::kAnyVersion);
        int32_t error = 0;
        const bool replayed = con->InitFile(p, &error);
        if (replayed) {
            EXPECT_TRUE(sound) << "a damaged journal was replayed";
            EXPECT_TRUE(con->CloseFile());
            EXPECT_EQ(ReadOnlyRecords(folder, opened), m_after);
        } else {
            EXPECT_EQ(error, kDiskErrPending);
            EXPECT_TRUE(ReadAll(folder + "/" + kDamagedDat) == dat) << "the refused opening wrote to the dat";
        }
        return replayed;
    }

    // The damaged copies, on a file system whose syncs cost nothing when
    // there is one (a writable opening syncs before it reads the marker).
    testsupport::ScratchFolder m_cases{"kvxfettle-journal-damage",
        testsupport::OtherFileSystem().value_or(std::filesystem::temp_directory_path())};
    std::string m_base;
    Bytes m_committedDat;
    Bytes m_pendingDat;
    Bytes m_journal;
    uint32_t m_marker = 0;
    std::map<uint32_t, Bytes> m_before;
    std::map<uint32_t, Bytes> m_after;
    DatLayout m_layout;
};

TEST_F(JournalDamage, AJournalWithADamagedWordIsNeverReplayedOverLiveData)
{
    const std::vector<uint32_t> targets = LiveTargets();
    const auto heads = RecordHeads();
    const size_t words = m_journal.size() / 4;
    // The words every value is tried at: the size, each record head, and
    // the check record; the others drawn (or all, with the full knob).
    std::set<size_t> headWords = {0, 1};
    std::set<size_t> offsetWords;
    for (const auto& [length, offset] : heads) {
        for (size_t k = 0; k < 4; ++k)
            headWords.insert(length / 4 + k);
        offsetWords.insert(offset / 4);
    }
    std::vector<size_t> chosen(headWords.begin(), headWords.end());
    std::mt19937_64 random(DamageSeed());
    const size_t drawn = testsupport::kAddressSanitized ? 24 : 64;
    for (size_t k = 0; k < words; ++k) {
        if (headWords.contains(k))
            continue;
        if (FullDamage())
            chosen.push_back(k);
    }
    if (!FullDamage()) {
        for (size_t k = 0; k < drawn; ++k)
            chosen.push_back(random() % words);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::printf(
        "[ journal damage ] seed %llu: %zu-byte journal, %zu record(s), %zu live targets, %zu words%s\n",
        static_cast<unsigned long long>(DamageSeed()), m_journal.size(), heads.size(), targets.size(),
        chosen.size(), FullDamage() ? " (every word)" : "");

    size_t cases = 0;
    size_t replays = 0;
    for (const size_t word : chosen) {
        const size_t at = word * 4;
        const uint32_t sound = Le32(m_journal, at);
        std::vector<uint32_t> values = {sound ^ 1u, sound ^ 0x80000000u, static_cast<uint32_t>(random())};
        // Aimed values at every head word (under the sanitizers at the
        // offset words, where they aim a range).
        if (headWords.contains(word) && (!testsupport::kAddressSanitized || offsetWords.contains(word))) {
            for (const uint32_t target : targets)
                values.push_back(target);
        }
        for (size_t v = 0; v < values.size(); ++v) {
            const uint32_t value = values[v];
            if (value == sound)
                continue;
            Bytes damaged = m_journal;
            PutLe32(damaged, at, value);
            const std::string what = "word " + std::to_string(word) + " = " + std::to_string(value);
            // An aimed value is tried with the sum kept (as it stands, the
            // marker's sum refuses it as it refuses the drawn ones).
            for (const bool kept : {false, true}) {
                if (!kept && v >= 3)
                    continue;
                ++cases;
                if (TryDamaged(damaged, kept ? JournalMarkerOf(damaged) : m_marker,
                        what + (kept ? ", sum kept" : ""))) {
                    ++replays;
                    // Only a journal without its tag reads as an earlier
                    // version's, whose ranges are then the sound ones.
                    EXPECT_GE(at, m_journal.size() - 8) << what;
                }
                if (HasFatalFailure())
                    return;
            }
        }
    }

    // The offset words' values that keep the sum as they stand, near each
    // live structure (within a range's length before it, or 64 bytes in).
    size_t keeping = 0;
    for (const auto& [lengthAt, offsetAt] : heads) {
        const uint32_t length = Le32(m_journal, lengthAt);
        SumState prefix;
        for (size_t i = 0; i < offsetAt; ++i)
            prefix.Add(m_journal[i]);
        // The sum of the bytes after the word depends only on the state the
        // word leaves: each state's once.
        std::vector<int64_t> suffix(65536, -1);
        const auto suffixFrom = [&](uint32_t r) {
            if (suffix[r] < 0) {
                SumState state{r, 0};
                for (size_t i = offsetAt + 4; i < m_journal.size(); ++i)
                    state.Add(m_journal[i]);
                suffix[r] = state.sum;
            }
            return static_cast<uint32_t>(suffix[r]);
        };
        for (const uint32_t target : targets) {
            const uint64_t reach = std::min<uint64_t>(length, 4096);
            const uint64_t from = target >= reach ? target - reach + 1 : 0;
            for (uint64_t value = from; value < uint64_t{target} + 64 && keeping < 400; ++value) {
                if (value == Le32(m_journal, offsetAt))
                    continue;
                SumState state = prefix;
                for (int b = 0; b < 4; ++b)
                    state.Add(static_cast<uint8_t>(value >> (8 * b)));
                const uint32_t sum = state.sum + suffixFrom(state.r);
                if ((sum == 0 ? 1 : sum) != m_marker)
                    continue;
                ++keeping;
                Bytes damaged = m_journal;
                PutLe32(damaged, offsetAt, static_cast<uint32_t>(value));
                ++cases;
                if (TryDamaged(damaged, m_marker,
                        "offset word " + std::to_string(offsetAt / 4) + " = " + std::to_string(value) +
                            ", keeping the sum, aimed at " + std::to_string(target)))
                    ++replays;
                if (HasFatalFailure())
                    return;
            }
        }
    }
    std::printf("[ journal damage ] %zu damaged journals, %zu keeping the sum as they stand; %zu replayed "
                "(the check record's tag with the sum kept, sound)\n",
        cases, keeping, replays);
    EXPECT_GT(keeping, 0u) << "no value that keeps the sum was found: the search tests nothing";
}

// A journal an earlier version wrote (no check record) still replays: the
// dat it left pending opens and reads as the whole batch.
TEST_F(JournalDamage, AJournalOfAnEarlierVersionWithoutItsCheckRecordStillReplays)
{
    const Bytes old(m_journal.begin(), m_journal.end() - 16);
    ASSERT_EQ(Le32(m_journal, m_journal.size() - 16), 0u);
    EXPECT_TRUE(TryDamaged(old, JournalMarkerOf(old), "no check record"));
}

} // namespace
