#pragma once
// The thread-caching small-block allocator behind CoreAlloc/CoreFree.
//
// Each thread works on a slot of its own (a private heap and per-size-class
// chunks of 160 blocks), so a thread allocates and frees its own blocks without
// a lock. A block freed by another thread is pushed onto its owner slot's
// lock-free remote-free list and handed back to the bins every 128 operations
// of the owner. Requests above 1408 bytes are big blocks taken from the slot
// heap; threads beyond the 59 slots allocate from the process heap.
//
// Every block is 16-byte aligned and preceded by a 16-byte header whose last
// four bytes are {slot, class, index in its chunk, 0xBB}; a big block's header
// is 32 bytes and links it into its slot's big-block list. A slot whose every
// block has been freed is given up and its heap released; a slot left behind by
// an ended thread keeps its chunks for the next thread that claims it. A thread
// gives its slots back as it ends; one that first claims a slot in the
// system's last thread-specific-data destructor round cannot, so a thread
// that finds every slot taken first frees those whose thread no longer exists.
//
// The module has one engine, AllocatorEngine::Module(), which CoreAlloc uses.
// Create() makes further, independent engines (for tests and diagnostics).
// The Query* calls read the owner's private state: call them on the owning
// thread, or while the threads that used the slot are stopped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// Where a slot heap and the process heap get their memory. Both functions must
// be thread-safe, and allocate must return 16-byte aligned memory or nullptr.
struct AllocatorBackend {
    void* (*allocate)(size_t bytes);
    void (*release)(void* memory);
};

// What the header in front of a pointer says.
struct AllocatorBlockInfo {
    bool valid = false; // the header checks out (marker, slot, class, index)
    bool inUse = false; // small block: its bit is set; big or process-heap block: valid
    uint8_t slot = 0; // 1 to 59, or 60 for a process-heap block
    uint8_t sizeClass = 0; // 0 to 64, or 255 for a big or process-heap block
    uint8_t index = 0; // index in its chunk
    bool remoteFree = false; // freed by another thread, waiting for its owner's drain
};

// A snapshot of one slot record.
struct AllocatorSlotStats {
    bool taken = false; // a thread holds the slot
    bool initialised = false; // the record holds bins (and possibly chunks and a heap)
    int ownerThread = 0; // kernel thread id of the thread that holds it, 0 when none
    uint32_t operations = 0; // the owner's allocations and frees since the record was set up
    uint32_t binsInUse = 0; // bins that hold at least one live block
    uint32_t bigBlocks = 0; // live big blocks
    uint32_t liveBlocks = 0; // live small and big blocks, including those waiting for a drain
    uint32_t pendingRemoteFrees = 0; // blocks on the remote-free list
    uint32_t heapAllocations = 0; // chunks and big blocks the slot heap holds
    uint32_t drains = 0; // remote-free drains since the record was set up
    uint32_t drainedBlocks = 0; // blocks those drains handed back
    uint32_t chunks[65] = {}; // chunks per class
    uint32_t freeBlocks[65] = {}; // free blocks in those chunks per class
};

class AllocatorEngine {
public:
    static constexpr uint8_t kSlotCount = 59;
    static constexpr uint8_t kProcessHeapSlot = 60;
    static constexpr int kClassCount = 65;
    static constexpr uint8_t kBigClass = 255;
    static constexpr uint32_t kBlocksPerChunk = 160;
    static constexpr uint32_t kMaxSmallRequest = 1408;
    static constexpr uint32_t kDrainInterval = 128;
    static constexpr size_t kBlockHeaderSize = 16;
    static constexpr size_t kBigHeaderSize = 32;
    static constexpr size_t kChunkHeaderSize = 48;
    static constexpr uint8_t kMarker = 0xBB;
    static constexpr uint32_t kFillWord = 0xFCFCFCFCu;
    // At most this many engines exist at once, the module's included.
    static constexpr int kMaxEngines = 8;

    // The module's engine, behind CoreAlloc/CoreFree. Usable before any
    // constructor runs and never destroyed.
    static AllocatorEngine& Module();
    // The system allocator (malloc/free).
    static AllocatorBackend SystemBackend();
    // A new engine with no slots taken; nullptr when kMaxEngines already exist.
    [[nodiscard]] static std::unique_ptr<AllocatorEngine> Create(AllocatorBackend backend = SystemBackend());

    // Releases every slot heap. No thread may use the engine any more.
    ~AllocatorEngine();
    AllocatorEngine(const AllocatorEngine&) = delete;
    AllocatorEngine& operator=(const AllocatorEngine&) = delete;

    // n bytes, 16-byte aligned, the first 32-bit word set to kFillWord (a
    // process-heap block of fewer than four bytes holds no fill word: it has
    // no room for one).
    // When the heap fails twice the out-of-memory hook is called with n and,
    // should it return, the result is nullptr.
    void* Alloc(uint32_t n);
    // Frees a block of this engine. nullptr, pointers whose header does not
    // check out and blocks already freed are ignored.
    void Free(void* p);
    // The DLL entry point's events (DLL_PROCESS_ATTACH and so on, CoreAlloc.h).
    void ProcessHook(uint32_t reason, void* reserved);
    // The calling thread gives its slot back; the slot's memory stays in the
    // record for the next thread that claims it.
    void ThreadDetach();

    // Size class of a request: 0 to 64, or kBigClass above 1408 bytes.
    static uint8_t SizeClass(uint32_t n);
    // Distance between two blocks of a class in a chunk (header included).
    static uint32_t BlockSize(uint8_t sizeClass);

    // Diagnostics.
    uint8_t ThreadSlot() const; // the calling thread's slot: 0 none yet, 1 to 59, 60 process heap
    AllocatorBlockInfo QueryBlock(const void* p) const;
    AllocatorSlotStats QuerySlot(uint8_t slot) const;
    uint64_t SlotClaims() const { return m_claims.load(std::memory_order_relaxed); }

private:
    struct Chunk;
    struct BigBlock;
    struct Tag;
    union ModuleHolder;
    friend struct AllocatorThreadGuard;

    // Every chunk and big block of one slot; releases them all when destroyed.
    // Only the slot's owner touches it.
    class SlotHeap {
    public:
        void* Allocate(size_t bytes, const AllocatorBackend& backend);
        void Release(void* memory, const AllocatorBackend& backend);
        void Destroy(const AllocatorBackend& backend);
        uint32_t Count() const { return m_count; }

    private:
        struct Node;
        Node* m_head = nullptr;
        uint32_t m_count = 0;
    };

    struct Bin {
        Chunk* partial = nullptr;
        Chunk* full = nullptr;
        uint32_t sizeClass = 0;
        uint32_t blockSize = 0;
        uint32_t freeBlocks = 0;
        uint32_t chunks = 0;
        uint32_t Live() const { return chunks * kBlocksPerChunk - freeBlocks; }
    };

    struct SlotRecord {
        std::atomic<int> owner{0};
        Bin bins[kClassCount];
        uint32_t operations = 0;
        uint32_t binsInUse = 0;
        BigBlock* bigBlocks = nullptr;
        uint8_t inMaintenance = 0;
        uint8_t initialised = 0;
        SlotHeap heap;
        std::atomic<void*> remoteFrees{nullptr};
        uint32_t drains = 0;
        uint32_t drainedBlocks = 0;
    };

    constexpr AllocatorEngine(int index, uint64_t serial, AllocatorBackend backend)
        : m_index(index), m_serial(serial), m_backend(backend)
    {
    }

    static Tag ReadTag(const void* p);
    static void WriteTag(void* p, const Tag& tag);
    // Tags the block and writes the fill word when its room (the bytes it
    // holds) takes one.
    static void* FinishBlock(void* p, const Tag& tag, size_t room);
    static bool TagChecksOut(const Tag& tag);
    static Chunk* ChunkOf(const void* p, uint8_t index, uint32_t blockSize);

    uint8_t ClaimSlot();
    // Frees the slots whose owner thread no longer exists.
    void FreeSlotsOfEndedThreads();
    void SetUpRecord(SlotRecord& record);
    void ReleaseRecord(SlotRecord& record);
    void ReleaseSlotFlag(uint8_t slot);
    void ReleaseAll();
    void* AllocSmall(SlotRecord& record, uint8_t slot, uint8_t sizeClass, uint32_t n);
    void* AllocBig(SlotRecord& record, uint8_t slot, uint32_t n);
    void* AllocProcessHeap(uint32_t n);
    void* HeapAllocate(SlotHeap* heap, size_t bytes, uint32_t request);
    void PushRemoteFree(void* p, uint8_t slot);
    void DrainRemoteFrees(SlotRecord& record, uint8_t slot);
    void FreeOwned(SlotRecord& record, uint8_t slot, void* p, const Tag& tag);
    void FreeSmall(SlotRecord& record, void* p, const Tag& tag);
    void FreeBig(SlotRecord& record, void* p);
    void GiveUp(SlotRecord& record, uint8_t slot);

    static ModuleHolder s_module;

    const int m_index;
    std::atomic<uint64_t> m_serial;
    const AllocatorBackend m_backend;
    std::atomic<int> m_attachments{0};
    std::atomic<uint64_t> m_claims{0};
    std::atomic<uint8_t> m_taken[kSlotCount];
    SlotRecord m_slots[kSlotCount];
};
