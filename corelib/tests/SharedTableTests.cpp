// Per-process environment values and process-shared tables, within this
// program's own copy of the core library and across the two probe libraries,
// each of which carries a copy of its own.

#include "SharedTableProbe.h"

#include "corelib/ProcessEnvironment.h"
#include "corelib/ProcessSharedTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using corelib_test::ProbePair;
using KeyKind = ProcessSharedTable::KeyKind;
using InsertResult = ProcessSharedTable::InsertResult;

namespace {

// Gives the per-process variable that a name maps to: "EnvValueTest" in process 1234 becomes
// "EnvValueTest_1234". The tests read and write that variable directly to see what
// GetProcessEnvValue stores.
std::string ProcessVariable(const char* name)
{
    return std::string(name) + "_" + std::to_string(getpid());
}

// The table reads a record's key from its first bytes, as Keys below does, so key must stay the
// first member.
struct KeyedRecord {
    int32_t key;
    char payload[640]; // the width of the registry's records
};

KeyedRecord Record(int32_t key, const char* payload = "")
{
    KeyedRecord record{};
    record.key = key;
    // strncpy never writes the last byte and record{} zeroed it, so the payload stays terminated
    // even when the given text is 640 characters or longer.
    std::strncpy(record.payload, payload, sizeof record.payload - 1);
    return record;
}

InsertResult Put(ProcessSharedTable& table, int32_t key, const char* payload = "")
{
    const KeyedRecord record = Record(key, payload);
    return table.InsertOrReplace(&record);
}

// The keys of the table in order, as seen by a backward visit.
template <typename Key = int32_t> std::vector<Key> Keys(const ProcessSharedTable& table)
{
    std::vector<Key> keys;
    // Records arrive from last to first. Inserting each key at the front yields ascending order,
    // and returning false visits them all.
    table.VisitBackwards([&](const void* record) {
        Key key;
        std::memcpy(&key, record, sizeof key);
        keys.insert(keys.begin(), key);
        return false;
    });
    return keys;
}

TEST(ProcessEnvValue, ReadsWholeDecimalNumbersOfThisProcessOnly)
{
    const char* name = "EnvValueTest";
    const std::string variable = ProcessVariable(name);
    unsetenv(variable.c_str());
    // With the variable unset, the result is 0, the same value as for text that cannot be read.
    EXPECT_EQ(GetProcessEnvValue(name), 0);

    ASSERT_TRUE(SetProcessEnvValue(name, 0x7FFF12345678));
    // The value is stored as decimal text: 0x7FFF12345678 is 140733498807928.
    EXPECT_STREQ(std::getenv(variable.c_str()), "140733498807928");
    EXPECT_EQ(GetProcessEnvValue(name), intptr_t(0x7FFF12345678)); // not cut to 32 bits
    ASSERT_TRUE(SetProcessEnvValue(name, -5));
    EXPECT_EQ(GetProcessEnvValue(name), -5);

    struct Case {
        std::string text;
        intptr_t value;
    };
    // Text that is not wholly a decimal number gives 0: trailing letters, a hex prefix, or a value
    // beyond the range of intptr_t. The text may be at most 255 characters long, so 254 zeros
    // followed by 1 read as 1, while 256 zeros are refused.
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"12abc", 0},
        {"0x10", 0},
        {"99999999999999999999", 0},
        {std::string(254, '0') + "1", 1}, // 255 characters are read
        {std::string(256, '0'), 0}, // 256 are not
        {"42", 42},
    };
    for (const Case& c : cases) {
        setenv(variable.c_str(), c.text.c_str(), 1);
        EXPECT_EQ(GetProcessEnvValue(name), c.value) << c.text;
    }

    // A child inherits the variable, but its own process id names another one.
    setenv(variable.c_str(), "42", 1);
    // The child inherits "EnvValueTest_<parent pid>" but looks up the variable for its own pid. It
    // finds none and exits with 0; exiting with 1 would mean it read the parent's value.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(GetProcessEnvValue(name) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unsetenv(variable.c_str());

    // A name the environment cannot hold.
    EXPECT_FALSE(SetProcessEnvValue("Bad=Name", 1));
}

TEST(ProcessEnvValue, GetEnvironmentString)
{
    // Starts out non-empty, so the test can show that a missing variable empties the output
    // instead of leaving "stale" in it.
    CoreString value("stale");
    unsetenv("CORELIB_ENV_TEST");
    EXPECT_FALSE(GetEnvironmentString("CORELIB_ENV_TEST", value));
    EXPECT_TRUE(value.IsEmpty());
    setenv("CORELIB_ENV_TEST", "", 1);
    // A variable set to an empty string still counts as present: the call returns true with an
    // empty value, unlike the unset case above.
    EXPECT_TRUE(GetEnvironmentString("CORELIB_ENV_TEST", value));
    EXPECT_TRUE(value.IsEmpty());
    setenv("CORELIB_ENV_TEST", "a b=c", 1);
    EXPECT_TRUE(GetEnvironmentString("CORELIB_ENV_TEST", value));
    EXPECT_EQ(value.View(), "a b=c");
    unsetenv("CORELIB_ENV_TEST");
    // A null name fails instead of being looked up.
    EXPECT_FALSE(GetEnvironmentString(nullptr, value));
}

TEST(ProcessSharedTable, InsertReplaceFindRemoveKeepTheArraySorted)
{
    ProcessSharedTable table("SharedTableSorted", sizeof(KeyedRecord), KeyKind::Signed32);
    ASSERT_TRUE(table.IsShared());
    // Failures (top bit set) sort before successes: the key is signed.
    const int32_t keys[] = {5, int32_t(0x80004005), 0, -1, 1, int32_t(0x81930001), 0x7FFFFFFF};
    for (int32_t key : keys)
        EXPECT_EQ(Put(table, key, "first"), InsertResult::Inserted) << key;
    EXPECT_EQ(Keys(table),
        (std::vector<int32_t>{int32_t(0x80004005), int32_t(0x81930001), -1, 0, 1, 5, 0x7FFFFFFF}));

    // Replacing key 1 keeps the count at 7, and the stored payload becomes "second".
    EXPECT_EQ(Put(table, 1, "second"), InsertResult::Replaced);
    EXPECT_EQ(table.Count(), 7u);
    KeyedRecord found{};
    int32_t key = 1;
    ASSERT_TRUE(table.Find(&key, &found));
    EXPECT_STREQ(found.payload, "second");

    key = 2;
    // A miss must leave the output record alone, so the key 99 planted here survives.
    found = Record(99, "untouched");
    EXPECT_FALSE(table.Find(&key, &found));
    EXPECT_EQ(found.key, 99);
    EXPECT_FALSE(table.Remove(&key));
    EXPECT_EQ(table.Count(), 7u);

    key = -1;
    // After the removal the gap closes and the remaining keys stay in ascending order.
    EXPECT_TRUE(table.Remove(&key));
    EXPECT_FALSE(table.Find(&key, &found));
    EXPECT_EQ(
        Keys(table), (std::vector<int32_t>{int32_t(0x80004005), int32_t(0x81930001), 0, 1, 5, 0x7FFFFFFF}));
}

TEST(ProcessSharedTable, PointerKeysAreUnsignedAndFullWidth)
{
    // Keys are whole uintptr_t values compared unsigned, so 0xFFFF800000001000 sorts last, not
    // first as it would if compared signed.
    ProcessSharedTable table("SharedTablePointers", sizeof(uintptr_t), KeyKind::UnsignedPointer);
    const uintptr_t keys[] = {
        uintptr_t(0xFFFF800000001000), 1, uintptr_t(0x00007F0000001000), uintptr_t(0x00007F0100001000)};
    for (uintptr_t key : keys)
        EXPECT_EQ(table.InsertOrReplace(&key), InsertResult::Inserted);
    // Two addresses that agree in their low 32 bits stay two entries.
    EXPECT_EQ(Keys<uintptr_t>(table),
        (std::vector<uintptr_t>{1, 0x00007F0000001000, 0x00007F0100001000, 0xFFFF800000001000}));
    // Removing 0x00007F0100001000 must leave 0x00007F0000001000 in place, although both share
    // 0x00001000 as their low 32 bits. 0x1000 itself was never inserted and is not found.
    uintptr_t key = 0x00007F0100001000;
    EXPECT_TRUE(table.Remove(&key));
    key = 0x0000000000001000;
    EXPECT_FALSE(table.Remove(&key));
    EXPECT_EQ(table.Count(), 3u);
}

TEST(ProcessSharedTable, CapacityGrowth)
{
    struct Step {
        uint32_t from;
        uint32_t to;
    };
    // Capacity starts at 32, and anything below 32 rounds up to it. It then doubles up to 65536
    // and afterwards grows by 65536 at a time, so 131072 becomes 196608. When the next step would
    // pass the 32-bit range, as from 0xFFFF0000, the result is 0.
    const Step steps[] = {{0, 32}, {31, 32}, {32, 64}, {64, 128}, {32768, 65536}, {65536, 131072},
        {131072, 196608}, {196608, 262144}, {0xFFFF0000, 0}};
    for (const Step& s : steps)
        EXPECT_EQ(ProcessSharedTable::GrowCapacity(s.from), s.to) << s.from;

    // The 33rd record grows a table of full-width records from 32 to 64.
    ProcessSharedTable records("SharedTableGrowth", sizeof(KeyedRecord), KeyKind::Signed32);
    // A new table allocates nothing until its first insert.
    EXPECT_EQ(records.Capacity(), 0u);
    // Inserting 64, 62, …, 2 in descending order puts each key at the front, and these 32 records
    // fill the first allocation exactly.
    for (int32_t i = 32; i >= 1; --i)
        Put(records, i * 2);
    EXPECT_EQ(records.Capacity(), 32u);
    // Key 33 lands between 32 and 34, at index 16, so the growth must move both halves of the
    // array intact.
    EXPECT_EQ(Put(records, 33), InsertResult::Inserted); // into the middle
    EXPECT_EQ(records.Capacity(), 64u);
    std::vector<int32_t> expected;
    for (int32_t i = 1; i <= 32; ++i) {
        expected.push_back(i * 2);
        if (i == 16)
            expected.push_back(33);
    }
    EXPECT_EQ(Keys(records), expected);

    // Past 65536 the growth is linear.
    ProcessSharedTable keys("SharedTableLargeGrowth", sizeof(uintptr_t), KeyKind::UnsignedPointer);
    // 65536 keys exactly fill a capacity of 65536. The 65537th key raises the capacity to 131072,
    // and filling on to 131073 keys raises it to 196608.
    for (uintptr_t key = 1; key <= 65536; ++key)
        keys.InsertOrReplace(&key);
    EXPECT_EQ(keys.Capacity(), 65536u);
    uintptr_t key = 65537;
    keys.InsertOrReplace(&key);
    EXPECT_EQ(keys.Capacity(), 131072u);
    for (key = 65538; key <= 131073; ++key)
        keys.InsertOrReplace(&key);
    EXPECT_EQ(keys.Capacity(), 196608u);
    EXPECT_EQ(keys.Count(), 131073u);
}

TEST(ProcessSharedTable, ObjectsOfOneNameShareUntilTheLastGoes)
{
    const char* name = "SharedTableLifetime";
    const std::string variable = ProcessVariable(name);
    {
        ProcessSharedTable first(name, sizeof(KeyedRecord), KeyKind::Signed32);
        // While an object of the name exists, its process variable is non-zero. It reads 0 again
        // once the last object has gone.
        ASSERT_NE(GetProcessEnvValue(name), 0);
        ProcessSharedTable second(name, sizeof(KeyedRecord), KeyKind::Signed32);
        ASSERT_TRUE(second.IsShared());
        Put(first, 7, "seven");
        KeyedRecord found{};
        int32_t key = 7;
        EXPECT_TRUE(second.Find(&key, &found));
        EXPECT_STREQ(found.payload, "seven");

        // Another record width under the same name is never attached.
        ProcessSharedTable other(name, 8, KeyKind::Signed32);
        // The width-8 object gets a private table: its insert succeeds, yet the shared table still
        // counts one record.
        EXPECT_FALSE(other.IsShared());
        EXPECT_EQ(other.Count(), 0u);
        EXPECT_EQ(Put(other, 8), InsertResult::Inserted);
        EXPECT_EQ(first.Count(), 1u);
    }
    // After the last object is destroyed the variable reads 0, and the next object of the name
    // starts a new, empty table.
    EXPECT_EQ(GetProcessEnvValue(name), 0);
    ProcessSharedTable again(name, sizeof(KeyedRecord), KeyKind::Signed32);
    EXPECT_TRUE(again.IsShared());
    EXPECT_EQ(again.Count(), 0u);
}

TEST(ProcessSharedTable, FallsBackToAPrivateTable)
{
    // A name that cannot be a lock file: no named lock, so a private table.
    ProcessSharedTable a("Shared/Table", sizeof(KeyedRecord), KeyKind::Signed32);
    // Each object falls back to its own private table, so a record put in a never shows up in b.
    ProcessSharedTable b("Shared/Table", sizeof(KeyedRecord), KeyKind::Signed32);
    EXPECT_FALSE(a.IsShared());
    EXPECT_EQ(Put(a, 1), InsertResult::Inserted);
    EXPECT_EQ(Put(a, 1), InsertResult::Replaced);
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(b.Count(), 0u);

    // A name the environment cannot hold: the block is never published.
    ProcessSharedTable c("Shared=Table", sizeof(KeyedRecord), KeyKind::Signed32);
    // Unshared, yet still usable: inserts and counts work on the private table.
    EXPECT_FALSE(c.IsShared());
    EXPECT_EQ(Put(c, 2), InsertResult::Inserted);
    EXPECT_EQ(c.Count(), 1u);
}

TEST(ProcessSharedTable, VisitorMayChangeTheTableItWalks)
{
    ProcessSharedTable table("SharedTableVisitor", sizeof(KeyedRecord), KeyKind::Signed32);
    // A second object of the same name changes the table from outside the object doing the walk.
    ProcessSharedTable sameName("SharedTableVisitor", sizeof(KeyedRecord), KeyKind::Signed32);
    for (int32_t key = 1; key <= 40; ++key)
        Put(table, key);
    std::vector<int32_t> seen;
    // Each visit removes the record below it and adds one far above: the
    // array is reallocated under the walk, which must carry on safely.
    const bool answered = table.VisitBackwards([&](const void* record) {
        int32_t key;
        std::memcpy(&key, record, sizeof key);
        seen.push_back(key);
        // Visiting key k removes k-1, so the next visit, which takes the largest key below k,
        // finds k-2: 40, 38, …, 4. The keys 1000+k added above the walk are never visited.
        // Returning true at key 4 stops the walk and becomes VisitBackwards's result.
        const int32_t below = key - 1;
        sameName.Remove(&below);
        Put(sameName, 1000 + key);
        return key == 4;
    });
    // Each step takes the largest key below the one visited last, whatever
    // the visit changed.
    EXPECT_TRUE(answered);
    std::vector<int32_t> expected;
    for (int32_t key = 40; key >= 4; key -= 2)
        expected.push_back(key);
    EXPECT_EQ(seen, expected);
}

TEST_F(ProbePair, EachProbeCarriesItsOwnCoreCopy)
{
    EXPECT_NE(a.CopyId(), b.CopyId());
    // Neither library's copy is this program's copy, checked here through SetProcessEnvValue's
    // address.
    EXPECT_NE(a.CopyId(), reinterpret_cast<const void*>(&SetProcessEnvValue));
    EXPECT_NE(b.CopyId(), reinterpret_cast<const void*>(&SetProcessEnvValue));
}

TEST_F(ProbePair, CopiesShareATableAndAFreshOneAfterTheLastStartsEmpty)
{
    const char* name = "SharedTableAcrossCopies";
    // The two libraries open the same name through different core copies, and both attach to one
    // table.
    void* ta = a.TableOpen(name);
    void* tb = b.TableOpen(name);
    EXPECT_TRUE(a.TableIsShared(ta));
    EXPECT_TRUE(b.TableIsShared(tb));

    EXPECT_EQ(a.TableInsert(ta, -3, 30), int(InsertResult::Inserted));
    EXPECT_EQ(b.TableInsert(tb, 4, 40), int(InsertResult::Inserted));
    // b replaces the record that a inserted under -3, so a reads 31 afterwards.
    EXPECT_EQ(b.TableInsert(tb, -3, 31), int(InsertResult::Replaced));
    uint32_t value = 0;
    EXPECT_TRUE(a.TableFind(ta, 4, &value));
    EXPECT_EQ(value, 40u);
    EXPECT_TRUE(a.TableFind(ta, -3, &value));
    EXPECT_EQ(value, 31u);
    EXPECT_EQ(a.TableCount(ta), 2u);

    // This program's own copy sees the same records.
    struct {
        int32_t key;
        uint32_t value;
    } record{};
    {
        // The anonymous struct has ProbeRecord's 8-byte width. An object with a different width
        // would not be attached, as the lifetime test shows.
        ProcessSharedTable own(name, sizeof record, KeyKind::Signed32);
        int32_t key = 4;
        EXPECT_TRUE(own.Find(&key, &record));
        EXPECT_EQ(record.value, 40u);
    }

    // The table outlives the first copy's object, but not the last one.
    a.TableClose(ta);
    // After a has closed its object, b's object keeps the table and its records alive.
    EXPECT_TRUE(b.TableFind(tb, -3, &value));
    b.TableClose(tb);
    // With both objects closed the variable reads 0. b's new object starts empty, and a's later
    // object joins it, so b counts a's insert.
    EXPECT_EQ(GetProcessEnvValue(name), 0);
    void* fresh = b.TableOpen(name);
    EXPECT_EQ(b.TableCount(fresh), 0u);
    void* joined = a.TableOpen(name);
    EXPECT_EQ(a.TableInsert(joined, 1, 1), int(InsertResult::Inserted));
    EXPECT_EQ(b.TableCount(fresh), 1u);
    a.TableClose(joined);
    b.TableClose(fresh);
}

TEST(SharedTableConcurrency, ThreadsThroughSeveralObjectsLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Creates four objects of one name in one process, one per thread. Each thread uses only its
    // own object, so all sharing goes through the common table.
    std::vector<std::unique_ptr<ProcessSharedTable>> tables;
    for (int i = 0; i < kThreads; ++i)
        tables.push_back(std::make_unique<ProcessSharedTable>(
            "SharedTableThreads", sizeof(KeyedRecord), KeyKind::Signed32));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ProcessSharedTable& table = *tables[t];
            for (int i = 0; i < kPerThread; ++i) {
                // The key i * 4 + t gives each thread its own keys, so no two threads touch the
                // same record.
                const int32_t key = i * kThreads + t;
                Put(table, key);
                KeyedRecord found{};
                EXPECT_TRUE(table.Find(&key, &found));
                // Removes the keys for i = 0, 3, …, 498, which is (500 + 2) / 3 = 167 per thread.
                // That leaves 333 per thread and 1332 in total, counted through another object.
                if (i % 3 == 0)
                    table.Remove(&key);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(tables[0]->Count(), uint32_t(kThreads * (kPerThread - (kPerThread + 2) / 3)));
    std::vector<int32_t> keys = Keys(*tables[1]);
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_LT(keys[i - 1], keys[i]);
}

} // namespace
