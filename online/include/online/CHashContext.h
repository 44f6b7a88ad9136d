#pragma once
// CHashContext: an incremental MD5 digest (the digest the patch server gives
// for every file). Feed bytes with Update; GetDigest finishes the hash once
// and returns the cached digest from then on; an Update after GetDigest
// starts a new digest.
//
// Reference-counted (count 1 at creation); one thread at a time.

#include "corelib/CountedPtr.h"

#include "corelib/CBuffer.h"
#include "corelib/CRefCounted.h"

#include <cstdint>
#include <memory>

class CHashContext : public CRefCounted {
public:
    CHashContext();
    ~CHashContext() override;

    // Feeds the first count bytes of buffer (all when 0).
    [[nodiscard]] bool Update(const CBuffer& buffer, uint32_t count);
    [[nodiscard]] bool Update(const void* data, uint32_t size);
    // A copy of the digest (16 bytes), finishing the hash the first time.
    [[nodiscard]] bool GetDigest(CBuffer& out);
    // The digest size in bytes.
    uint32_t DigestSize() const noexcept;

private:
    [[nodiscard]] bool Begin();

    struct State;
    std::unique_ptr<State> m_state;
    int m_hash = -1;
    bool m_started = false;
    CBuffer m_digest; // empty until the digest is taken
};

// A new MD5 context (count 1); empty holder when memory runs out.
[[nodiscard]] CountedPtr<CHashContext> newHashContext();
