/*
 * Tests the core containers and string helpers. They cover the prime table that sizes hash buckets
 * and the intrusive hash table with the maps built on it. They also cover the dynamic array's
 * growth and storage rules, the lists, the queue, the intrusive list, character search and the
 * string cursor. Many checks read CoreString reference counts to show that a container holds a
 * reference while it keeps an element and drops it on erase, clear, resize or assignment.
 * Iteration-order tests assume a node lands in bucket key % bucket count and that each bucket
 * lists its newest node first.
 */
#include "corelib/CDynArray.h"
#include "corelib/CHashMap.h"
#include "corelib/CHashTable.h"
#include "corelib/CStringCursor.h"
#include "corelib/CStringHashMap.h"
#include "corelib/CoreIntrusiveList.h"
#include "corelib/CoreList.h"
#include "corelib/CoreQueue.h"
#include "corelib/CoreStringList.h"
#include "corelib/StringSearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Test element for the intrusive hash table. hashNext is the chain link the table threads through
// the node, and key is the value the table looks it up by.
struct Node {
    uint32_t key;
    Node* hashNext = nullptr;
};

using KeptTable = CHashTable<Node, CHashNodeKeep>;

// Collects keys in the table's iteration order so tests can compare exact sequences.
std::vector<uint32_t> KeysInOrder(KeptTable& table)
{
    std::vector<uint32_t> keys;
    for (Node* node : table)
        keys.push_back(node->key);
    return keys;
}

// ---- prime table ----------------------------------------------------------

TEST(CorePrimes, EachIsTheLargestPrimeBelowThreeTimesAPowerOfTwo)
{
    // Trial division up to the square root. The 64-bit product keeps d * d from wrapping, and n >=
    // 2 rejects 0 and 1.
    auto isPrime = [](uint32_t n) {
        for (uint32_t d = 2; uint64_t(d) * d <= n; ++d) {
            if (n % d == 0)
                return false;
        }
        return n >= 2;
    };
    // Entry k - 2 must be the largest prime below 3 * 2^k. For k = 2 the limit is 12, giving 11;
    // for k = 3 it is 24, giving 23; for k = 24 it is 50331648, giving 50331599.
    for (uint32_t k = 2; k <= 24; ++k) {
        const uint32_t limit = 3u << k;
        uint32_t expected = limit - 1;
        while (!isPrime(expected))
            --expected;
        EXPECT_EQ(g_corePrimes[k - 2], expected) << "k=" << k;
    }
}

TEST(CorePrimes, LookUps)
{
    struct Case {
        uint32_t hint;
        uint32_t atLeast;
        uint32_t above;
    };
    // CorePrimeAtLeast gives the smallest entry not below the hint, capped at the last entry
    // 50331599. CorePrimeAbove gives the smallest entry strictly greater, or 0 when none is. For a
    // hint of 11 they give 11 and 23.
    const Case cases[] = {
        {0, 11, 11},
        {10, 11, 11},
        {11, 11, 23},
        {12, 23, 23},
        {23, 23, 47},
        {50331599, 50331599, 0},
        {60000000, 50331599, 0},
        {0xFFFFFFFF, 50331599, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CorePrimeAtLeast(c.hint), c.atLeast) << c.hint;
        EXPECT_EQ(CorePrimeAbove(c.hint), c.above) << c.hint;
    }
    // LowerBoundU32(values, count, key) returns the index of the first element not less than key.
    // For 4 that is 1, the first of the duplicates; for 9 it is the count 4; on an empty range it
    // is 0.
    const uint32_t values[] = {2, 4, 4, 8};
    EXPECT_EQ(LowerBoundU32(values, 4, 4), 1u);
    EXPECT_EQ(LowerBoundU32(values, 4, 9), 4u);
    EXPECT_EQ(LowerBoundU32(values, 0, 1), 0u);
}

// ---- CHashTable -----------------------------------------------------------

TEST(CHashTable, HintTenGivesElevenBucketsAndThe23rdGrowingInsertRebuildsTo23)
{
    std::vector<Node> nodes(30);
    // The hint 10 rounds up to the prime 11. InsertGrow keeps 11 buckets up to 22 entries, twice
    // the bucket count, and the 23rd entry rebuilds the table with the next prime, 23.
    CPrimeHashTable<Node, CHashNodeKeep> table(10);
    EXPECT_EQ(table.BucketCount(), 11u);
    for (uint32_t i = 0; i < 22; ++i) {
        nodes[i].key = i;
        ASSERT_TRUE(table.InsertGrow(&nodes[i]));
        EXPECT_EQ(table.BucketCount(), 11u) << "after insert " << i + 1;
    }
    nodes[22].key = 22;
    ASSERT_TRUE(table.InsertGrow(&nodes[22]));
    EXPECT_EQ(table.BucketCount(), 23u);
    EXPECT_EQ(table.Count(), 23u);
    // Every node must still be found after the rebuild, so all chains were relinked.
    for (uint32_t i = 0; i < 23; ++i)
        EXPECT_EQ(table.Find(i), &nodes[i]);
    // Plain Insert never grows.
    for (uint32_t i = 23; i < 30; ++i) {
        nodes[i].key = i;
        EXPECT_TRUE(table.Insert(&nodes[i]));
    }
    // 30 entries in 23 buckets exceed the growth threshold, yet the count of buckets is unchanged.
    EXPECT_EQ(table.BucketCount(), 23u);
}

TEST(CHashTable, IteratesInBucketOrderNewestFirstWithinABucket)
{
    // The expected order is bucket 0 (11), then bucket 3, newest first (25, 14, 3), then bucket 7
    // (7), then bucket 10 (21).
    KeptTable table(11);
    // Buckets: 25 -> 3, 14 -> 3, 3 -> 3, 7 -> 7, 11 -> 0, 21 -> 10.
    std::vector<Node> nodes = {{21}, {3}, {14}, {7}, {25}, {11}};
    for (Node& node : nodes)
        EXPECT_TRUE(table.Insert(&node));
    EXPECT_EQ(KeysInOrder(table), (std::vector<uint32_t>{11, 25, 14, 3, 7, 21}));

    // Removing the lowest buckets' nodes moves the start on.
    EXPECT_EQ(table.Remove(11), &nodes[5]);
    EXPECT_EQ(table.Remove(14), &nodes[2]);
    EXPECT_EQ(table.Remove(99), nullptr);
    EXPECT_EQ(KeysInOrder(table), (std::vector<uint32_t>{25, 3, 7, 21}));

    // A node inserted below the hint is found again.
    Node low{0};
    // Key 0 goes into bucket 0, which is below where iteration last started, so Begin must move
    // back to it.
    EXPECT_TRUE(table.Insert(&low));
    EXPECT_EQ(KeysInOrder(table), (std::vector<uint32_t>{0, 25, 3, 7, 21}));
    EXPECT_EQ(table.Count(), 5u);

    table.Clear();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_TRUE(table.Begin() == table.End());
}

TEST(CHashTable, EmptyTableAndUniqueInsertAndRehash)
{
    // A default table has 11 buckets, and Find and Remove on it return null.
    KeptTable table;
    EXPECT_EQ(table.BucketCount(), 11u);
    EXPECT_TRUE(table.Begin() == table.End());
    EXPECT_EQ(table.Find(5), nullptr);
    EXPECT_EQ(table.Remove(5), nullptr);

    Node a{5}, b{5}, c{16};
    // InsertUnique refuses a key that is already present. Insert puts the new node at the head of
    // its chain, so Find returns the newest.
    EXPECT_TRUE(table.InsertUnique(&a));
    EXPECT_FALSE(table.InsertUnique(&b));
    EXPECT_TRUE(table.Insert(&b)); // duplicates are allowed through Insert
    EXPECT_EQ(table.Find(5), &b); // newest first
    EXPECT_TRUE(table.Insert(&c));

    // Rehash to the current count of 11 returns false; to 47 it relinks all three nodes.
    EXPECT_FALSE(table.Rehash(11));
    EXPECT_TRUE(table.Rehash(47));
    EXPECT_EQ(table.BucketCount(), 47u);
    EXPECT_EQ(table.Count(), 3u);
    EXPECT_EQ(KeysInOrder(table).size(), 3u);
    // Unlink takes the bucket index, which the caller computes from the new bucket count: 5 % 47 =
    // 5.
    table.Unlink(5 % 47, &a);
    table.Unlink(5 % 47, &b);
    EXPECT_EQ(KeysInOrder(table), (std::vector<uint32_t>{16}));
}

TEST(CHashMap, SetFindEraseAndGrowth)
{
    CHashMap<uint32_t> map;
    EXPECT_EQ(map.BucketCount(), 11u);
    EXPECT_EQ(map.Find(1), nullptr);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(map.Set(i * 7, i));
    EXPECT_EQ(map.Count(), 100u);
    EXPECT_EQ(map.BucketCount(), 89u); // 11 -> 23 -> 47 -> 89 as entries pass 2 x buckets
    ASSERT_NE(map.Find(70), nullptr);
    // Key 70 was set when i was 10, as 10 * 7.
    EXPECT_EQ(*map.Find(70), 10u);
    // Set returns true both for a new key and for an overwrite, and an overwrite leaves the count
    // unchanged.
    EXPECT_TRUE(map.Set(70, 1234)); // overwrites
    EXPECT_EQ(*map.Find(70), 1234u);
    EXPECT_EQ(map.Count(), 100u);
    // Erase succeeds once; the second call finds nothing and returns false.
    EXPECT_TRUE(map.Erase(70));
    EXPECT_FALSE(map.Erase(70));
    EXPECT_EQ(map.Find(70), nullptr);
    EXPECT_EQ(map.Count(), 99u);
}

TEST(CStringHashMap, FindsByTextUsesTheCachedHashAndReleasesKeys)
{
    CStringHashMap<char16_t, int> map;
    CoreWString key(u"patchcache.bin");
    // 0xFFFFFFFF marks a hash that has not been computed yet. Set computes it and stores it in the
    // key string itself.
    EXPECT_EQ(key.CachedHash(), 0xFFFFFFFFu);
    ASSERT_TRUE(map.Set(key, 1));
    EXPECT_EQ(key.CachedHash(), hashWideString(u"patchcache.bin")); // computed and cached
    EXPECT_EQ(key.RefCount(), 2u); // the node holds a reference
    ASSERT_TRUE(map.Set(CoreWString(u"other"), 2));

    ASSERT_NE(map.Find(CoreWString(u"patchcache.bin")), nullptr);
    EXPECT_EQ(*map.Find(CoreWString(u"patchcache.bin")), 1);
    // A prefix of a stored key and the empty string both miss.
    EXPECT_EQ(map.Find(CoreWString(u"patchcache.bi")), nullptr);
    EXPECT_EQ(map.Find(CoreWString(u"")), nullptr);

    // Equal hashes, different texts: the string comparison decides. "Ab" and
    // "BR" share the hash ('A' * 16 + 'b' == 'B' * 16 + 'R').
    CStringHashMap<char, int> narrow;
    ASSERT_EQ(hashString("Ab"), hashString("BR"));
    EXPECT_TRUE(narrow.Set(CoreString("Ab"), 1));
    EXPECT_TRUE(narrow.Set(CoreString("BR"), 2));
    EXPECT_EQ(*narrow.Find(CoreString("Ab")), 1);
    EXPECT_EQ(*narrow.Find(CoreString("BR")), 2);
    // The two keys share a chain, so Erase must compare text and remove only the matching entry.
    EXPECT_TRUE(narrow.Erase(CoreString("Ab")));
    EXPECT_EQ(narrow.Find(CoreString("Ab")), nullptr);
    EXPECT_EQ(*narrow.Find(CoreString("BR")), 2);

    map.Clear();
    // Clear releases the reference each node held on its key.
    EXPECT_EQ(key.RefCount(), 1u);
}

// ---- CDynArray ------------------------------------------------------------

TEST(CDynArray, GrowCapacityRule)
{
    struct Case {
        uint32_t n;
        uint32_t capacity;
    };
    // The minimum is 4, and capacity doubles up to 16384. Above that it rounds up to a multiple of
    // 16384: 16385 gives 32768 and 32769 gives 49152. 0xFFFFFFFF stays as it is.
    const Case cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {9, 16}, {16384, 16384}, {16385, 32768},
        {32769, 49152}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const Case& c : cases)
        EXPECT_EQ(growCapacity(c.n), c.capacity) << c.n;
}

TEST(CDynArray, AppendingFollowsTheGrowthRuleAndReserveIsExact)
{
    // A new array has no storage. Twenty Adds pass through capacities 4, 8, 16 and 32.
    CDynArray<uint32_t> array;
    EXPECT_EQ(array.Capacity(), 0u);
    std::vector<uint32_t> capacities;
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(array.Add(i));
        if (capacities.empty() || capacities.back() != array.Capacity())
            capacities.push_back(array.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t>{4, 8, 16, 32}));
    EXPECT_TRUE(array.OwnsStorage());

    // Reserve fails below the count, leaves the capacity alone when it already fits and otherwise
    // sets it exactly. Reserve(0) drops both the elements and the storage.
    EXPECT_FALSE(array.Reserve(19)); // below the count
    EXPECT_TRUE(array.Reserve(25)); // fits
    EXPECT_EQ(array.Capacity(), 32u);
    EXPECT_TRUE(array.Reserve(33));
    EXPECT_EQ(array.Capacity(), 33u);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(array[i], i);
    EXPECT_TRUE(array.Reserve(0));
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(array.Capacity(), 0u);
}

TEST(CDynArray, ClearingInObjectStorageKeepsAndZeroesItWhileHeapStorageIsFreed)
{
    // The second template argument gives four in-object slots, which the array does not own as
    // heap storage. Clear keeps these slots and zeroes them.
    CDynArray<uint32_t, 4> inlineArray;
    uint32_t* storage = inlineArray.Data();
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(inlineArray.Add(i * 11));
    EXPECT_FALSE(inlineArray.OwnsStorage());
    inlineArray.Clear();
    EXPECT_EQ(inlineArray.Count(), 0u);
    EXPECT_EQ(inlineArray.Data(), storage);
    EXPECT_EQ(inlineArray.Capacity(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(storage[i], 0u);

    // A fifth element moves the array to heap storage of 8, by the growth rule for 5. Clearing it
    // frees that storage and goes back to the in-object slots.
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(inlineArray.Add(i));
    EXPECT_TRUE(inlineArray.OwnsStorage());
    EXPECT_NE(inlineArray.Data(), storage);
    EXPECT_EQ(inlineArray.Capacity(), 8u);
    inlineArray.Clear();
    EXPECT_FALSE(inlineArray.OwnsStorage());
    EXPECT_EQ(inlineArray.Data(), storage); // back to the in-object slots

    CDynArray<CoreString, 2> strings;
    EXPECT_TRUE(strings.Add(CoreString("one")));
    EXPECT_TRUE(strings.Add(CoreString("two")));
    // Clear must release the element references, lowering kept's count from 2 to 1, and leave each
    // slot an empty string.
    CoreString kept = strings[0];
    EXPECT_EQ(kept.RefCount(), 2u);
    strings.Clear();
    EXPECT_EQ(kept.RefCount(), 1u);
    EXPECT_TRUE(strings.Data()[0].IsEmpty());
    EXPECT_TRUE(strings.Data()[1].IsEmpty());
}

// Element type whose GetOwner and SetOwner let AddAttach record which array holds it; a non-null
// owner makes AddAttach refuse the item.
struct Owned {
    const void* owner = nullptr;
    const void* GetOwner() const { return owner; }
    void SetOwner(const void* o) { owner = o; }
};

TEST(CDynArray, AddUniqueAddAttachAndRemoveValue)
{
    CDynArray<uint32_t> values;
    EXPECT_TRUE(values.AddUnique(5));
    EXPECT_FALSE(values.AddUnique(5));
    EXPECT_TRUE(values.Add(6));
    EXPECT_TRUE(values.Add(7));
    EXPECT_TRUE(values.Add(8));
    EXPECT_TRUE(values.RemoveValue(6)); // the last element takes its place
    EXPECT_FALSE(values.RemoveValue(6));
    ASSERT_EQ(values.Count(), 3u);
    // Removing 6 from [5, 6, 7, 8] moves the last element, 8, into index 1, giving [5, 8, 7].
    EXPECT_EQ(values[0], 5u);
    EXPECT_EQ(values[1], 8u);
    EXPECT_EQ(values[2], 7u);

    Owned a, b;
    CDynArray<Owned*> owners;
    CDynArray<Owned*> other;
    EXPECT_TRUE(owners.AddAttach(&a));
    EXPECT_EQ(a.owner, &owners);
    EXPECT_FALSE(other.AddAttach(&a)); // already owned
    EXPECT_EQ(other.Count(), 0u);
    EXPECT_TRUE(owners.AddAttach(&b));
    // RemoveValue on an attached item resets its owner to null, so another array can then attach
    // it.
    EXPECT_TRUE(owners.RemoveValue(&a));
    EXPECT_EQ(a.owner, nullptr);
    EXPECT_EQ(owners.Count(), 1u);
    EXPECT_EQ(owners[0], &b);
    EXPECT_TRUE(other.AddAttach(&a));
}

TEST(CDynArray, CopiesAndResize)
{
    CDynArray<CoreString, 2> a;
    for (const char* text : {"a", "b", "c"})
        EXPECT_TRUE(a.Add(CoreString(text)));
    // Copying shares each element, so "c" is held by both arrays.
    CDynArray<CoreString, 2> b = a;
    ASSERT_EQ(b.Count(), 3u);
    EXPECT_EQ(b[2], CoreString("c"));
    EXPECT_EQ(b[2].RefCount(), 2u); // shared with a's element
    // Growing fills the new slots with empty strings, and shrinking releases the dropped ones.
    // a[1] is back to a count of 1 because b let go of its copy of "b".
    ASSERT_TRUE(b.Resize(5));
    EXPECT_TRUE(b[4].IsEmpty());
    ASSERT_TRUE(b.Resize(1));
    EXPECT_EQ(a[1].RefCount(), 1u);
    // Assignment replaces a's three elements with b's single one.
    a = b;
    EXPECT_EQ(a.Count(), 1u);
}

// ---- lists and queues -----------------------------------------------------

TEST(CoreList, PopFrontOfAnEmptyListLeavesTheOutputUntouched)
{
    CoreList<uint32_t> list;
    uint32_t out = 77;
    // PopFront on an empty list returns false and never writes the output.
    EXPECT_FALSE(list.PopFront(out));
    EXPECT_EQ(out, 77u);
    EXPECT_TRUE(list.PushBack(1));
    EXPECT_TRUE(list.PushBack(2));
    EXPECT_TRUE(list.PopFront(out));
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(list.Count(), 1u);
}

TEST(CoreList, EraseAssignmentAndClearReleaseStrings)
{
    CoreString shared("shared");
    CoreList<CoreString> list;
    EXPECT_TRUE(list.PushBack(shared));
    EXPECT_TRUE(list.PushBack(CoreString("b")));
    EXPECT_TRUE(list.PushBack(CoreString("c")));
    EXPECT_EQ(shared.RefCount(), 2u);

    CoreList<CoreString> copy;
    EXPECT_TRUE(copy.PushBack(CoreString("old")));
    // Assignment drops copy's own "old" element and shares all three of list's, raising shared to
    // 3.
    copy = list;
    std::vector<std::string> texts;
    for (const CoreString& s : copy)
        texts.emplace_back(s.View());
    EXPECT_EQ(texts, (std::vector<std::string>{"shared", "b", "c"}));
    EXPECT_EQ(shared.RefCount(), 3u);

    // Erasing the first node and clearing the copy each release one reference.
    list.Erase(list.BeginIterator());
    EXPECT_EQ(shared.RefCount(), 2u);
    EXPECT_EQ(list.Count(), 2u);
    copy.Clear();
    EXPECT_EQ(shared.RefCount(), 1u);
}

TEST(CoreStringList, AppendHoldsAReferenceAtTheEnd)
{
    CoreString shared("one");
    CoreStringList list;
    // Append stores a reference to the given string at the end of the list.
    EXPECT_TRUE(list.Append(shared));
    EXPECT_TRUE(list.Append(CoreStringFromChar('/')));
    EXPECT_TRUE(list.Append(CoreStringFromChar('\0')));
    EXPECT_EQ(shared.RefCount(), 2u);
    std::vector<std::string> texts;
    for (const CoreString& s : list)
        texts.emplace_back(s.View());
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "/", ""}));
    EXPECT_EQ(list.Count(), 3u);
    // The zero character gives the shared empty string.
    EXPECT_EQ(CoreStringFromChar('\0').Data(), CoreString().Data());
    EXPECT_EQ(CoreStringFromChar('\xE9').View(), "\xE9");
    list.Clear();
    EXPECT_EQ(shared.RefCount(), 1u);
}

TEST(CoreQueue, FirstInFirstOutAndTheDestructorEmptiesFromTheBack)
{
    std::vector<int> destroyed;
    // Each Tracked records its id when destroyed, giving the order of destruction.
    struct Tracked {
        std::vector<int>* log;
        int id;
        ~Tracked() { log->push_back(id); }
    };
    {
        CoreQueue<std::unique_ptr<Tracked>> queue;
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(queue.Push(std::unique_ptr<Tracked>(new Tracked{&destroyed, i})));
        std::unique_ptr<Tracked> first;
        // Pop moves the front element out; resetting it destroys item 1 first.
        ASSERT_TRUE(queue.Pop(first));
        EXPECT_EQ(first->id, 1);
        first.reset();
        EXPECT_TRUE(queue.Push(std::unique_ptr<Tracked>(new Tracked{&destroyed, 4})));
        EXPECT_EQ(queue.Count(), 3u);
        EXPECT_EQ(queue.Front()->id, 2);
    }
    // After 1, the queue's destructor destroys the remaining items from the back: 4, then 3, then
    // 2.
    EXPECT_EQ(destroyed, (std::vector<int>{1, 4, 3, 2}));

    CoreQueue<int> empty;
    int out = 9;
    // Pop on an empty queue returns false and leaves the output unchanged.
    EXPECT_FALSE(empty.Pop(out));
    EXPECT_EQ(out, 9);
}

TEST(CoreIntrusiveList, InsertBeforeAndRemove)
{
    // The links the list uses come from the CoreIntrusiveListNode base, so the list only points at
    // items it does not own.
    struct Item : CoreIntrusiveListNode {
        int id;
        explicit Item(int i) : id(i) { }
    };
    Item a(1), b(2), c(3), d(4);
    CoreIntrusiveList<Item> list;
    // Walks forward and then backward and requires both orders to agree, which catches a broken
    // prev or next link.
    auto ids = [&] {
        std::vector<int> out;
        for (Item* it = list.First(); it; it = list.Next(it))
            out.push_back(it->id);
        std::vector<int> back;
        for (Item* it = list.Last(); it; it = list.Prev(it))
            back.insert(back.begin(), it->id);
        EXPECT_EQ(out, back);
        return out;
    };
    EXPECT_TRUE(list.IsEmpty());
    // With one argument InsertBefore appends at the end; with a second it inserts before that
    // item.
    list.InsertBefore(&b);
    list.InsertBefore(&d);
    list.InsertBefore(&a, &b); // new first
    list.InsertBefore(&c, &d); // middle
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3, 4}));
    list.Remove(&a);
    list.Remove(&d);
    EXPECT_EQ(ids(), (std::vector<int>{2, 3}));
    list.Remove(&c);
    list.Remove(&b);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Last(), nullptr);
}

// ---- strings ----------------------------------------------------------------

TEST(StringSearch, FindFirstOfAndFindChar)
{
    struct Case {
        const char* text;
        const char* set;
        bool fromEnd;
        int32_t index;
    };
    // FindFirstOfA returns the index of the first character in the set, or the last one when
    // fromEnd is true. It returns -1 for no match, for an empty text and for an empty set.
    const Case cases[] = {
        {"a/b\\c", "\\/:", true, 3},
        {"a/b\\c", "\\/:", false, 1},
        {"", "\\/:", false, -1},
        {"", "\\/:", true, -1},
        {"abc", "\\/:", true, -1},
        {"abc", "", false, -1},
        {"c:", "\\/:", true, 1},
        {"/", "\\/:", true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFirstOfA(c.text, c.set, c.fromEnd), c.index) << c.text << " " << c.fromEnd;
        std::u16string wide;
        // Every case text is ASCII, so widening each byte keeps its value.
        for (const char* p = c.text; *p; ++p)
            wide.push_back(static_cast<char16_t>(*p));
        EXPECT_EQ(FindFirstOfW(wide, c.set, c.fromEnd), c.index) << c.text << " " << c.fromEnd;
    }
    // A wide character above 0xFF never matches a narrow set byte.
    EXPECT_EQ(FindFirstOfW(u"\u012F", "/", false), -1);
    // U+00E9 matches the set byte \xE9, so a set byte is compared as an unsigned value.
    EXPECT_EQ(FindFirstOfW(u"x\u00E9", "\xE9", false), 1);

    // FindCharA returns the index of the first occurrence: 2 for the first 'l'.
    EXPECT_EQ(FindCharA("hello", 'l'), 2);
    EXPECT_EQ(FindCharA("hello", 'z'), -1);
    EXPECT_EQ(FindCharA("", 'a'), -1);
    EXPECT_EQ(FindCharW(u"h\u00E9llo", u'\u00E9'), 1);
}

TEST(CStringCursor, AdvanceAndSetPositionClampToTheLength)
{
    CoreString text("abcde");
    CStringCursor cursor(text);
    // The position may equal the length, and there Current reads '\0'.
    EXPECT_EQ(cursor.Length(), 5u);
    EXPECT_TRUE(cursor.Advance(2));
    EXPECT_EQ(cursor.Current(), 'c');
    EXPECT_TRUE(cursor.Advance(3));
    EXPECT_EQ(cursor.Position(), 5u);
    EXPECT_EQ(cursor.Current(), '\0');
    // Advancing past the end fails and leaves the position where it was.
    EXPECT_FALSE(cursor.Advance(1));
    EXPECT_EQ(cursor.Position(), 5u);
    EXPECT_FALSE(cursor.SetPosition(9));
    EXPECT_EQ(cursor.Position(), 5u);
    EXPECT_TRUE(cursor.SetPosition(1));
    // From position 1, the huge step fails and stops at the end instead of wrapping to a small
    // position.
    EXPECT_FALSE(cursor.Advance(0xFFFFFFFF)); // no wrap-around
    EXPECT_EQ(cursor.Position(), 5u);
    // At beyond the length reads '\0' instead of failing.
    EXPECT_EQ(cursor.At(7), '\0');
    EXPECT_EQ(cursor.At(0), 'a');

    CoreWString wide(u"\u00E9t\u00E9");
    CWStringCursor wideCursor(wide);
    EXPECT_EQ(wideCursor.Length(), 3u);
    EXPECT_EQ(wideCursor.At(2), u'\u00E9');
    EXPECT_EQ(wideCursor.At(3), u'\0');
}

TEST(CStringCursor, InsertMovesThePositionAndALaterMark)
{
    struct Case {
        const char* text;
        uint32_t position;
        uint32_t mark;
        const char* inserted;
        const char* result;
        uint32_t newPosition;
        uint32_t newMark;
    };
    // Insertion at the position moves the position forward by the inserted length, along with a
    // mark at or after it. For "abcdef" at 2 with mark 4, "XY" gives position 4 and mark 6.
    const Case cases[] = {
        {"abcdef", 2, 4, "XY", "abXYcdef", 4, 6}, // mark after the position moves
        {"abcdef", 2, 2, "XY", "abXYcdef", 4, 4}, // mark at the position moves
        {"abcdef", 3, 1, "XY", "abcXYdef", 5, 1}, // mark before stays
        {"abc", 3, 0, "!", "abc!", 4, 0}, // at the end
        {"", 0, 0, "new", "new", 3, 3}, {"abc", 1, 2, "", "abc", 1, 2}, // empty text changes nothing
    };
    for (const Case& c : cases) {
        CoreString text(c.text);
        CoreString other = text; // a second holder never sees the change
        CStringCursor cursor(text);
        // Clamped to the text; the case checks where the insertion lands.
        (void)cursor.SetPosition(c.position);
        cursor.SetMark(c.mark);
        // The cursor writes into the CoreString it was built on, as the check on text shows, while
        // other keeps the old contents.
        EXPECT_TRUE(cursor.Insert(CoreString(c.inserted)));
        EXPECT_EQ(std::string(text.View()), c.result) << c.text;
        EXPECT_EQ(cursor.Position(), c.newPosition) << c.text;
        EXPECT_EQ(cursor.Mark(), c.newMark) << c.text;
        EXPECT_EQ(std::string(other.View()), c.text);
    }
}

} // namespace
