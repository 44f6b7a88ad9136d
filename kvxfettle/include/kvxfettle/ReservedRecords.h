#pragma once
// The controller's own records: data ids 0xFFFF0000 to 0xFFFF0009 (0 is never
// a valid id). Each payload is the body of a core archive (ArchiveFields.h):
// the object's fields one after another, little-endian, no header word. The
// directory entry's format field carries the version the reader gives to the
// record's archive tag.
//
//   id          record              object         tag version   written: format, iteration, mode
//   0xFFFF0001  iteration record    IterationSet   'Iter' 2      2, 0, 1 (store)
//   0xFFFF0003  version stamp       VersionStamp   none          1, 0, 1 (format must be 1)
//   0xFFFF0005  extent stamp        ExtentStamp    none          1, 0, 1 (format must be 1)
//   0xFFFF0006  fix-ups             FixupMap       'Fxup' 1      1, 1, 2 (compress when it helps)
//   0xFFFF0007  overlay iterations  IterationSet   'Iter' 2      2, 2, 2
//   0xFFFF0008  product stamp       GUID           'Pdct' 1      1, 0, 2
//   0xFFFF0009  iteration log       IterationLog   'PCvt' 1, 'Iter' 2 (always)   1, 1, 2
//
// 0xFFFF0000, 0xFFFF0002 and 0xFFFF0004 are reserved and never written.
//
// A record this program writes ends with a check, after the archive body:
// u32 CRC-32 of the data id (u32, little-endian) followed by every payload
// byte before the check, then u32 kRecordCheckTag. A damaged word that still
// decodes (a deletion mark's id, an iteration number, a stamp) changes the
// CRC, and the record is then a failed read, never a different one. The tag
// comes last so that no damaged word reaches both the tag (which, damaged,
// makes the record read as one without its check) and the body. Readers
// of the format decode the object from the payload's start and take no
// notice of the bytes behind it (the archive ends without an error), so
// older readers read such a record as before; a record without the check
// (another writer's, or an earlier version's) is read as it always was.
// Records 0xFFFF0006, 0xFFFF0007 and 0xFFFF0009 are treated like ordinary
// data: compressed when it helps and guarded by iteration
// (IsCompressibleId, RecordEncoding.h); the others are neither.

#include "corelib/CArchive.h"

#include <cstdint>
#include <initializer_list>

namespace kvxfettle {

struct RecordBuffer;

inline constexpr uint32_t kReservedIdFirst = 0xFFFF0000;
inline constexpr uint32_t kReservedIdLast = 0xFFFF0009;
inline constexpr uint32_t kIterationRecordId = 0xFFFF0001;
inline constexpr uint32_t kVersionStampId = 0xFFFF0003;
inline constexpr uint32_t kExtentStampId = 0xFFFF0005;
inline constexpr uint32_t kFixupRecordId = 0xFFFF0006;
inline constexpr uint32_t kOverlayIterationsId = 0xFFFF0007;
inline constexpr uint32_t kProductStampId = 0xFFFF0008;
inline constexpr uint32_t kIterationLogId = 0xFFFF0009;

// Archive tags: the four characters as a big-endian 32-bit value.
inline constexpr uint32_t kTagIter = 0x49746572; // 'Iter'
inline constexpr uint32_t kTagFxup = 0x46787570; // 'Fxup'
inline constexpr uint32_t kTagPdct = 0x50646374; // 'Pdct'
inline constexpr uint32_t kTagPCvt = 0x50437674; // 'PCvt'

inline constexpr uint32_t kIterVersion = 2;
inline constexpr uint32_t kFxupVersion = 1;
inline constexpr uint32_t kPdctVersion = 1;
inline constexpr uint32_t kPCvtVersion = 1;

struct ArchiveTagVersion {
    uint32_t tag;
    uint32_t version;
};

// Writes the object as a plain archive body with the given tag versions into
// `out` (its payload; the format word is left alone). False when the object
// or the archive failed.
[[nodiscard]] bool EncodeArchiveBody(
    CSerializable& object, std::initializer_list<ArchiveTagVersion> versions, RecordBuffer& out);

// Reads the object from a plain archive body with the given tag versions;
// true when the archive ended without an error (a failed read may leave the
// object partly filled).
[[nodiscard]] bool DecodeArchiveBody(CSerializable& object, std::initializer_list<ArchiveTagVersion> versions,
    const uint8_t* bytes, uint32_t size);

// "RCRC" as a little-endian u32: the last word of a record's check.
inline constexpr uint32_t kRecordCheckTag = 0x43524352;
inline constexpr uint32_t kRecordCheckSize = 8;

// The reserved record `dataId` as this program writes it: the archive body
// of EncodeArchiveBody followed by its check.
[[nodiscard]] bool EncodeRecordBody(uint32_t dataId, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, RecordBuffer& out);

// Whether the payload of the reserved record `dataId` matches its check
// (true when it carries none).
[[nodiscard]] bool RecordCheckHolds(uint32_t dataId, const uint8_t* bytes, uint32_t size);

// Reads the reserved record `dataId`: false when it ends with a check that
// its bytes do not match, else DecodeArchiveBody of the bytes before the
// check (all of them when it carries none).
[[nodiscard]] bool DecodeRecordBody(uint32_t dataId, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, const uint8_t* bytes, uint32_t size);

} // namespace kvxfettle
