#pragma once
// The two blobs a data check carries between the managers and the patch
// server, and the library's own IOEBuffer.
//
// Iteration state (message 236), written by GetIterationList: an archive
// declaring 'KVXV' 5 and 'KVXP' hashString("nimra"), holding a message
// reference: u32 236, then the body as a buffer (u32 length, bytes). Body
// (version-less, 'Iter' 2, so every IterationSet carries its stamps):
//   u8 flags byte 0; u32 kind value; u32 0 (unused);
//   u32 n, n x {u64 identity, IterationSet}  the dats' histories
//   u32 m, m x {u64 identity, IterationSet}  the stored iterations
//   u32 flags (bit 1 high detail, bit 0 patch-time manager)
//
// Server response (message 185), read by LoadIterationResponse: optionally
// [u32 L][zlib stream] (taken as compressed when n x 10 > L); an archive
// whose version table may declare 'Iter' (none: sets without stamps), a
// message reference of type 185 and the body:
//   u8 flags byte; u32 count, count x u32 values;
//   set map (download sets); set map (extra keys);
//   u32 count, count x u64 extra values;
//   per extra key, sorted: u32 count, count x u32 data ids.
// A set map is u8 prime index, packed u32 entry count, then entries of
// u64 identity and IterationSet. The reader refuses what it cannot trust:
// fewer than 4 bytes, counts beyond the bytes left, an L above 256 MiB
// (not inflated), a prime index of 13 or more (50000 buckets or more), a
// value count other than the download list's length, an extra-value count
// other than the number of extra keys.
#include "kvxfettle/DatManagers.h"
#include "kvxfettle/IterationSet.h"

#include "corelib/CBuffer.h"
#include <online/IOEBuffer.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kvxfettle {

inline constexpr uint32_t kIterationStateType = 236;
inline constexpr uint32_t kIterationResponseType = 185;
inline constexpr uint32_t kTagKVXV = 0x4B565856; // 'KVXV'
inline constexpr uint32_t kTagKVXP = 0x4B565850; // 'KVXP'
// Largest uncompressed response the reader inflates.
inline constexpr uint32_t kMaxResponseLength = 256u << 20;
// Largest prime index a set map may give: 12 is 49139 buckets, 13 the first
// size of 50000 buckets or more.
inline constexpr uint8_t kMaxSetMapPrimeIndex = 12;

struct DatIterationState {
    uint32_t kindValue = 0;
    std::vector<std::pair<uint64_t, IterationSet>> histories;
    std::vector<std::pair<uint64_t, IterationSet>> stored;
    uint32_t flags = 0;
};

[[nodiscard]] bool WriteIterationState(DatIterationState& state, CBuffer& out);
// Reads a response; `out` is filled only on success.
[[nodiscard]] bool ReadIterationResponse(std::span<const uint8_t> bytes, IterationResponse& out);

// The library's buffer object (count 1 at creation). CopyTo(dest, size,
// capacity): n = the smaller of the size and the capacity (a negative
// capacity copies nothing); for n > 0 a null dest is E_POINTER; the full
// size goes to *size when given; S_OK when everything was copied, else
// E_FAIL.
class KVXFettleBuffer final : public IOEBuffer {
public:
    static KVXFettleBuffer* Create(const CBuffer& bytes);
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetSize() override;
    const uint8_t* GetData() override;
    HRESULT CopyTo(void* dest, uint32_t* size, uint32_t capacity) override;

private:
    explicit KVXFettleBuffer(const CBuffer& bytes) : m_bytes(bytes) { }
    ~KVXFettleBuffer() = default;
    CBuffer m_bytes;
    std::atomic<uint32_t> m_refCount{1};
};

} // namespace kvxfettle
