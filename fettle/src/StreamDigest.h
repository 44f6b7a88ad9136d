#pragma once
// StreamDigest: the MD5 of a download, computed while its bytes arrive, so
// that the file is never read back to be checked.
//
// One thread produces the bytes (the host's thread, inside the HTTP pump:
// Add) and another, otherwise idle while it waits for the download, hashes
// them (the job thread: Drain). Add copies each piece into a queue of at
// most kQueueBytes; Drain hashes what is queued, a piece of at most kChunk
// at a time. When the queue is full, Add hashes the queued bytes and its
// own piece itself, so the memory stays bounded and the producer never
// waits longer than the consumer takes for one chunk. The bytes are hashed
// in the order they were added, whoever hashes them.
//
// Complete (producer, at the end of the stream) hashes what is left and
// lets the queue go; Finish (either thread, after Complete) gives the
// digest. Reset starts a new stream (a retried download).

#include "corelib/CoreString.h"

#include <online/CHashContext.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class StreamDigest {
public:
    static constexpr uint32_t kQueueBytes = 4u << 20;
    static constexpr uint32_t kChunk = 256u << 10;

    StreamDigest() = default;
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // Producer: a new stream; what was added before is forgotten.
    void Reset();
    // Producer: the next bytes of the stream.
    void Add(const uint8_t* data, uint32_t size);
    // Consumer: hashes what is queued now.
    void Drain();
    // Producer: the stream ended; hashes the rest and frees the queue.
    void Complete();
    // After Complete: the upper-case hexadecimal MD5 and the number of bytes
    // hashed; an empty text when no digest could be made (no memory).
    CoreWString Finish(uint64_t& length);

private:
    // Hashes size bytes of the queue from position from; called without
    // the lock by the one thread that set m_busy.
    void HashQueued(uint64_t from, uint64_t size);
    void Hash(const uint8_t* data, uint64_t size);
    // Waits (holding lock) until no one hashes, then claims the hashing.
    void Claim(std::unique_lock<std::mutex>& lock);
    void Release(std::unique_lock<std::mutex>& lock);

    std::mutex m_lock;
    std::condition_variable m_idle;
    bool m_busy = false; // someone hashes outside the lock
    CountedPtr<CHashContext> m_hash;
    std::unique_ptr<uint8_t[]> m_queue; // kQueueBytes, made by the first Add that queues
    uint64_t m_read = 0; // stream position hashed (or being hashed) up to
    uint64_t m_write = 0; // stream position added up to
    bool m_failed = false;
    bool m_complete = false;
};
