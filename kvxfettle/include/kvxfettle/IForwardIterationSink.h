#pragma once
// IForwardIterationSink: the progress interface the caller of a dat
// manager's WriteHistory implements. The manager reports the commit of the
// iterations through it: begin (total steps, only when there is at least
// one), a status after each step, then done with the commit's result, once.
// The patch-time manager calls it on its commit worker's thread; the caller
// keeps the sink alive until done has been reported.
//
// Slots: 0-2 IUnknown, 3 begin, 4 status, 5 done.
#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

namespace kvxfettle {

class IForwardIterationSink : public IUnknown {
public:
    virtual void OnApplyForwardIterationsBegin(uint32_t totalSteps) = 0;
    virtual void OnApplyForwardIterationStatus(uint32_t stepsDone, uint32_t totalSteps) = 0;
    virtual void OnApplyForwardIterationsDone(HRESULT result) = 0;

protected:
    ~IForwardIterationSink() = default;
};

} // namespace kvxfettle
