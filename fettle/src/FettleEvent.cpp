/*
 * Creates event records through the module's allocator, counts references to them and passes each
 * one to the sink callback that matches its kind. Make allocates through the class's nothrow
 * operator new, then fills in the result, the operation, three texts and three numbers. In
 * test-hook builds that allocation can be made to return nullptr a set number of times. Release
 * deletes the record through CoreFree when the last reference goes.
 */
#include "FettleEvent.h"

#include "corelib/CoreAlloc.h"

#include <new>

namespace {

#ifdef ELD_TEST_HOOKS
constinit std::atomic<uint32_t> g_failAllocations{0};

// Takes one unit from the failure budget atomically. When another thread changed the counter, or
// the exchange fails spuriously, compare_exchange_weak reloads left and the loop tries again,
// until it either decrements the value it saw or sees 0. With a budget of 2, the first two calls
// return true and leave 0; every later call returns false.
bool ShouldFailAllocation() noexcept
{
    uint32_t left = g_failAllocations.load(std::memory_order_relaxed);
    while (left != 0) {
        if (g_failAllocations.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}
#endif

} // namespace

#ifdef ELD_TEST_HOOKS
void FettleEvent::FailNextAllocationsForTest(uint32_t count) noexcept
{
    g_failAllocations.store(count, std::memory_order_relaxed);
}
#endif

void* FettleEvent::operator new(size_t size, const std::nothrow_t&) noexcept
{
#ifdef ELD_TEST_HOOKS
    if (ShouldFailAllocation())
        return nullptr;
#endif
    // The size is narrowed to 32 bits for CoreAlloc; a null result reaches Make, which then
    // returns nullptr.
    return CoreAlloc(static_cast<uint32_t>(size));
}

void FettleEvent::operator delete(void* p) noexcept
{
    CoreFree(p);
}

FettleEvent* FettleEvent::Make(Kind kind, HRESULT result, const char16_t* text0, const char16_t* text1,
    const char16_t* text2, uint32_t number0, uint32_t number1, uint32_t number2, uint32_t operation)
{
    FettleEvent* event = new (std::nothrow) FettleEvent(kind);
    if (!event)
        return nullptr;
    event->m_result = result;
    event->m_operation = operation;
    // A null text is kept as empty text: the sink never sees a null string.
    event->m_texts[0] = text0;
    event->m_texts[1] = text1;
    event->m_texts[2] = text2;
    event->m_numbers[0] = number0;
    event->m_numbers[1] = number1;
    event->m_numbers[2] = number2;
    return event;
}

uint32_t FettleEvent::AddRef() noexcept
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t FettleEvent::Release() noexcept
{
    // acq_rel makes every other holder's earlier writes visible to the thread that drops the last
    // reference and deletes the record.
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

void FettleEvent::Fire(IFettleEventSink* sink) const
{
    if (!sink)
        return;
    const char16_t* a = m_texts[0].Data();
    const char16_t* b = m_texts[1].Data();
    const char16_t* c = m_texts[2].Data();
    const uint32_t x = m_numbers[0];
    const uint32_t y = m_numbers[1];
    const uint32_t z = m_numbers[2];
    // Each case passes only the slots that Make filled for that kind, in the order the header's
    // table lists; NetworkDisconnected passes none.
    switch (m_kind) {
    case Kind::NetworkDisconnected: sink->OnNetworkDisconnected(); break;
    case Kind::DownloadStatus: sink->OnDownloadStatus(a, x, y, z); break;
    case Kind::Error: sink->OnError(m_result, static_cast<PatchOperation>(m_operation), a, b, c); break;
    case Kind::PatchBegin: sink->OnPatchBegin(a, x, y); break;
    case Kind::PatchEnd: sink->OnPatchEnd(m_result, a, x, y); break;
    case Kind::FileInUse: sink->OnFileInUse(m_result, a, b); break;
    case Kind::DownloadComplete: sink->OnDownloadComplete(m_result, a, x, y); break;
    case Kind::DecryptStatus: sink->OnDecryptStatus(a, x, y, z); break;
    case Kind::BackupStatus: sink->OnBackupStatus(a, x, y, z); break;
    case Kind::ApplyStatus: sink->OnApplyStatus(a, x, y, z); break;
    case Kind::IterationsBegin: sink->OnApplyForwardIterationsBegin(x); break;
    case Kind::IterationStatus: sink->OnApplyForwardIterationStatus(x, y); break;
    case Kind::IterationsDone: sink->OnApplyForwardIterationsDone(m_result); break;
    }
}
