#include "corelib/AllocatorEngine.h"
#include "corelib/CoreAlloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <pthread.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool Aligned16(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

uint32_t FirstWord(const void* p)
{
    uint32_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

template <typename F> void RunOnThread(F&& f)
{
    std::thread thread(std::forward<F>(f));
    thread.join();
}

// A fresh engine per test, so no test sees another's slots.
class Allocator : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = AllocatorEngine::Create();
        ASSERT_NE(engine, nullptr);
    }

    AllocatorSlotStats Stats(uint8_t slot) const { return engine->QuerySlot(slot); }
    AllocatorSlotStats OwnStats() const { return engine->QuerySlot(engine->ThreadSlot()); }

    // Allocates 16-byte blocks on the calling thread until its slot has counted
    // `operations` operations; returns them.
    std::vector<void*> AllocUntil(uint32_t operations)
    {
        std::vector<void*> blocks;
        while (OwnStats().operations < operations && blocks.size() < operations)
            blocks.push_back(engine->Alloc(16));
        return blocks;
    }

    void FreeAll(const std::vector<void*>& blocks)
    {
        for (void* p : blocks)
            engine->Free(p);
    }

    std::unique_ptr<AllocatorEngine> engine;
};

// --- size classes -------------------------------------------------------------

using AllocatorClasses = Allocator;

TEST_F(AllocatorClasses, RequestsLandInTheirClassesWithAlignedBlocks)
{
    const struct {
        uint32_t request;
        uint8_t sizeClass;
        uint32_t blockSize; // 0 for a big block
    } cases[] = {
        {0, 0, 32},
        {1, 1, 32},
        {4, 1, 32},
        {5, 2, 32},
        {16, 4, 32},
        {17, 5, 48},
        {127, 32, 144},
        {128, 32, 144},
        {129, 33, 160},
        {144, 33, 160},
        {145, 34, 176},
        {384, 48, 400},
        {385, 49, 464},
        {448, 49, 464},
        {449, 50, 528},
        {1408, 64, 1424},
        {1409, 255, 0},
        {100000, 255, 0},
    };
    std::vector<void*> blocks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(AllocatorEngine::SizeClass(c.request), c.sizeClass);
        void* p = engine->Alloc(c.request);
        void* q = engine->Alloc(c.request);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(q, nullptr);
        blocks.insert(blocks.end(), {p, q});
        EXPECT_TRUE(Aligned16(p));
        EXPECT_EQ(FirstWord(p), AllocatorEngine::kFillWord);
        std::memset(p, 0xA5, c.request); // the whole request is writable
        const AllocatorBlockInfo info = engine->QueryBlock(p);
        const AllocatorBlockInfo next = engine->QueryBlock(q);
        EXPECT_TRUE(info.valid);
        EXPECT_TRUE(info.inUse);
        EXPECT_EQ(info.slot, engine->ThreadSlot());
        EXPECT_EQ(info.sizeClass, c.sizeClass);
        if (c.blockSize != 0) {
            EXPECT_EQ(AllocatorEngine::BlockSize(c.sizeClass), c.blockSize);
            // Two blocks of one chunk lie a block size apart per index.
            EXPECT_EQ(static_cast<uint8_t*>(q) - static_cast<uint8_t*>(p),
                (next.index - info.index) * static_cast<ptrdiff_t>(c.blockSize));
        } else {
            EXPECT_EQ(info.index, 0);
        }
    }
    FreeAll(blocks);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

// --- chunks ---------------------------------------------------------------------

using AllocatorChunks = Allocator;

TEST_F(AllocatorChunks, The161stAllocationOpensASecondChunk)
{
    const uint8_t sizeClass = AllocatorEngine::SizeClass(64);
    void* keep = engine->Alloc(1000); // another class keeps the slot alive throughout
    std::vector<void*> first;
    std::set<int> indexes;
    for (uint32_t i = 0; i < AllocatorEngine::kBlocksPerChunk; ++i) {
        first.push_back(engine->Alloc(64));
        indexes.insert(engine->QueryBlock(first.back()).index);
    }
    EXPECT_EQ(indexes.size(), 160u);
    EXPECT_EQ(OwnStats().chunks[sizeClass], 1u);
    EXPECT_EQ(OwnStats().freeBlocks[sizeClass], 0u);

    void* extra = engine->Alloc(64);
    EXPECT_EQ(OwnStats().chunks[sizeClass], 2u);
    EXPECT_EQ(OwnStats().freeBlocks[sizeClass], 159u);
    EXPECT_EQ(engine->QueryBlock(extra).index, 0);
    EXPECT_EQ(OwnStats().heapAllocations, 3u);

    // An empty chunk that is the bin's only partial chunk stays...
    engine->Free(extra);
    EXPECT_EQ(OwnStats().chunks[sizeClass], 2u);
    EXPECT_EQ(OwnStats().freeBlocks[sizeClass], 160u);
    // ...while one that empties beside it goes back to the heap.
    FreeAll(first);
    EXPECT_EQ(OwnStats().chunks[sizeClass], 1u);
    EXPECT_EQ(OwnStats().freeBlocks[sizeClass], 160u);
    EXPECT_EQ(OwnStats().heapAllocations, 2u);
    EXPECT_EQ(OwnStats().binsInUse, 1u);

    engine->Free(keep);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

// --- slots ----------------------------------------------------------------------

using AllocatorSlots = Allocator;

TEST_F(AllocatorSlots, FreeingTheLastBlockGivesTheSlotUp)
{
    void* small = engine->Alloc(24);
    void* big = engine->Alloc(5000);
    const uint8_t slot = engine->ThreadSlot();
    ASSERT_GE(slot, 1);
    ASSERT_LE(slot, AllocatorEngine::kSlotCount);
    EXPECT_TRUE(Aligned16(big));
    EXPECT_EQ(FirstWord(big), AllocatorEngine::kFillWord);
    std::memset(big, 0x5A, 5000);
    AllocatorSlotStats stats = Stats(slot);
    EXPECT_TRUE(stats.taken);
    EXPECT_EQ(stats.ownerThread, gettid());
    EXPECT_EQ(stats.binsInUse, 1u);
    EXPECT_EQ(stats.bigBlocks, 1u);
    EXPECT_EQ(stats.heapAllocations, 2u);
    EXPECT_EQ(engine->SlotClaims(), 1u);

    engine->Free(small);
    EXPECT_EQ(engine->ThreadSlot(), slot); // the big block keeps it
    EXPECT_EQ(Stats(slot).binsInUse, 0u);
    engine->Free(big);
    EXPECT_EQ(engine->ThreadSlot(), 0);
    stats = Stats(slot);
    EXPECT_FALSE(stats.taken);
    EXPECT_FALSE(stats.initialised);

    // The next allocation claims a slot again, with empty bins.
    void* again = engine->Alloc(24);
    EXPECT_EQ(engine->SlotClaims(), 2u);
    EXPECT_EQ(engine->ThreadSlot(), slot);
    stats = Stats(slot);
    EXPECT_TRUE(stats.taken);
    EXPECT_EQ(stats.operations, 1u);
    EXPECT_EQ(stats.heapAllocations, 1u);
    engine->Free(again);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

TEST_F(AllocatorSlots, ProcessDetachReleasesEverythingOnlyWhenTheLibraryIsUnloaded)
{
    int processExit = 0;
    engine->ProcessHook(DLL_PROCESS_ATTACH, nullptr);
    engine->ProcessHook(DLL_PROCESS_ATTACH, nullptr);
    engine->Alloc(40);
    const uint8_t mine = engine->ThreadSlot();
    uint8_t left = 0;
    RunOnThread([&] {
        engine->Alloc(2000);
        left = engine->ThreadSlot();
    });
    ASSERT_NE(left, mine);
    engine->ProcessHook(DLL_THREAD_ATTACH, nullptr);

    engine->ProcessHook(DLL_PROCESS_DETACH, nullptr); // not the last attachment
    EXPECT_EQ(engine->ThreadSlot(), mine);
    EXPECT_EQ(Stats(mine).heapAllocations, 1u);
    EXPECT_TRUE(Stats(left).initialised);

    engine->ProcessHook(DLL_PROCESS_DETACH, &processExit); // last one, at process exit
    EXPECT_EQ(engine->ThreadSlot(), mine);
    EXPECT_EQ(Stats(mine).heapAllocations, 1u);
    EXPECT_TRUE(Stats(left).initialised);

    engine->ProcessHook(DLL_PROCESS_ATTACH, nullptr);
    engine->ProcessHook(DLL_PROCESS_DETACH, nullptr); // last one, library unloaded
    EXPECT_EQ(engine->ThreadSlot(), 0);
    for (uint8_t slot : {mine, left}) {
        EXPECT_FALSE(Stats(slot).taken);
        EXPECT_FALSE(Stats(slot).initialised);
    }

    // The engine starts over; a detach without an attachment releases nothing.
    void* p = engine->Alloc(40);
    EXPECT_EQ(engine->ThreadSlot(), 1);
    engine->ProcessHook(DLL_PROCESS_DETACH, nullptr);
    EXPECT_TRUE(Stats(1).initialised);
    EXPECT_TRUE(engine->QueryBlock(p).inUse);
    engine->Free(p);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

TEST_F(AllocatorSlots, ThreadDetachKeepsTheSlotsMemoryForTheNextOwner)
{
    void* p = engine->Alloc(200);
    const uint8_t slot = engine->ThreadSlot();
    engine->ProcessHook(DLL_THREAD_DETACH, nullptr);
    EXPECT_EQ(engine->ThreadSlot(), 0);
    AllocatorSlotStats stats = Stats(slot);
    EXPECT_FALSE(stats.taken);
    EXPECT_TRUE(stats.initialised);
    EXPECT_EQ(stats.liveBlocks, 1u);

    void* q = engine->Alloc(200); // claims the same record back, chunk included
    EXPECT_EQ(engine->ThreadSlot(), slot);
    EXPECT_EQ(Stats(slot).chunks[AllocatorEngine::SizeClass(200)], 1u);
    EXPECT_EQ(engine->QueryBlock(q).index, 1);
    engine->Free(p);
    engine->Free(q);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

TEST(AllocatorEngines, EnginesAreLimitedAndIndependent)
{
    std::vector<std::unique_ptr<AllocatorEngine>> engines;
    while (auto engine = AllocatorEngine::Create())
        engines.push_back(std::move(engine));
    EXPECT_EQ(engines.size(), static_cast<size_t>(AllocatorEngine::kMaxEngines - 1));

    // A slot in one engine is no slot in another, nor in a later engine that
    // reuses the first one's place.
    engines[0]->Alloc(8);
    EXPECT_EQ(engines[0]->ThreadSlot(), 1);
    EXPECT_EQ(engines[1]->ThreadSlot(), 0);
    engines[0].reset();
    auto next = AllocatorEngine::Create();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ThreadSlot(), 0);
}

// --- freeing ----------------------------------------------------------------------

using AllocatorFree = Allocator;

TEST_F(AllocatorFree, SecondFreeOfABlockIsIgnored)
{
    const uint8_t sizeClass = AllocatorEngine::SizeClass(24);
    void* p = engine->Alloc(24);
    void* keep = engine->Alloc(24);
    engine->Free(p);
    const AllocatorSlotStats once = OwnStats();
    EXPECT_FALSE(engine->QueryBlock(p).valid);
    engine->Free(p);
    const AllocatorSlotStats twice = OwnStats();
    EXPECT_EQ(twice.operations, once.operations);
    EXPECT_EQ(twice.freeBlocks[sizeClass], once.freeBlocks[sizeClass]);
    EXPECT_EQ(twice.liveBlocks, 1u);
    EXPECT_EQ(engine->Alloc(24), p); // the block is free exactly once
    engine->Free(p);
    engine->Free(keep);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

TEST_F(AllocatorFree, PointersWithoutAValidHeaderAreIgnored)
{
    engine->Free(nullptr);
    void* keep = engine->Alloc(16);
    const uint32_t operations = OwnStats().operations;
    const struct {
        uint8_t tag[4]; // slot, class, index, marker
    } cases[] = {
        {{0, 0, 0, 0}},
        {{2, 5, 1, 0xBA}},
        {{0, 5, 1, 0xBB}},
        {{61, 5, 1, 0xBB}},
        {{2, 65, 1, 0xBB}},
        {{2, 254, 1, 0xBB}},
        {{2, 5, 160, 0xBB}},
        {{60, 5, 0, 0xBB}},
        {{2, 255, 1, 0xBB}},
        {{60, 255, 3, 0xBB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
            << int(c.tag[0]) << "," << int(c.tag[1]) << "," << int(c.tag[2]) << "," << int(c.tag[3]));
        alignas(16) uint8_t buffer[64];
        std::memset(buffer, 0x5A, sizeof(buffer));
        std::memcpy(buffer + 12, c.tag, 4);
        uint8_t before[64];
        std::memcpy(before, buffer, sizeof(buffer));
        EXPECT_FALSE(engine->QueryBlock(buffer + 16).valid);
        engine->Free(buffer + 16);
        EXPECT_EQ(std::memcmp(before, buffer, sizeof(buffer)), 0); // not linked into any list
        EXPECT_EQ(OwnStats().operations, operations);
    }
    engine->Free(keep);
}

// --- out of memory ----------------------------------------------------------------

std::atomic<int> g_failuresLeft{0};
std::atomic<int> g_hookCalls{0};
std::atomic<size_t> g_hookRequest{0};

void* FlakyAllocate(size_t bytes)
{
    if (g_failuresLeft.load() > 0) {
        --g_failuresLeft;
        return nullptr;
    }
    return std::malloc(bytes);
}

void* FailingAllocate(size_t)
{
    return nullptr;
}

void RecordingHook(size_t requested)
{
    ++g_hookCalls;
    g_hookRequest = requested;
}

class ScopedOutOfMemoryHook {
public:
    explicit ScopedOutOfMemoryHook(OutOfMemoryHook hook) : m_previous(SetOutOfMemoryHook(hook)) { }
    ~ScopedOutOfMemoryHook() { SetOutOfMemoryHook(m_previous); }

private:
    OutOfMemoryHook m_previous;
};

TEST(AllocatorOutOfMemory, HeapIsTriedTwiceThenTheHookIsCalled)
{
    auto engine = AllocatorEngine::Create({&FlakyAllocate, &std::free});
    ASSERT_NE(engine, nullptr);
    ScopedOutOfMemoryHook hook(&RecordingHook);
    const struct {
        uint32_t request;
        int failures;
        bool fails;
    } cases[] = {{64, 1, false}, {64, 2, true}, {5000, 1, false}, {5000, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " bytes, " << c.failures << " failures");
        g_hookCalls = 0;
        g_failuresLeft = c.failures;
        void* p = engine->Alloc(c.request);
        EXPECT_EQ(p == nullptr, c.fails);
        EXPECT_EQ(g_hookCalls.load(), c.fails ? 1 : 0);
        if (c.fails) {
            EXPECT_EQ(g_hookRequest.load(), c.request);
        }
        // The engine carries on.
        void* q = engine->Alloc(c.request);
        ASSERT_NE(q, nullptr);
        engine->Free(q);
        engine->Free(p);
    }
    g_failuresLeft = 0;
}

TEST(AllocatorOutOfMemory, DefaultHookReportsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SetOutOfMemoryHook(nullptr);
            auto engine = AllocatorEngine::Create({&FailingAllocate, &std::free});
            engine->Alloc(4321);
        },
        "out of memory: a request of 4321 bytes");
}

// --- CoreAlloc --------------------------------------------------------------------

TEST(CoreAlloc, BlocksAreAlignedWritableAndFromTheConfiguredAllocator)
{
    CoreFree(nullptr);
    for (uint32_t n : {0u, 1u, 15u, 128u, 129u, 1408u, 1409u, 100000u}) {
        SCOPED_TRACE(n);
        void* p = CoreAlloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned16(p));
        std::memset(p, 0x77, n);
#ifndef CORELIB_SYSTEM_ALLOC
        const AllocatorBlockInfo info = AllocatorEngine::Module().QueryBlock(p);
        EXPECT_TRUE(info.valid);
        EXPECT_EQ(info.slot, AllocatorEngine::Module().ThreadSlot());
        EXPECT_EQ(info.sizeClass, AllocatorEngine::SizeClass(n));
#endif
        CoreFree(p);
    }
}

TEST(CoreAlloc, ThreadDetachHookGivesTheModulesSlotBack)
{
    AllocatorEngine& module = AllocatorEngine::Module();
    void* p = module.Alloc(24);
    const uint8_t slot = module.ThreadSlot();
    ASSERT_GE(slot, 1);
    AllocatorProcessHook(DLL_THREAD_DETACH, nullptr);
    EXPECT_EQ(module.ThreadSlot(), 0);
    EXPECT_FALSE(module.QuerySlot(slot).taken);
    void* q = module.Alloc(24);
    EXPECT_EQ(module.ThreadSlot(), slot);
    module.Free(q);
    module.Free(p);
}

// --- threads (also run under ThreadSanitizer) -------------------------------------

class AllocatorThreads : public Allocator { };

TEST_F(AllocatorThreads, BlockFreedElsewhereStaysInUseUntilTheOwnersDrain)
{
    // The 128th operation of the owner drains, be it an allocation or a free;
    // the operations before it include allocations and frees at every count.
    for (bool drainOnFree : {false, true}) {
        SCOPED_TRACE(drainOnFree ? "drained by a free" : "drained by an allocation");
        void* p = engine->Alloc(48); // operation 1
        const uint8_t sizeClass = AllocatorEngine::SizeClass(48);
        RunOnThread([&] { engine->Free(p); });
        EXPECT_EQ(OwnStats().pendingRemoteFrees, 1u);

        std::vector<void*> held;
        if (drainOnFree)
            held.push_back(engine->Alloc(16));
        for (int pair = 0; pair < 63 && OwnStats().operations + 2 <= 127; ++pair)
            engine->Free(engine->Alloc(16));
        if (OwnStats().operations < 127)
            held.push_back(engine->Alloc(16));
        AllocatorBlockInfo info = engine->QueryBlock(p);
        EXPECT_TRUE(info.inUse);
        EXPECT_TRUE(info.remoteFree);
        AllocatorSlotStats stats = OwnStats();
        EXPECT_EQ(stats.operations, 127u);
        EXPECT_EQ(stats.drains, 0u);
        EXPECT_EQ(stats.pendingRemoteFrees, 1u);
        EXPECT_EQ(stats.freeBlocks[sizeClass], 159u);

        if (drainOnFree) {
            engine->Free(held.back());
            held.pop_back();
        } else {
            held.push_back(engine->Alloc(16));
        }
        stats = OwnStats();
        EXPECT_EQ(stats.operations, 128u);
        EXPECT_EQ(stats.drains, 1u);
        EXPECT_EQ(stats.drainedBlocks, 1u);
        EXPECT_EQ(stats.pendingRemoteFrees, 0u);
        EXPECT_EQ(stats.freeBlocks[sizeClass], 160u);
        EXPECT_FALSE(engine->QueryBlock(p).inUse);
        FreeAll(held);
        EXPECT_EQ(engine->ThreadSlot(), 0);
    }
}

TEST_F(AllocatorThreads, RepeatedFreeBeforeTheDrainIsIgnored)
{
    void* p = engine->Alloc(32);
    void* keep = engine->Alloc(32);
    RunOnThread([&] {
        engine->Free(p);
        engine->Free(p);
    });
    RunOnThread([&] { engine->Free(p); });
    engine->Free(p); // the owner's own second free, while the block waits
    EXPECT_EQ(OwnStats().pendingRemoteFrees, 1u);
    EXPECT_EQ(OwnStats().operations, 2u);

    std::vector<void*> held = AllocUntil(128);
    EXPECT_EQ(OwnStats().drainedBlocks, 1u);
    EXPECT_EQ(OwnStats().liveBlocks, held.size() + 1);
    RunOnThread([&] { engine->Free(p); }); // its header was cleared by the drain
    EXPECT_EQ(OwnStats().pendingRemoteFrees, 0u);
    FreeAll(held);
    engine->Free(keep);
    EXPECT_EQ(engine->ThreadSlot(), 0);
}

TEST_F(AllocatorThreads, SlotLeftByAnEndedThreadIsTakenOverWithItsBlocks)
{
    const uint8_t sizeClass = AllocatorEngine::SizeClass(100);
    void* a = nullptr;
    void* b = nullptr;
    void* big = nullptr;
    uint8_t slot = 0;
    RunOnThread([&] {
        a = engine->Alloc(100);
        b = engine->Alloc(100);
        big = engine->Alloc(3000);
        slot = engine->ThreadSlot();
    });
    AllocatorSlotStats stats = Stats(slot);
    EXPECT_FALSE(stats.taken); // the thread's end gave the slot back
    EXPECT_TRUE(stats.initialised);
    EXPECT_EQ(stats.ownerThread, 0);
    EXPECT_EQ(stats.liveBlocks, 3u);
    EXPECT_EQ(stats.chunks[sizeClass], 1u);

    RunOnThread([&] { engine->Free(a); }); // waits on the unowned slot's list
    EXPECT_EQ(Stats(slot).pendingRemoteFrees, 1u);

    void* c = engine->Alloc(100);
    ASSERT_EQ(engine->ThreadSlot(), slot);
    stats = OwnStats();
    EXPECT_EQ(stats.ownerThread, gettid());
    EXPECT_EQ(stats.chunks[sizeClass], 1u);
    EXPECT_EQ(engine->QueryBlock(c).index, 2);
    EXPECT_EQ(stats.pendingRemoteFrees, 1u);

    engine->Free(b); // now the current thread's own blocks
    engine->Free(big);
    engine->Free(c);
    stats = OwnStats();
    EXPECT_EQ(stats.liveBlocks, 1u);
    EXPECT_EQ(stats.pendingRemoteFrees, 1u);
    EXPECT_EQ(stats.operations, 7u); // the record's count goes on from the ended thread's
    // The pending block keeps the slot until the drain at operation 128 (the
    // allocation of the 61st pair); the free after it gives the slot up.
    uint32_t pairs = 0;
    while (engine->ThreadSlot() == slot && pairs < 100) {
        engine->Free(engine->Alloc(16));
        ++pairs;
    }
    EXPECT_EQ(pairs, 61u);
    EXPECT_EQ(engine->ThreadSlot(), 0);
    EXPECT_FALSE(Stats(slot).initialised);
}

TEST_F(AllocatorThreads, SixtiethThreadUsesTheProcessHeap)
{
    constexpr int kHolders = AllocatorEngine::kSlotCount;
    std::latch claimed(kHolders + 1);
    std::latch release(1);
    std::latch released(kHolders);
    std::vector<uint8_t> slots(kHolders);
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            void* p = engine->Alloc(64);
            slots[i] = engine->ThreadSlot();
            claimed.count_down();
            release.wait();
            engine->Free(p);
            released.count_down();
        });
    }
    std::thread sixtieth([&] {
        claimed.arrive_and_wait();
        void* small = engine->Alloc(64);
        void* big = engine->Alloc(5000);
        EXPECT_EQ(engine->ThreadSlot(), AllocatorEngine::kProcessHeapSlot);
        for (void* p : {small, big}) {
            const AllocatorBlockInfo info = engine->QueryBlock(p);
            EXPECT_EQ(info.slot, AllocatorEngine::kProcessHeapSlot);
            EXPECT_EQ(info.sizeClass, AllocatorEngine::kBigClass);
            EXPECT_EQ(info.index, 0);
            EXPECT_TRUE(Aligned16(p));
            EXPECT_EQ(FirstWord(p), AllocatorEngine::kFillWord);
        }
        std::memset(big, 1, 5000);
        engine->Free(small);
        // A process-heap block is as large as its request: blocks of 0 to 3
        // bytes have no room for the fill word, and nothing is written past
        // them (AddressSanitizer sees every byte of these heap blocks).
        for (uint32_t n = 0; n <= 4; ++n) {
            auto* p = static_cast<uint8_t*>(engine->Alloc(n));
            ASSERT_NE(p, nullptr) << n;
            const AllocatorBlockInfo info = engine->QueryBlock(p);
            EXPECT_EQ(info.slot, AllocatorEngine::kProcessHeapSlot) << n;
            EXPECT_TRUE(info.valid) << n;
            EXPECT_TRUE(Aligned16(p)) << n;
            if (n == 4) {
                EXPECT_EQ(FirstWord(p), AllocatorEngine::kFillWord);
            }
            std::memset(p, 0xA5, n);
            engine->Free(p);
        }
        release.count_down();
        released.wait();
        // Slots are free again, but the thread stays on the process heap.
        void* later = engine->Alloc(64);
        EXPECT_EQ(engine->QueryBlock(later).slot, AllocatorEngine::kProcessHeapSlot);
        engine->Free(later);
        RunOnThread([&] { engine->Free(big); }); // any thread frees a process-heap block
    });
    for (std::thread& t : holders)
        t.join();
    sixtieth.join();
    EXPECT_EQ(std::set<uint8_t>(slots.begin(), slots.end()).size(), static_cast<size_t>(kHolders));
    EXPECT_EQ(*std::min_element(slots.begin(), slots.end()), 1);
    EXPECT_EQ(*std::max_element(slots.begin(), slots.end()), AllocatorEngine::kSlotCount);
    for (uint8_t slot = 1; slot <= AllocatorEngine::kSlotCount; ++slot)
        EXPECT_FALSE(Stats(slot).initialised) << int(slot);
}

// Threads whose first allocation comes from a thread-specific-data destructor
// (after their C++ thread_local destructors ran), in each of the system's
// destructor rounds, each keeping a block: a thousand of them, one after the
// other, all get a slot (none falls back to the process heap), and none is
// lost: afterwards as many threads as there are slots, all at once, each get
// one of their own. In the first three rounds the slots are given back as the
// threads end; a thread that claims one in the last round has no round left
// for that, and its slot is freed once it is needed and the thread is gone.
TEST_F(AllocatorThreads, SlotsClaimedFromAThreadSpecificDataDestructorAreGivenBack)
{
    struct Claim {
        void* block;
        uint8_t slot;
    };
    static AllocatorEngine* s_engine;
    static std::vector<Claim>* s_claims;
    static pthread_key_t s_key;
    s_engine = engine.get();
    ASSERT_EQ(pthread_key_create(&s_key,
                  [](void* roundsToGo) {
                      const auto rounds = reinterpret_cast<uintptr_t>(roundsToGo);
                      if (rounds > 1) {
                          pthread_setspecific(s_key, reinterpret_cast<void*>(rounds - 1));
                          return;
                      }
                      void* block = s_engine->Alloc(64);
                      s_claims->push_back({block, s_engine->ThreadSlot()});
                  }),
        0);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer ends its own record of a thread in the last round: a
    // slot claimed in the round before would be given back after that,
    // beyond it. It looks for races, for which twice as many threads as slots
    // are enough.
    constexpr uintptr_t kRounds = 2;
    constexpr int kThreads = 2 * AllocatorEngine::kSlotCount;
#else
    constexpr uintptr_t kRounds = 4; // PTHREAD_DESTRUCTOR_ITERATIONS
    constexpr int kThreads = 1000;
#endif
    for (uintptr_t round = 1; round <= kRounds; ++round) {
        std::vector<Claim> claims;
        s_claims = &claims;
        for (int i = 0; i < kThreads; ++i) {
            pthread_t thread;
            ASSERT_EQ(pthread_create(
                          &thread, nullptr,
                          [](void* r) -> void* {
                              pthread_setspecific(s_key, r);
                              return nullptr;
                          },
                          reinterpret_cast<void*>(round)),
                0);
            pthread_join(thread, nullptr);
        }
        ASSERT_EQ(claims.size(), static_cast<size_t>(kThreads)) << "round " << round;
        for (const Claim& claim : claims) {
            ASSERT_GE(claim.slot, 1) << "round " << round;
            ASSERT_LE(claim.slot, AllocatorEngine::kSlotCount) << "round " << round;
        }
        if (round < kRounds) {
            for (uint8_t slot = 1; slot <= AllocatorEngine::kSlotCount; ++slot)
                EXPECT_FALSE(Stats(slot).taken) << "round " << round << " slot " << int(slot);
        }
        std::vector<uint8_t> slots(AllocatorEngine::kSlotCount);
        std::latch claimed(AllocatorEngine::kSlotCount);
        std::vector<std::thread> holders;
        for (int i = 0; i < AllocatorEngine::kSlotCount; ++i) {
            holders.emplace_back([&, i] {
                void* p = engine->Alloc(64);
                slots[i] = engine->ThreadSlot();
                claimed.arrive_and_wait();
                engine->Free(p);
            });
        }
        for (std::thread& holder : holders)
            holder.join();
        EXPECT_EQ(std::set<uint8_t>(slots.begin(), slots.end()).size(),
            static_cast<size_t>(AllocatorEngine::kSlotCount))
            << "round " << round;
        EXPECT_EQ(std::count(slots.begin(), slots.end(), AllocatorEngine::kProcessHeapSlot), 0)
            << "round " << round;
        for (const Claim& claim : claims)
            engine->Free(claim.block);
    }
    pthread_key_delete(s_key);
}

// Not among the ThreadSanitizer's cases: it does not follow a process that
// starts threads after a fork with threads running.
class AllocatorFork : public Allocator { };

// A forked child keeps the forking thread's slot as its own: the threads of
// the parent are gone there, and their slots free for the child's threads,
// but not the slot the forking thread still uses.
TEST_F(AllocatorFork, AForkedChildsThreadsNeverTakeTheForkingThreadsSlot)
{
    void* mine = engine->Alloc(64);
    const uint8_t slot = engine->ThreadSlot();
    ASSERT_GE(slot, 1);
    // The other slots taken by threads that keep running in the parent.
    std::latch claimed(AllocatorEngine::kSlotCount - 1 + 1);
    std::latch release(1);
    std::vector<std::thread> holders;
    for (int i = 0; i < AllocatorEngine::kSlotCount - 1; ++i) {
        holders.emplace_back([&] {
            void* p = engine->Alloc(64);
            claimed.count_down();
            release.wait();
            engine->Free(p);
        });
    }
    claimed.arrive_and_wait();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every slot is taken; the child's new threads find those of threads
        // that are not in this process free, never the forking thread's.
        bool ok = engine->ThreadSlot() == slot && Stats(slot).ownerThread == gettid();
        std::vector<uint8_t> slots(AllocatorEngine::kSlotCount - 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < AllocatorEngine::kSlotCount - 1; ++i)
            threads.emplace_back([&, i] {
                (void)engine->Alloc(16); // kept: the child ends soon
                slots[i] = engine->ThreadSlot();
            });
        for (std::thread& thread : threads)
            thread.join();
        for (const uint8_t taken : slots)
            ok = ok && taken != slot && taken >= 1 && taken <= AllocatorEngine::kSlotCount;
        ok = ok && engine->ThreadSlot() == slot && Stats(slot).ownerThread == gettid();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    release.count_down();
    for (std::thread& holder : holders)
        holder.join();
    engine->Free(mine);
}

// Eight threads allocate and free at random, handing a quarter of the blocks
// they free to another thread. Every block carries a stamp that is checked
// when it is freed, so a block handed out twice shows up.
TEST_F(AllocatorThreads, RandomAllocFreeStressWithCrossThreadFrees)
{
    constexpr int kThreads = 8;
    constexpr int kOperations = 125000;
    struct Block {
        uint8_t* p;
        uint32_t size;
        uint64_t stamp;
    };
    struct Mailbox {
        std::mutex lock;
        std::vector<Block> blocks;
    };
    std::vector<Mailbox> mailboxes(kThreads);
    std::atomic<int> faults{0};
    std::atomic<int> handedOver{0};
    std::latch stopped(kThreads);

    auto stampOf = [](const Block& b) {
        uint64_t head, tail;
        std::memcpy(&head, b.p, 8);
        std::memcpy(&tail, b.p + b.size - 8, 8);
        return head == b.stamp && tail == ~b.stamp;
    };
    auto release = [&](const Block& b) {
        if (!stampOf(b))
            ++faults;
        engine->Free(b.p);
    };
    auto drainMailbox = [&](int self) {
        std::vector<Block> received;
        {
            std::lock_guard lock(mailboxes[self].lock);
            received.swap(mailboxes[self].blocks);
        }
        for (const Block& b : received)
            release(b);
    };

    auto worker = [&](int self) {
        std::mt19937 random(1234 + self);
        std::vector<Block> live;
        uint64_t counter = 0;
        for (int op = 0; op < kOperations; ++op) {
            const uint32_t roll = random() % 100;
            if (live.size() < 32 || (roll < 50 && live.size() < 4096)) {
                const uint32_t kind = random() % 100;
                const uint32_t size = kind < 80 ? 16 + random() % 113
                    : kind < 95                 ? 129 + random() % 1280
                                                : 1409 + random() % 6000;
                auto* p = static_cast<uint8_t*>(engine->Alloc(size));
                if (!p || !Aligned16(p) || FirstWord(p) != AllocatorEngine::kFillWord ||
                    engine->QueryBlock(p).slot != engine->ThreadSlot()) {
                    ++faults;
                    continue;
                }
                const Block b{p, size, (uint64_t(self) << 40) | ++counter};
                const uint64_t tail = ~b.stamp;
                std::memcpy(p, &b.stamp, 8);
                std::memcpy(p + size - 8, &tail, 8);
                live.push_back(b);
            } else {
                const size_t pick = random() % live.size();
                const Block b = live[pick];
                live[pick] = live.back();
                live.pop_back();
                if (roll < 85) {
                    release(b);
                } else {
                    const int to = (self + 1 + static_cast<int>(random() % (kThreads - 1))) % kThreads;
                    std::lock_guard lock(mailboxes[to].lock);
                    mailboxes[to].blocks.push_back(b);
                    ++handedOver;
                }
            }
            if (op % 64 == 0)
                drainMailbox(self);
        }
        for (const Block& b : live)
            release(b);
        stopped.arrive_and_wait();
        drainMailbox(self);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(handedOver.load(), 10000);
    // Every block is freed; the only ones still counted wait on a remote-free
    // list for a next owner of their slot.
    for (uint8_t slot = 1; slot <= AllocatorEngine::kSlotCount; ++slot) {
        const AllocatorSlotStats stats = Stats(slot);
        EXPECT_FALSE(stats.taken) << int(slot);
        EXPECT_EQ(stats.liveBlocks, stats.pendingRemoteFrees) << int(slot);
    }
}

} // namespace
