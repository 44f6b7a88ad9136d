#pragma once
// FettleEvent: one event of a patch operation on its way from the
// operation's thread to the host's event sink, with copies of the sink
// call's arguments. One kind per IFettleEventSink callback:
//
//   kind                    fires                            arguments kept
//   NetworkDisconnected     OnNetworkDisconnected            -
//   DownloadStatus          OnDownloadStatus                 name, number, file bytes, operation bytes
//   Error                   OnError                          result, operation, name, source, destination
//   PatchBegin              OnPatchBegin                     name, number, bytes
//   PatchEnd                OnPatchEnd                       result, name, number, bytes downloaded
//   FileInUse               OnFileInUse                      result, name, file name
//   DownloadComplete        OnDownloadComplete               result, name, number, bytes downloaded
//   DecryptStatus           OnDecryptStatus                  name, number, bytes decrypted, bytes in file
//   BackupStatus            OnBackupStatus                   name, number, bytes backed up, bytes in file
//   ApplyStatus             OnApplyStatus                    name, number, bytes applied, bytes in file
//   IterationsBegin         OnApplyForwardIterationsBegin    total
//   IterationStatus         OnApplyForwardIterationStatus    current, total
//   IterationsDone          OnApplyForwardIterationsDone     result
//
// Strings are counted copies (a null string is kept, and fired, as empty
// text), so a record made on one thread is fired and freed on another.
// Reference-counted atomically, count 1 at creation; allocated and freed
// through the module's allocator.

#include "fettle/IFettleEventSink.h"

#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class FettleEvent {
public:
    enum class Kind : uint32_t {
        NetworkDisconnected,
        DownloadStatus,
        Error,
        PatchBegin,
        PatchEnd,
        FileInUse,
        DownloadComplete,
        DecryptStatus,
        BackupStatus,
        ApplyStatus,
        IterationsBegin,
        IterationStatus,
        IterationsDone,
    };

    // A new record (count 1), or nullptr when no memory is left. The texts
    // and numbers are read by kind, as the table above lists them:
    // texts[0..2] in the order name, second, third; numbers[0..2] in the
    // order of the call's unsigned arguments.
    [[nodiscard]] static FettleEvent* Make(Kind kind, HRESULT result, const char16_t* text0,
        const char16_t* text1, const char16_t* text2, uint32_t number0, uint32_t number1, uint32_t number2,
        uint32_t operation = 0);

    uint32_t AddRef() noexcept;
    // Frees the record at 0.
    uint32_t Release() noexcept;

    // Calls the sink operation of the record's kind with the kept arguments.
    void Fire(IFettleEventSink* sink) const;

    Kind GetKind() const noexcept { return m_kind; }

    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;

#ifdef ELD_TEST_HOOKS
    // Test seam: the next `count` calls of Make fail as if memory were
    // exhausted (0 ends it).
    static void FailNextAllocationsForTest(uint32_t count) noexcept;
#endif

private:
    FettleEvent(Kind kind) noexcept : m_kind(kind)
    {
    }
    ~FettleEvent() = default;

    std::atomic<uint32_t> m_refCount{1};
    Kind m_kind;
    HRESULT m_result = S_OK;
    uint32_t m_operation = 0;
    CoreWString m_texts[3];
    uint32_t m_numbers[3] = {};
};
