#pragma once
// CDataPatchJob: brings the installation's dat files up to date through the
// dat library's manager. On its thread: the manager's iteration names are
// checked (each must be a safe relative path, and no two may download into
// one file; one bad name ends the job with E_INVALIDARG before any
// download) and queued for download from the
// server base + "/" + name into the forward folder; the manager's commit
// (WriteHistory) is started and waited for; then each downloaded iteration,
// in the manager's order, is read, its file deleted (with the folders it
// leaves empty) and its bytes handed to the manager (StoreForwardIteration):
// a kill can never leave the file of a stored iteration behind. A refused
// iteration's file is written back, and a failure ends the loop; the
// iterations stored before it stay stored.
//
// Iterations are applied in order only, and the run stops at the first that
// fails: a failed commit (its stored items come before the downloads) ends
// the job with its code before any download is stored, so that no later
// iteration is applied ahead of an earlier one the next run would then
// apply over it. (The manager refuses an iteration whose earlier one is not
// applied as well.)
//
// The commit's wait is bounded: it ends when the manager reports done (its
// result reaches the host in the done event; a failed commit ends the job
// with its code), when the job is aborted (E_ABORT), or when no begin or
// status report has come for kCommitSilenceSeconds of the game clock
// (E_FAIL). The commit's
// progress sink is reference-counted and keeps one reference until the
// manager reports done, so a report the manager makes after the job gave
// up touches nothing freed (the sink, detached, then forwards nothing).
//
// A job made without a check reply (the reply carried no blob for the
// manager) ends with E_FAIL.
//
// The job owns one reference of the manager and the library handle; both
// are released when it is destroyed.

#include "PatchJob.h"

#include "kvxfettle/IForwardPatchingManager.h"

#include <atomic>
#include <cstdint>

class CDataCommitSink;

class CDataPatchJob final : public CPatchJob {
public:
    static constexpr double kCommitSilenceSeconds = 600;
    static constexpr uint32_t kNameCapacity = 1024;
    static constexpr uint32_t kOpStore = 4;

    // Takes over one reference of manager and the library handle (may be
    // null) and starts the thread.
    CDataPatchJob(IPatchJobOwner* owner, const PatchSettings& settings,
        kvxfettle::IForwardPatchingManager* manager, void* library, bool hasReply);
    ~CDataPatchJob() override;

    uint32_t PatchesApplied() const override { return m_stored.load(); }

protected:
    void Work() override;
    // Stored iterations are the dat library's: nothing to undo here.
    HRESULT Revert() override { return S_OK; }
    void EndReport(HRESULT result, uint32_t applied, uint32_t bytes) override;

private:
    struct Iteration {
        CoreString name;
        CoreWString wideName;
        uint32_t size = 0;
        uint32_t download = 0; // its download's key
    };

    [[nodiscard]] HRESULT ApplyIterations();
    // S_OK once the manager reported done, its result in committed (a
    // failure logged and sent to the host as an error); E_ABORT or E_FAIL
    // when the wait gave up.
    [[nodiscard]] HRESULT WaitForCommit(CDataCommitSink* sink, HRESULT& committed);
    [[nodiscard]] HRESULT StoreIteration(const Iteration& iteration, uint32_t number);
    // Deletes the downloaded file of `name` (at `target`) and the folders it
    // leaves empty, with the working folders locked; a failure is logged.
    void RemoveIterationFile(const CoreWString& name, const CoreWString& target);
    // Writes the bytes of a refused iteration back to a fresh `target`; a
    // failure is logged.
    void PutBackIterationFile(const CoreWString& target, const CBuffer& bytes);

    kvxfettle::IForwardPatchingManager* m_manager;
    void* m_library;
    bool m_hasReply;
    std::atomic<uint32_t> m_stored{0};
};
