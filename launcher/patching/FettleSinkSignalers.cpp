/*
 * Keeps two process-wide atomic counts of live signallers, raised in each constructor and lowered
 * in each destructor. Every constructor also registers the two meta-types, so queued delivery
 * works whichever object is made first.
 */
#include "patching/FettleSinkSignalers.h"

#include <atomic>

namespace {

std::atomic<int> s_eventSignalers{0};
std::atomic<int> s_resultSignalers{0};

} // namespace

void RegisterFettleMetaTypes()
{
    qRegisterMetaType<HRESULT>("HRESULT");
    qRegisterMetaType<PatchOperation>("PatchOperation");
}

FettleEventSinkSignaler::FettleEventSinkSignaler()
{
    RegisterFettleMetaTypes();
    ++s_eventSignalers;
}

FettleEventSinkSignaler::~FettleEventSinkSignaler()
{
    --s_eventSignalers;
}

int FettleEventSinkSignaler::InstanceCount()
{
    return s_eventSignalers;
}

FettleAsyncResultSinkSignaler::FettleAsyncResultSinkSignaler()
{
    RegisterFettleMetaTypes();
    ++s_resultSignalers;
}

FettleAsyncResultSinkSignaler::~FettleAsyncResultSinkSignaler()
{
    --s_resultSignalers;
}

int FettleAsyncResultSinkSignaler::InstanceCount()
{
    return s_resultSignalers;
}
