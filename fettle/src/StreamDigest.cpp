/*
 * Computes one MD5 over a byte stream whose bytes are queued by one thread and hashed by whichever
 * thread gets there. m_read and m_write are ever-growing stream positions, and a position's place
 * in the ring queue is that position modulo kQueueBytes. m_busy, guarded by m_lock, lets only one
 * thread hash outside the lock at a time, and each hasher takes the bytes starting at m_read, so
 * the bytes reach the hash context in stream order. Reset, then Add and Drain, then Complete and
 * Finish is the order the state expects.
 */
#include "StreamDigest.h"

#include "corelib/HexText.h"

#include <algorithm>
#include <cstring>
#include <new>

void StreamDigest::Claim(std::unique_lock<std::mutex>& lock)
{
    // The predicate wait absorbs spurious wakeups and also waits out a Drain that is between
    // chunks.
    m_idle.wait(lock, [this] { return !m_busy; });
    m_busy = true;
}

void StreamDigest::Release(std::unique_lock<std::mutex>& lock)
{
    m_busy = false;
    // The lock is dropped before notifying so woken waiters need not block on it, then taken back
    // because callers expect it held.
    lock.unlock();
    m_idle.notify_all();
    lock.lock();
}

void StreamDigest::Reset()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Waiting for any hasher keeps a running HashQueued from feeding the context that is about to
    // be replaced; a null context marks the stream failed.
    m_idle.wait(lock, [this] { return !m_busy; });
    m_hash = newHashContext();
    m_failed = !m_hash;
    m_read = 0;
    m_write = 0;
    m_complete = false;
}

void StreamDigest::Hash(const uint8_t* data, uint64_t size)
{
    while (size > 0 && !m_failed) {
        // Once m_failed is set, the rest of the data is skipped, and Finish will give an empty
        // text.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size, kChunk));
        if (!m_hash || !m_hash->Update(data, piece))
            m_failed = true;
        data += piece;
        size -= piece;
    }
}

void StreamDigest::HashQueued(uint64_t from, uint64_t size)
{
    while (size > 0) {
        // With kQueueBytes of 4194304, from 4194000 and size 1000 give a piece of 304 at offset
        // 4194000, then 696 at offset 0.
        const uint64_t at = from % kQueueBytes;
        const uint64_t piece = std::min(size, kQueueBytes - at);
        Hash(m_queue.get() + at, piece);
        from += piece;
        size -= piece;
    }
}

void StreamDigest::Add(const uint8_t* data, uint32_t size)
{
    if (size == 0)
        return;
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_queue)
        m_queue.reset(new (std::nothrow) uint8_t[kQueueBytes]);
    // m_write - m_read counts queued bytes not yet finished hashing, including a chunk Drain is
    // hashing now, so a chunk in flight is never overwritten.
    if (m_queue && m_write - m_read + size <= kQueueBytes) {
        uint64_t from = m_write;
        const uint8_t* bytes = data;
        uint32_t left = size;
        while (left > 0) {
            const uint64_t at = from % kQueueBytes;
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kQueueBytes - at));
            std::memcpy(m_queue.get() + at, bytes, piece);
            from += piece;
            bytes += piece;
            left -= piece;
        }
        m_write += size;
        return;
    }
    // The queue is full (or could not be made): this thread hashes what is
    // queued, then its own piece.
    Claim(lock);
    // Claim has waited out any Drain, so this snapshot covers exactly the bytes still unhashed and
    // they are hashed before data, keeping the order.
    const uint64_t from = m_read;
    const uint64_t queued = m_write - m_read;
    lock.unlock();
    HashQueued(from, queued);
    Hash(data, size);
    lock.lock();
    m_write += size;
    // Every byte up to the new m_write is now hashed, so the queue counts as empty.
    m_read = m_write;
    Release(lock);
}

void StreamDigest::Drain()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // m_busy is set directly because the loop test already found it clear under the lock; if
    // another thread hashes, Drain returns and leaves the rest to it or to a later call.
    while (!m_busy && m_read < m_write) {
        const uint64_t from = m_read;
        const uint64_t size = std::min<uint64_t>(m_write - m_read, kChunk);
        m_busy = true;
        lock.unlock();
        HashQueued(from, size);
        lock.lock();
        m_read = from + size;
        Release(lock);
    }
}

void StreamDigest::Complete()
{
    std::unique_lock<std::mutex> lock(m_lock);
    Claim(lock);
    const uint64_t from = m_read;
    const uint64_t queued = m_write - m_read;
    lock.unlock();
    HashQueued(from, queued);
    lock.lock();
    m_read = m_write;
    // Freeing the queue means any later Add allocates a new one.
    m_queue.reset();
    m_complete = true;
    Release(lock);
}

CoreWString StreamDigest::Finish(uint64_t& length)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait(lock, [this] { return !m_busy; });
    // length counts every byte added, even when the digest fails and the text is empty.
    length = m_write;
    CBuffer digest;
    if (!m_complete || m_failed || !m_hash || !m_hash->GetDigest(digest))
        return CoreWString();
    return BufferToHex(digest).ToWide(kCodePageUtf8);
}
