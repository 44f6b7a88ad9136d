#pragma once
// Result codes of the dat archive's storage layers.
//
// The block files and the file layer report small negative disk error codes
// (0 is success); the journal reports HRESULTs. Both travel in one int32_t, so
// a caller tests for failure with `result != 0` (disk codes) or FAILED()
// (journal codes, which are all negative as well).

#include "platform/Types.h"

#include <cstdint>

namespace kvxfettle {

inline constexpr int32_t kDiskOk = 0;
inline constexpr int32_t kDiskErrFailed = -1; // the system could not flush a file
inline constexpr int32_t kDiskErrOpen = -2; // the file cannot be opened
// The file is in use: another opening holds the lock this one asked for (a
// writer's, or readers' when this one would write). Told from kDiskErrOpen
// by the refused lock itself, so that an archive held by another process is
// never taken for a damaged one, whatever that process does next.
inline constexpr int32_t kDiskErrInUse = -3;
inline constexpr int32_t kDiskErrVersion = -6; // datpack versions do not suit this executable
inline constexpr int32_t kDiskErrPending = -7; // a journal is pending or cannot be replayed
inline constexpr int32_t kDiskErrBadData = -101; // a header or journal-marker rule is broken
inline constexpr int32_t kDiskErrRead = -102; // a read failed or was short
inline constexpr int32_t kDiskErrWrite = -103; // a write failed, was short, or a size would overflow
inline constexpr int32_t kDiskErrClose = -104; // closing failed, or the file was not open
// The block-file base class has no such operation. The same number as
// kDiskErrClose on purpose: callers know one -104, and tell the two apart by
// the call that returned it.
inline constexpr int32_t kDiskErrUnsupported = -104;
inline constexpr int32_t kDiskErrExtend = -105; // extending the file failed
inline constexpr int32_t kDiskErrShortFile = -106; // the file is shorter than its header says

// Flush refused (read-only, or a journal transaction is pending); the journal
// could not be written completely.
inline constexpr HRESULT kJournalErrRefused = MakeHResult(0x8D5C0381u);
// The journal exists but cannot be opened.
inline constexpr HRESULT kJournalErrCannotOpen = MakeHResult(0x8D5C0382u);
// The journal's length, a record's position or its checksum is wrong.
inline constexpr HRESULT kJournalErrBadJournal = MakeHResult(0x8D5C0383u);
// A new journal was asked for while one is still pending.
inline constexpr HRESULT kJournalErrAlreadyPending = MakeHResult(0x8D5C03E1u);
// The header says a journal is pending but there is none.
inline constexpr HRESULT kJournalErrMissing = MakeHResult(0x8D5C03E7u);

} // namespace kvxfettle
