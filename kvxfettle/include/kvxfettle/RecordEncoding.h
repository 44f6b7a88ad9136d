#pragma once
// Compression of dat record payloads. A compressed payload (directory entry
// flag bit 0) is, little-endian:
//
//   offset  size  field
//      0      4   u32 length of the uncompressed payload
//      4      n   one zlib stream (RFC 1950) of the uncompressed payload
//
// and the entry's payload length is 4 + n. The record buffer's second word
// (the entry's format) travels unchanged between the two forms.
//
// Payloads of 16 bytes or less are never compressed, and a compressed form
// is kept only when it saves at least a fifth of the bytes or at least
// 512000 bytes, so that reading cheap-to-store records does not pay for
// decompression. A compressed form is also never kept below 16 bytes (the
// smallest compressed payload a reader accepts), nor for a payload larger
// than kMaxUncompressedLength (the largest a reader expands).

#include "kvxfettle/RecordBuffer.h"

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kCompressedLengthSize = 4;
// The smallest compressed payload: shorter ones are refused on both sides.
inline constexpr uint32_t kMinCompressedPayload = 16;
// The largest uncompressed length a compressed payload may announce; a
// record beyond it is stored as it is.
inline constexpr uint32_t kMaxUncompressedLength = 0x40000000;
// Deflate cannot expand one byte into more than 1032 (a 258-byte match in
// two bits): a longer announced length is a lie of a damaged record.
inline constexpr uint32_t kMaxInflateRatio = 1032;

// Data ids whose payloads may be stored compressed: every id below
// 0xFFFF0000, and of the reserved ids only 0xFFFF0006, 0xFFFF0007 and
// 0xFFFF0009.
bool IsCompressibleId(uint32_t dataId);

// Whether a payload of `payloadLength` bytes whose zlib stream is
// `streamLength` bytes is kept compressed (the stream must also fit in
// payloadLength - 5 bytes).
bool KeepsCompressedForm(uint64_t payloadLength, uint64_t streamLength);

// Compresses the source payload into `target` (its own object): true when
// `target` now holds the compressed form, false when the source is to be
// stored as it is. `target` is changed either way.
[[nodiscard]] bool CompressRecord(const RecordBuffer& source, RecordBuffer& target);

// Expands a compressed payload into `target`: true when it holds exactly the
// announced number of bytes. False, with `target` empty, for a payload below
// 16 bytes, an announced length beyond the limits above (checked before
// anything is allocated), a damaged stream, or one that ends short of or runs
// past the announced length.
[[nodiscard]] bool DecompressRecord(const RecordBuffer& source, RecordBuffer& target);

} // namespace kvxfettle
