/*
 * Decides whether a record payload is worth storing compressed and converts between the two forms
 * with zlib. A compressed payload starts with the uncompressed length as a little-endian 32-bit
 * word, followed by the compress2 stream. CompressRecord and DecompressRecord keep that layout,
 * and KeepsCompressedForm sets when compression pays.
 */
#include "kvxfettle/RecordEncoding.h"

#include "corelib/LittleEndian.h"

#include <zlib.h>

namespace kvxfettle {

namespace {

constexpr uint32_t kSmallestCompressible = 17;
// A compressed form may be kept when it saves this much, whatever the ratio.
constexpr uint64_t kWorthwhileSaving = 512000;

} // namespace

bool IsCompressibleId(uint32_t dataId)
{
    return dataId < 0xFFFF0000u || dataId == 0xFFFF0006u || dataId == 0xFFFF0007u || dataId == 0xFFFF0009u;
}

bool KeepsCompressedForm(uint64_t payloadLength, uint64_t streamLength)
{
    const uint64_t p = payloadLength;
    const uint64_t n = streamLength;
    if (p < kSmallestCompressible || p > kMaxUncompressedLength || n + 5 > p)
        return false;
    // Stored below 16 bytes it could not be read back (and would be refused
    // by the write): 17 zero bytes deflate to 11.
    if (kCompressedLengthSize + n < kMinCompressedPayload)
        return false;
    // 64-bit products: 10 * n leaves 32 bits above 429 MB.
    return !(10 * n > 8 * p && p - n < kWorthwhileSaving);
}

[[nodiscard]] bool CompressRecord(const RecordBuffer& source, RecordBuffer& target)
{
    const uint32_t p = source.PayloadLength();
    if (p < kSmallestCompressible || p > kMaxUncompressedLength)
        return false;
    target.SetPayloadLength(p);
    // The output room caps the stream 5 bytes short of the payload. A longer stream makes
    // compress2 fail, as KeepsCompressedForm would refuse it anyway.
    uLongf n = p - 5;
    if (compress2(target.Payload() + kCompressedLengthSize, &n, source.Payload(), p, Z_DEFAULT_COMPRESSION) !=
        Z_OK)
        return false;
    if (!KeepsCompressedForm(p, n))
        return false;
    StoreLE32(target.Payload(), p);
    target.SetPayloadLength(static_cast<uint32_t>(kCompressedLengthSize + n));
    target.format = source.format;
    return true;
}

[[nodiscard]] bool DecompressRecord(const RecordBuffer& source, RecordBuffer& target)
{
    target.SetPayloadLength(0);
    const uint32_t q = source.PayloadLength();
    if (q < kMinCompressedPayload)
        return false;
    const uint32_t u = LoadLE32(source.Payload());
    const uint64_t stream = q - kCompressedLengthSize;
    // The announced length is bounded before it sizes the target buffer.
    if (u > kMaxUncompressedLength || u > kMaxInflateRatio * stream)
        return false;
    target.SetPayloadLength(u);
    target.format = source.format;
    uLongf produced = u;
    uLong consumed = static_cast<uLong>(stream);
    const int rc =
        uncompress2(target.Payload(), &produced, source.Payload() + kCompressedLengthSize, &consumed);
    if (rc != Z_OK || produced != u) {
        target.SetPayloadLength(0);
        return false;
    }
    return true;
}

} // namespace kvxfettle
