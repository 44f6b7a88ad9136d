#pragma once
// CFilePatchJob: brings the program files of the installation up to date.
// Every selected entry goes through the states 10 (next file), 20
// (download, or the clean-up of a deletion), 30 (decryption and expansion
// of a forward copy), 40 (apply with backup) and 50 (end of file), starting
// at the entry's start state.
//
// Nothing that fails its digest is installed: a downloaded file is compared
// with its digest, and a decrypted and expanded copy is compared again with
// downloadDigest before it may be applied. The cache records only digests
// computed from the files.
//
// Digests are computed as the bytes are written: a download's while it
// arrives (CPatchJob), a decrypted copy's while decryptCopyFile writes it;
// no file is read back to be checked.
//
// Nothing in the working folders is followed through a link (WorkingFiles.h):
// downloads and decrypted copies are made fresh, a forward copy is read only
// when it is a regular file, and a temp copy that is a link, or lies behind
// one, is never installed (E_INVALIDARG, with a log line naming it).
//
// A failed download, a digest mismatch or an apply failure ends the job with
// its code; a download or copy that failed is removed. A decryption failure
// or a failed clean-up of a deleted file's stale temp copy lets the other
// files go on; the job then ends with the first such failure. A file held by
// a lock elsewhere goes to the in-use list (0x80070020) for the
// self-patcher.
//
// The digest cache is saved at most every kCacheSaveSeconds while the job
// runs and once at its end (and after a revert).

#include "HeldFolders.h"
#include "PatchJob.h"

#include <online/CCipherContext.h>

#include <cstdint>
#include <deque>
#include <vector>

class IFettleDecryptProgress;

class CFilePatchJob final : public CPatchJob {
public:
    static constexpr HRESULT kHashMismatch = static_cast<HRESULT>(0x8004F003); // PATCH_E_HASH
    static constexpr HRESULT kDecryptFailed = static_cast<HRESULT>(0x8004F00E);
    static constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x80070020);
    static constexpr HRESULT kLockViolation = static_cast<HRESULT>(0x80070021);
    // decryptCopyFile's output passed the size the entry declares.
    static constexpr HRESULT kOutputTooLarge = static_cast<HRESULT>(0x800700DF); // ERROR_FILE_TOO_LARGE
    static constexpr double kCacheSaveSeconds = 5.0;

    // Copies the entries and their start states and starts the thread.
    CFilePatchJob(IPatchJobOwner* owner, const PatchSettings& settings, const PatchEntryQueue& entries,
        const StartStateList& startStates);
    ~CFilePatchJob() override;

    uint32_t PatchesApplied() const override { return m_appliedCount.load(); }

protected:
    void Work() override;
    HRESULT Revert() override;
    void EndReport(HRESULT result, uint32_t applied, uint32_t bytes) override;

private:
    enum State : uint32_t {
        kNextFile = 10,
        kDownloadFile = 20,
        kDecryptFile = 30,
        kApplyFile = 40,
        kEndFile = 50
    };

    void SetCurrentFile(const PatchListEntry& entry);
    uint32_t NextFile();
    uint32_t DownloadFile();
    uint32_t DecryptFile();
    uint32_t ApplyFile();
    // 0 when the context ends.
    uint32_t EndFile();
    bool CanApplyNow() const;
    void ReportError(HRESULT code);
    void DropRecord(const CoreWString& path);
    // Records a digest computed from the file's bytes with the file's size
    // and times.
    void Record(const CoreWString& path, const CoreWString& digest);
    // The records changed: saved when kCacheSaveSeconds passed since the
    // last save.
    void SaveCache();
    // Saves them now when they changed.
    void FlushCache();
    // Removes a working copy (and the folders it leaves empty) with the
    // working folders locked.
    HRESULT RemoveWorkingCopy(const CoreWString& itemName, const CoreWString& root);

    PatchEntryQueue m_entries;
    StartStateList m_startStates;
    std::deque<uint32_t> m_downloadKeys; // parallel to the entries: each one's download, 0 for none
    AppliedFiles m_applied;
    std::vector<CoreWString> m_inUse;
    std::vector<CoreWString> m_applyLast;
    std::atomic<uint32_t> m_appliedCount{0};
    uint32_t m_counter = 0;
    PatchListEntry m_current;
    CoreWString m_currentName;
    CoreWString m_installedPath;
    CoreWString m_forwardPath;
    CoreWString m_tempPath;
    CoreWString m_backupPath;
    CoreWString m_itemName; // name, with "applylast/" for apply-last files
    uint32_t m_currentSize = 0;
    uint32_t m_operation = 0;
    CoreWString m_source;
    CoreWString m_destination;
    uint32_t m_startState = kDownloadFile;
    uint32_t m_downloadKey = 0; // the current file's download
    HRESULT m_fileResult = S_OK;
    HRESULT m_deferredFailure = S_OK; // the first failure that let the job go on
    bool m_cacheChanged = false;
    double m_cacheSaved = 0; // steady-clock seconds of the last save
};

// Decrypts (with cipher, unless null) and expands (when inflate) source
// into destination in 256 KiB pieces; the keystream continues across
// pieces and the last piece is unpadded. What comes out is written as it
// comes, in pieces of at most 64 KiB, so memory stays bounded however far a
// copy expands: output past outputLimit bytes stops the copy with
// CFilePatchJob::kOutputTooLarge. With outputDigest, the upper-case
// hexadecimal MD5 of the output, computed as it is written. The source is
// opened with O_NOFOLLOW (a link gives an error) and must be a regular
// file; the destination is made fresh (CreateFreshFile). The observer hears
// bytes read so far and the source's size. A cipher without key material
// gives E_FAIL; open, read, write, decryption and expansion failures their
// codes. On failure the destination may hold part of the output.
[[nodiscard]] HRESULT decryptCopyFile(const CoreWString& source, const CoreWString& destination,
    CCipherContext* cipher, bool inflate, IFettleDecryptProgress* observer, uint64_t outputLimit = UINT64_MAX,
    CoreWString* outputDigest = nullptr);

// decryptCopyFile from the open source to the open destination (both are
// taken over and closed); the source must be a regular file.
[[nodiscard]] HRESULT decryptCopyFd(int source, int destination, CCipherContext* cipher, bool inflate,
    IFettleDecryptProgress* observer, uint64_t outputLimit = UINT64_MAX, CoreWString* outputDigest = nullptr);

// Whether a lock is held on the file elsewhere (another process, or another
// open of it): flock(LOCK_EX | LOCK_NB) on a read-only descriptor, released
// and closed at once. 0x80070020 when held, S_OK otherwise (a missing file
// is not in use, nor is a symbolic link, which is never followed). The file
// is reached through the run's held folders.
[[nodiscard]] HRESULT ProbeFileInUse(const HeldFolders& folders, const CoreWString& path);
