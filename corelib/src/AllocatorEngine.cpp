#include "corelib/AllocatorEngine.h"

#include "RawSyscall.h"
#include "ThreadEndHook.h"
#include "corelib/CoreAlloc.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

// The four bytes in front of every block's memory.
struct AllocatorEngine::Tag {
    uint8_t slot;
    uint8_t sizeClass;
    uint8_t index;
    uint8_t marker;
};

// Header of a chunk; its 160 blocks follow.
struct AllocatorEngine::Chunk {
    uint32_t used[5]; // bit set = block in use
    uint32_t freeBlocks;
    Chunk* next;
    Chunk* prev;
    uint64_t reserved;
};

// Header of a big block; its last four bytes are the block's tag.
struct AllocatorEngine::BigBlock {
    BigBlock* next;
    BigBlock* prev;
    uint64_t totalSize; // request + header
    uint8_t reserved[8];
};

// Prefix of every slot-heap allocation, linking it for Destroy.
struct AllocatorEngine::SlotHeap::Node {
    Node* next;
    Node* prev;
};

namespace {

// Marker of a block pushed onto its owner's remote-free list and not drained
// yet, so that a second free of it (from any thread) is ignored instead of
// linking the block into the list twice.
constexpr uint8_t kRemoteMarker = 0xBC;

void* SystemAllocate(size_t bytes)
{
    return std::malloc(bytes);
}

void SystemRelease(void* memory)
{
    std::free(memory);
}

// The calling thread's slot in one engine. The serial tells a binding to an
// engine from one to an earlier engine at the same index, or to this engine
// before it released everything.
struct ThreadBinding {
    uint64_t serial;
    uint8_t slot;
};

thread_local constinit ThreadBinding t_bindings[AllocatorEngine::kMaxEngines] = {};

enum : uint8_t {
    kGuardNone,
    kGuardArmed,
    kGuardGone
};
thread_local constinit uint8_t t_guardState = kGuardNone;

// Engines made by Create, by index (index 0 is the module's engine). The lock
// keeps an engine from going away while an ending thread gives its slot back.
constinit std::mutex g_registryLock;
constinit AllocatorEngine* g_engines[AllocatorEngine::kMaxEngines] = {};
constinit std::atomic<uint64_t> g_nextSerial{2};

template <typename Node> void PushFront(Node*& head, Node* node)
{
    node->prev = nullptr;
    node->next = head;
    if (head)
        head->prev = node;
    head = node;
}

template <typename Node> void Unlink(Node*& head, Node* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        head = node->next;
    if (node->next)
        node->next->prev = node->prev;
}

uint8_t* Bytes(void* p)
{
    return static_cast<uint8_t*>(p);
}

uint32_t MaxRequest(uint8_t sizeClass)
{
    if (sizeClass == 0)
        return 4; // class 0 (zero bytes) gets the room of class 1
    if (sizeClass <= 32)
        return 4u * sizeClass;
    if (sizeClass <= 48)
        return 16u * (sizeClass - 24u);
    return 64u * (sizeClass - 42u);
}

} // namespace

// Gives the thread's slots back when the thread ends. Armed when the thread
// first claims a slot; it runs for a thread whose first allocation comes from
// a thread-specific-data destructor too (ThreadEndHook.h).
struct AllocatorThreadGuard {
    static void End(void*);
    static void AfterForkInChild();
};

void AllocatorThreadGuard::End(void*)
{
    t_guardState = kGuardGone;
    std::lock_guard lock(g_registryLock);
    for (int index = 0; index < AllocatorEngine::kMaxEngines; ++index) {
        ThreadBinding& binding = t_bindings[index];
        AllocatorEngine* engine = index == 0 ? &AllocatorEngine::Module() : g_engines[index];
        if (engine && binding.slot >= 1 && binding.slot <= AllocatorEngine::kSlotCount &&
            binding.serial == engine->m_serial.load(std::memory_order_relaxed))
            engine->ReleaseSlotFlag(binding.slot);
        binding = {};
    }
}

// In a forked child only the forking thread came along, with a new id: its
// slots are its own still, not those of a thread that no longer exists.
void AllocatorThreadGuard::AfterForkInChild()
{
    const int tid = RawSyscall::GetTid();
    for (int index = 0; index < AllocatorEngine::kMaxEngines; ++index) {
        const ThreadBinding& binding = t_bindings[index];
        AllocatorEngine* engine = index == 0 ? &AllocatorEngine::Module() : g_engines[index];
        if (engine && binding.slot >= 1 && binding.slot <= AllocatorEngine::kSlotCount &&
            binding.serial == engine->m_serial.load(std::memory_order_relaxed))
            engine->m_slots[binding.slot - 1].owner.store(tid, std::memory_order_relaxed);
    }
}

namespace {
constinit ThreadEndHook g_threadEnd{&AllocatorThreadGuard::End};
constinit std::atomic<int> g_forkHandlerState{0}; // 0 none, 1 being set, 2 set
} // namespace

// The module's engine: constant-initialised, so CoreAlloc works before any
// constructor has run, and never destroyed, so blocks freed by destructors at
// process exit still find their slots.
union AllocatorEngine::ModuleHolder {
    constexpr ModuleHolder() : engine(0, 1, AllocatorBackend{&SystemAllocate, &SystemRelease}) { }
    ~ModuleHolder() { }
    AllocatorEngine engine;
};

constinit AllocatorEngine::ModuleHolder AllocatorEngine::s_module;

AllocatorEngine& AllocatorEngine::Module()
{
    return s_module.engine;
}

AllocatorBackend AllocatorEngine::SystemBackend()
{
    return {&SystemAllocate, &SystemRelease};
}

std::unique_ptr<AllocatorEngine> AllocatorEngine::Create(AllocatorBackend backend)
{
    std::lock_guard lock(g_registryLock);
    for (int index = 1; index < kMaxEngines; ++index) {
        if (g_engines[index])
            continue;
        auto* engine = new AllocatorEngine(index, g_nextSerial.fetch_add(1), backend);
        g_engines[index] = engine;
        return std::unique_ptr<AllocatorEngine>(engine);
    }
    return nullptr;
}

AllocatorEngine::~AllocatorEngine()
{
    {
        std::lock_guard lock(g_registryLock);
        g_engines[m_index] = nullptr;
    }
    for (SlotRecord& record : m_slots) {
        if (record.initialised)
            ReleaseRecord(record);
    }
}

uint8_t AllocatorEngine::SizeClass(uint32_t n)
{
    if (n <= 128)
        return static_cast<uint8_t>((n + 3) / 4);
    if (n <= 384)
        return static_cast<uint8_t>((n + 15) / 16 + 24);
    if (n <= kMaxSmallRequest)
        return static_cast<uint8_t>((n + 63) / 64 + 42);
    return kBigClass;
}

uint32_t AllocatorEngine::BlockSize(uint8_t sizeClass)
{
    return (MaxRequest(sizeClass) + kBlockHeaderSize + 15) & ~15u;
}

// --- block tags --------------------------------------------------------------

AllocatorEngine::Tag AllocatorEngine::ReadTag(const void* p)
{
    Tag tag;
    std::memcpy(&tag, static_cast<const uint8_t*>(p) - sizeof(tag), sizeof(tag));
    return tag;
}

void AllocatorEngine::WriteTag(void* p, const Tag& tag)
{
    std::memcpy(Bytes(p) - sizeof(tag), &tag, sizeof(tag));
}

void* AllocatorEngine::FinishBlock(void* p, const Tag& tag, size_t room)
{
    WriteTag(p, tag);
    const uint32_t fill = kFillWord;
    // A process-heap block is exactly as large as its request: one of fewer
    // than four bytes has no room for the fill word.
    if (room >= sizeof(fill))
        std::memcpy(p, &fill, sizeof(fill));
    return p;
}

// A tag of a block this allocator could have made (the marker aside). Tags
// that no block ever carries (a process-heap slot with a small class, a big
// block with an index) are refused too.
bool AllocatorEngine::TagChecksOut(const Tag& tag)
{
    if (tag.slot == 0 || tag.slot > kProcessHeapSlot)
        return false;
    if (tag.sizeClass == kBigClass)
        return tag.index == 0;
    return tag.sizeClass < kClassCount && tag.slot != kProcessHeapSlot && tag.index < kBlocksPerChunk;
}

// The chunk of a small block, from the block's index and the class's block size.
AllocatorEngine::Chunk* AllocatorEngine::ChunkOf(const void* p, uint8_t index, uint32_t blockSize)
{
    const uint8_t* block = static_cast<const uint8_t*>(p) - kBlockHeaderSize;
    return reinterpret_cast<Chunk*>(
        const_cast<uint8_t*>(block - size_t{index} * blockSize - kChunkHeaderSize));
}

// --- slot heap ---------------------------------------------------------------

void* AllocatorEngine::SlotHeap::Allocate(size_t bytes, const AllocatorBackend& backend)
{
    static_assert(sizeof(Node) == 16, "slot-heap memory must stay 16-byte aligned");
    if (bytes > SIZE_MAX - sizeof(Node))
        return nullptr;
    auto* node = static_cast<Node*>(backend.allocate(bytes + sizeof(Node)));
    if (!node)
        return nullptr;
    PushFront(m_head, node);
    ++m_count;
    return node + 1;
}

void AllocatorEngine::SlotHeap::Release(void* memory, const AllocatorBackend& backend)
{
    Node* node = static_cast<Node*>(memory) - 1;
    Unlink(m_head, node);
    --m_count;
    backend.release(node);
}

void AllocatorEngine::SlotHeap::Destroy(const AllocatorBackend& backend)
{
    while (Node* node = m_head) {
        m_head = node->next;
        backend.release(node);
    }
    m_count = 0;
}

// --- slots -------------------------------------------------------------------

uint8_t AllocatorEngine::ThreadSlot() const
{
    const ThreadBinding& binding = t_bindings[m_index];
    return binding.serial == m_serial.load(std::memory_order_relaxed) ? binding.slot : 0;
}

uint8_t AllocatorEngine::ClaimSlot()
{
    ThreadBinding& binding = t_bindings[m_index];
    binding.serial = m_serial.load(std::memory_order_relaxed);
    binding.slot = kProcessHeapSlot;
    // An ending thread whose guard has run could never give a slot back.
    if (t_guardState == kGuardGone)
        return kProcessHeapSlot;
    if (t_guardState == kGuardNone) {
        // A slot that could not be given back at the thread's end is not
        // claimed.
        if (!g_threadEnd.Arm(&t_guardState))
            return kProcessHeapSlot;
        t_guardState = kGuardArmed;
    }
    // Slots are told apart by their owners' thread ids, which a forked child
    // must correct first.
    int forkHandler = 0;
    if (g_forkHandlerState.load(std::memory_order_acquire) != 2 &&
        g_forkHandlerState.compare_exchange_strong(forkHandler, 1)) {
        g_forkHandlerState.store(
            pthread_atfork(nullptr, nullptr, &AllocatorThreadGuard::AfterForkInChild) == 0 ? 2 : 0);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (uint8_t slot = 1; slot <= kSlotCount; ++slot) {
            std::atomic<uint8_t>& taken = m_taken[slot - 1];
            if (taken.load(std::memory_order_relaxed) != 0 ||
                taken.exchange(1, std::memory_order_acquire) != 0)
                continue;
            SlotRecord& record = m_slots[slot - 1];
            if (!record.initialised)
                SetUpRecord(record);
            record.owner.store(RawSyscall::GetTid(), std::memory_order_relaxed);
            m_claims.fetch_add(1, std::memory_order_relaxed);
            binding.slot = slot;
            return slot;
        }
        // Once more after the sweep, whatever it freed itself: another thread
        // may just have freed the slots this one found.
        if (attempt == 1 || g_forkHandlerState.load(std::memory_order_acquire) != 2)
            break;
        FreeSlotsOfEndedThreads();
    }
    return kProcessHeapSlot; // every slot is taken: the process heap, for good
}

void AllocatorEngine::FreeSlotsOfEndedThreads()
{
    const int pid = RawSyscall::GetPid();
    for (uint8_t slot = 1; slot <= kSlotCount; ++slot) {
        SlotRecord& record = m_slots[slot - 1];
        int owner = record.owner.load(std::memory_order_relaxed);
        // A thread id the system has given to a new thread since only keeps
        // the slot taken a while longer.
        if (owner == 0 || RawSyscall::Call(SYS_tgkill, pid, owner, 0) != -ESRCH ||
            !record.owner.compare_exchange_strong(owner, 0, std::memory_order_relaxed))
            continue;
        m_taken[slot - 1].store(0, std::memory_order_release);
    }
}

void AllocatorEngine::SetUpRecord(SlotRecord& record)
{
    static_assert(sizeof(Chunk) == kChunkHeaderSize);
    static_assert(sizeof(BigBlock) == kBigHeaderSize);
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass)
        record.bins[sizeClass] = Bin{nullptr, nullptr, static_cast<uint32_t>(sizeClass),
            BlockSize(static_cast<uint8_t>(sizeClass)), 0, 0};
    record.operations = 0;
    record.binsInUse = 0;
    record.bigBlocks = nullptr;
    record.inMaintenance = 0;
    record.drains = 0;
    record.drainedBlocks = 0;
    record.initialised = 1;
}

void AllocatorEngine::ReleaseRecord(SlotRecord& record)
{
    record.heap.Destroy(m_backend);
    record.bigBlocks = nullptr;
    record.remoteFrees.store(nullptr, std::memory_order_relaxed);
    record.initialised = 0;
}

void AllocatorEngine::ReleaseSlotFlag(uint8_t slot)
{
    m_slots[slot - 1].owner.store(0, std::memory_order_relaxed);
    m_taken[slot - 1].store(0, std::memory_order_release);
}

void AllocatorEngine::ThreadDetach()
{
    const uint8_t slot = ThreadSlot();
    if (slot < 1 || slot > kSlotCount)
        return;
    ReleaseSlotFlag(slot);
    t_bindings[m_index] = {};
}

void AllocatorEngine::GiveUp(SlotRecord& record, uint8_t slot)
{
    ReleaseRecord(record);
    t_bindings[m_index] = {};
    ReleaseSlotFlag(slot);
}

void AllocatorEngine::ReleaseAll()
{
    for (uint8_t slot = 1; slot <= kSlotCount; ++slot) {
        SlotRecord& record = m_slots[slot - 1];
        if (record.initialised)
            ReleaseRecord(record);
        ReleaseSlotFlag(slot);
    }
    // Every thread's binding to the engine becomes stale: its next allocation
    // claims a slot afresh.
    m_serial.store(g_nextSerial.fetch_add(1), std::memory_order_relaxed);
}

void AllocatorEngine::ProcessHook(uint32_t reason, void* reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: m_attachments.fetch_add(1); break;
    case DLL_THREAD_DETACH: ThreadDetach(); break;
    case DLL_PROCESS_DETACH: {
        int attachments = m_attachments.load();
        while (attachments > 0 && !m_attachments.compare_exchange_weak(attachments, attachments - 1)) { }
        // At process exit (reserved set) nothing is released.
        if (attachments == 1 && reserved == nullptr)
            ReleaseAll();
        break;
    }
    default: break;
    }
}

// --- allocation --------------------------------------------------------------

void* AllocatorEngine::HeapAllocate(SlotHeap* heap, size_t bytes, uint32_t request)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        void* memory = heap ? heap->Allocate(bytes, m_backend) : m_backend.allocate(bytes);
        if (memory)
            return memory;
    }
    ReportOutOfMemory(request);
    return nullptr;
}

void* AllocatorEngine::Alloc(uint32_t n)
{
    uint8_t slot = ThreadSlot();
    if (slot == 0)
        slot = ClaimSlot();
    if (slot == kProcessHeapSlot)
        return AllocProcessHeap(n);
    SlotRecord& record = m_slots[slot - 1];
    if (++record.operations % kDrainInterval == 0)
        DrainRemoteFrees(record, slot);
    const uint8_t sizeClass = SizeClass(n);
    if (sizeClass == kBigClass)
        return AllocBig(record, slot, n);
    return AllocSmall(record, slot, sizeClass, n);
}

void* AllocatorEngine::AllocProcessHeap(uint32_t n)
{
    void* memory = HeapAllocate(nullptr, size_t{n} + kBlockHeaderSize, n);
    if (!memory)
        return nullptr;
    return FinishBlock(Bytes(memory) + kBlockHeaderSize, Tag{kProcessHeapSlot, kBigClass, 0, kMarker}, n);
}

void* AllocatorEngine::AllocBig(SlotRecord& record, uint8_t slot, uint32_t n)
{
    const size_t total = size_t{n} + kBigHeaderSize;
    auto* block = static_cast<BigBlock*>(HeapAllocate(&record.heap, total, n));
    if (!block)
        return nullptr;
    PushFront(record.bigBlocks, block);
    block->totalSize = total;
    return FinishBlock(block + 1, Tag{slot, kBigClass, 0, kMarker}, n);
}

void* AllocatorEngine::AllocSmall(SlotRecord& record, uint8_t slot, uint8_t sizeClass, uint32_t n)
{
    Bin& bin = record.bins[sizeClass];
    const bool binWasInUse = bin.Live() != 0;
    Chunk* chunk = bin.partial;
    uint32_t index = 0;
    if (chunk) {
        uint32_t word = 0;
        while (chunk->used[word] == ~0u)
            ++word;
        index = word * 32 + static_cast<uint32_t>(std::countr_one(chunk->used[word]));
        chunk->used[word] |= 1u << (index % 32);
        --bin.freeBlocks;
        if (--chunk->freeBlocks == 0) {
            Unlink(bin.partial, chunk);
            PushFront(bin.full, chunk);
        }
    } else {
        void* memory =
            HeapAllocate(&record.heap, kChunkHeaderSize + size_t{bin.blockSize} * kBlocksPerChunk, n);
        if (!memory)
            return nullptr;
        chunk = new (memory) Chunk{};
        chunk->used[0] = 1;
        chunk->freeBlocks = kBlocksPerChunk - 1;
        PushFront(bin.partial, chunk);
        ++bin.chunks;
        bin.freeBlocks += kBlocksPerChunk - 1;
    }
    if (!binWasInUse)
        ++record.binsInUse;
    uint8_t* block = Bytes(chunk) + kChunkHeaderSize + size_t{index} * bin.blockSize;
    return FinishBlock(block + kBlockHeaderSize, Tag{slot, sizeClass, static_cast<uint8_t>(index), kMarker},
        bin.blockSize - kBlockHeaderSize);
}

// --- freeing -----------------------------------------------------------------

void AllocatorEngine::Free(void* p)
{
    if (!p)
        return;
    const Tag tag = ReadTag(p);
    if (tag.marker != kMarker || !TagChecksOut(tag))
        return;
    if (tag.slot == kProcessHeapSlot) {
        m_backend.release(Bytes(p) - kBlockHeaderSize);
        return;
    }
    const uint8_t slot = ThreadSlot();
    if (tag.slot != slot) {
        PushRemoteFree(p, tag.slot);
        return;
    }
    SlotRecord& record = m_slots[slot - 1];
    if (++record.operations % kDrainInterval == 0)
        DrainRemoteFrees(record, slot);
    FreeOwned(record, slot, p, tag);
}

void AllocatorEngine::PushRemoteFree(void* p, uint8_t slot)
{
    std::atomic_ref<uint8_t> marker(Bytes(p)[-1]);
    uint8_t expected = kMarker;
    if (!marker.compare_exchange_strong(expected, kRemoteMarker, std::memory_order_relaxed))
        return; // freed twice
    std::atomic<void*>& head = m_slots[slot - 1].remoteFrees;
    void* first = head.load(std::memory_order_relaxed);
    do {
        *static_cast<void**>(p) = first;
    } while (!head.compare_exchange_weak(first, p, std::memory_order_release, std::memory_order_relaxed));
}

void AllocatorEngine::DrainRemoteFrees(SlotRecord& record, uint8_t slot)
{
    void* block = record.remoteFrees.exchange(nullptr, std::memory_order_acquire);
    ++record.drains;
    // The slot is never given up halfway through the list; the operation that
    // started the drain decides that afterwards.
    record.inMaintenance = 1;
    while (block) {
        void* next = *static_cast<void**>(block);
        Tag tag = ReadTag(block);
        if (tag.marker == kRemoteMarker && TagChecksOut(tag)) {
            tag.marker = kMarker;
            FreeOwned(record, slot, block, tag);
            ++record.drainedBlocks;
        }
        block = next;
    }
    record.inMaintenance = 0;
}

void AllocatorEngine::FreeOwned(SlotRecord& record, uint8_t slot, void* p, const Tag& tag)
{
    if (tag.sizeClass == kBigClass)
        FreeBig(record, p);
    else
        FreeSmall(record, p, tag);
    if (record.binsInUse == 0 && !record.bigBlocks && !record.inMaintenance)
        GiveUp(record, slot);
}

void AllocatorEngine::FreeBig(SlotRecord& record, void* p)
{
    BigBlock* block = static_cast<BigBlock*>(p) - 1;
    Unlink(record.bigBlocks, block);
    record.heap.Release(block, m_backend);
}

void AllocatorEngine::FreeSmall(SlotRecord& record, void* p, const Tag& tag)
{
    Bin& bin = record.bins[tag.sizeClass];
    Chunk* chunk = ChunkOf(p, tag.index, bin.blockSize);
    uint32_t& word = chunk->used[tag.index / 32];
    const uint32_t bit = 1u << (tag.index % 32);
    if (!(word & bit))
        return;
    word &= ~bit;
    WriteTag(p, Tag{}); // a second free of the pointer is ignored
    ++bin.freeBlocks;
    if (chunk->freeBlocks++ == 0) {
        Unlink(bin.full, chunk);
        PushFront(bin.partial, chunk);
    }
    // An empty chunk goes back to the heap unless it is the bin's only partial chunk.
    if (chunk->freeBlocks == kBlocksPerChunk && !(bin.partial == chunk && !chunk->next)) {
        Unlink(bin.partial, chunk);
        record.heap.Release(chunk, m_backend);
        bin.freeBlocks -= kBlocksPerChunk;
        --bin.chunks;
    }
    if (bin.Live() == 0)
        --record.binsInUse;
}

// --- diagnostics -------------------------------------------------------------

AllocatorBlockInfo AllocatorEngine::QueryBlock(const void* p) const
{
    AllocatorBlockInfo info;
    if (!p)
        return info;
    const Tag tag = ReadTag(p);
    if ((tag.marker != kMarker && tag.marker != kRemoteMarker) || !TagChecksOut(tag))
        return info;
    info.valid = true;
    info.slot = tag.slot;
    info.sizeClass = tag.sizeClass;
    info.index = tag.index;
    info.remoteFree = tag.marker == kRemoteMarker;
    if (tag.sizeClass == kBigClass) {
        info.inUse = true;
    } else {
        const Chunk* chunk = ChunkOf(p, tag.index, BlockSize(tag.sizeClass));
        info.inUse = (chunk->used[tag.index / 32] >> (tag.index % 32)) & 1u;
    }
    return info;
}

AllocatorSlotStats AllocatorEngine::QuerySlot(uint8_t slot) const
{
    AllocatorSlotStats stats;
    if (slot < 1 || slot > kSlotCount)
        return stats;
    const SlotRecord& record = m_slots[slot - 1];
    stats.taken = m_taken[slot - 1].load(std::memory_order_acquire) != 0;
    stats.ownerThread = record.owner.load(std::memory_order_relaxed);
    stats.initialised = record.initialised != 0;
    if (!stats.initialised)
        return stats;
    stats.operations = record.operations;
    stats.binsInUse = record.binsInUse;
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        const Bin& bin = record.bins[sizeClass];
        stats.chunks[sizeClass] = bin.chunks;
        stats.freeBlocks[sizeClass] = bin.freeBlocks;
        stats.liveBlocks += bin.Live();
    }
    for (const BigBlock* block = record.bigBlocks; block; block = block->next)
        ++stats.bigBlocks;
    stats.liveBlocks += stats.bigBlocks;
    for (void* block = record.remoteFrees.load(std::memory_order_acquire); block;
         block = *static_cast<void**>(block))
        ++stats.pendingRemoteFrees;
    stats.heapAllocations = record.heap.Count();
    stats.drains = record.drains;
    stats.drainedBlocks = record.drainedBlocks;
    return stats;
}
