#pragma once
// The progress interfaces a patch operation's work reports through (all on
// the operation's own thread). FettleSinkProxy implements each of them.

#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

// Decryption of a downloaded file.
class IFettleDecryptProgress : public IUnknown {
public:
    virtual void OnDecryptProgress(uint32_t bytes, uint32_t bytesInFile) = 0;

protected:
    ~IFettleDecryptProgress() = default;
};

// The copy steps of applying a file: the backup of the installed version,
// then the new version; progress counts for the phase begun last.
class IFettleCopyProgress : public IUnknown {
public:
    virtual void OnBackupPhase() = 0;
    virtual void OnApplyPhase() = 0;
    virtual void OnCopyProgress(uint32_t bytes, uint32_t bytesInFile) = 0;

protected:
    ~IFettleCopyProgress() = default;
};

// {38FC1A65-74A0-42A6-9B7A-A9FB11788B59}
inline constexpr IID IID_IFettleForwardIterationProgress = {
    0x38FC1A65, 0x74A0, 0x42A6, {0x9B, 0x7A, 0xA9, 0xFB, 0x11, 0x78, 0x8B, 0x59}};

// The dat-file manager's commit of forward iterations (slots 3-5 as the
// manager calls them): begin, status, done.
class IFettleForwardIterationProgress : public IUnknown {
public:
    virtual void OnIterationsBegin(uint32_t total) = 0;
    virtual void OnIterationStatus(uint32_t current, uint32_t total) = 0;
    virtual void OnIterationsDone(HRESULT result) = 0;

protected:
    ~IFettleForwardIterationProgress() = default;
};
