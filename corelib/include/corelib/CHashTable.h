#pragma once
// CHashTable: the core library's intrusive, chained hash table keyed by a u32.
//
// A node is any struct that carries `uint32_t key` and `Node* hashNext`; the
// table links nodes through hashNext and never copies them. The bucket of a
// key is key % BucketCount(). Bucket counts come from the core prime table
// (the largest primes below 3 x 2^k, k = 2..24), so a table grows 11, 23, 47...
//
// Iteration runs in bucket order (lowest bucket first) and, inside a bucket,
// newest node first. A hint remembers the lowest bucket that may be in use,
// so Begin() need not scan the empty buckets below it every time.
//
// Dispose decides what Clear() and the destructor do with the nodes:
// CHashNodeFree destroys them and returns them to CoreFree (nodes made with
// CoreAlloc), CHashNodeKeep leaves them to their owner.
//
// Not thread-safe: guard a shared table with a lock.

#include "corelib/CoreAlloc.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// The core prime table and its look-ups.
inline constexpr uint32_t kCorePrimeCount = 23;
inline constexpr uint32_t g_corePrimes[kCorePrimeCount] = {11, 23, 47, 89, 191, 383, 761, 1531, 3067, 6143,
    12281, 24571, 49139, 98299, 196597, 393209, 786431, 1572853, 3145721, 6291449, 12582893, 25165813,
    50331599};

// Index of the first of count ascending values that is not below value;
// count when there is none.
uint32_t LowerBoundU32(const uint32_t* values, uint32_t count, uint32_t value) noexcept;
// The first prime of the table not below hint; the last prime when hint is larger.
uint32_t CorePrimeAtLeast(uint32_t hint) noexcept;
// The first prime of the table above count; 0 when there is none.
uint32_t CorePrimeAbove(uint32_t count) noexcept;

struct CHashNodeFree {
    template <typename Node> void operator()(Node* node) const noexcept
    {
        node->~Node();
        CoreFree(node);
    }
};

struct CHashNodeKeep {
    template <typename Node> void operator()(Node*) const noexcept { }
};

template <typename Node, typename Dispose = CHashNodeFree> class CHashTable {
public:
    class Iterator {
    public:
        Node* operator*() const noexcept { return m_node; }
        Node* operator->() const noexcept { return m_node; }
        // Along the chain, then on to the next non-empty bucket.
        Iterator& operator++() noexcept
        {
            m_node = m_node->hashNext;
            while (!m_node && ++m_bucket < m_table->m_bucketCount)
                m_node = m_table->m_buckets[m_bucket];
            return *this;
        }
        bool operator==(const Iterator& other) const noexcept { return m_node == other.m_node; }

    private:
        friend class CHashTable;
        Iterator(const CHashTable* table, uint32_t bucket, Node* node) noexcept
            : m_table(table), m_bucket(bucket), m_node(node)
        {
        }
        const CHashTable* m_table;
        uint32_t m_bucket;
        Node* m_node;
    };

    // A table with exactly bucketCount buckets (0 counts as 1). Buckets are
    // allocated on the first insertion.
    explicit CHashTable(uint32_t bucketCount = g_corePrimes[0]) noexcept
        : m_bucketCount(bucketCount ? bucketCount : 1), m_firstUsed(m_bucketCount)
    {
    }
    CHashTable(const CHashTable&) = delete;
    CHashTable& operator=(const CHashTable&) = delete;
    ~CHashTable()
    {
        Clear();
        CoreFree(m_buckets);
    }

    uint32_t BucketCount() const noexcept { return m_bucketCount; }
    uint32_t Count() const noexcept { return m_count; }
    bool IsEmpty() const noexcept { return m_count == 0; }

    // Links the node at the head of its bucket. False only when the bucket
    // array cannot be allocated (the node is then not linked).
    [[nodiscard]] bool Insert(Node* node) noexcept
    {
        if (!m_buckets && !AllocBuckets())
            return false;
        const uint32_t bucket = node->key % m_bucketCount;
        node->hashNext = m_buckets[bucket];
        m_buckets[bucket] = node;
        ++m_count;
        if (bucket < m_firstUsed)
            m_firstUsed = bucket;
        return true;
    }

    // As Insert, unless a node with the same key is present (false then).
    [[nodiscard]] bool InsertUnique(Node* node) noexcept { return !Find(node->key) && Insert(node); }

    // As Insert, but first rebuilds the table with the next prime when twice
    // the bucket count is below the entry count after this insertion.
    [[nodiscard]] bool InsertGrow(Node* node) noexcept
    {
        if (2ull * m_bucketCount < uint64_t(m_count) + 1) {
            const uint32_t next = CorePrimeAbove(m_bucketCount);
            if (next != 0)
                (void)Rehash(next); // on failure the table keeps its size and still works
        }
        return Insert(node);
    }

    // Rebuilds the table with count buckets. False when the count does not
    // change or the new bucket array cannot be allocated (nothing changes).
    [[nodiscard]] bool Rehash(uint32_t count) noexcept
    {
        if (count == 0 || count == m_bucketCount)
            return false;
        if (!m_buckets) {
            m_bucketCount = count;
            m_firstUsed = count;
            return true;
        }
        Node** old = m_buckets;
        const uint32_t oldCount = m_bucketCount;
        m_buckets = nullptr;
        m_bucketCount = count;
        if (!AllocBuckets()) {
            m_buckets = old;
            m_bucketCount = oldCount;
            return false;
        }
        m_count = 0;
        m_firstUsed = m_bucketCount;
        for (uint32_t b = 0; b < oldCount; ++b) {
            Node* node = old[b];
            while (node) {
                Node* next = node->hashNext;
                // The bucket array was just allocated, so linking cannot fail.
                (void)Insert(node);
                node = next;
            }
        }
        CoreFree(old);
        return true;
    }

    // The newest node with this key, or nullptr.
    Node* Find(uint32_t key) const noexcept
    {
        if (!m_buckets)
            return nullptr;
        for (Node* node = m_buckets[key % m_bucketCount]; node; node = node->hashNext) {
            if (node->key == key)
                return node;
        }
        return nullptr;
    }

    // Unlinks and returns the newest node with this key (nullptr when absent).
    Node* Remove(uint32_t key) noexcept
    {
        Node* node = Find(key);
        if (node)
            Unlink(key % m_bucketCount, node);
        return node;
    }

    // Unlinks a node known to lie in the given bucket.
    void Unlink(uint32_t bucket, Node* node) noexcept
    {
        for (Node** link = &m_buckets[bucket]; *link; link = &(*link)->hashNext) {
            if (*link == node) {
                *link = node->hashNext;
                node->hashNext = nullptr;
                --m_count;
                return;
            }
        }
    }

    // The first entry in bucket order; advances the hint past empty buckets.
    Iterator Begin() noexcept
    {
        if (!m_buckets)
            return End();
        while (m_firstUsed < m_bucketCount && !m_buckets[m_firstUsed])
            ++m_firstUsed;
        if (m_firstUsed == m_bucketCount)
            return End();
        return Iterator(this, m_firstUsed, m_buckets[m_firstUsed]);
    }
    Iterator First() noexcept { return Begin(); }
    Iterator End() const noexcept { return Iterator(this, m_bucketCount, nullptr); }
    Iterator begin() noexcept { return Begin(); }
    Iterator end() const noexcept { return End(); }

    // Empties the table; the buckets stay allocated. Each node goes to
    // Dispose; with CHashNodeKeep the nodes are not touched at all (their
    // owner may already have destroyed them).
    void Clear() noexcept
    {
        if (!m_buckets)
            return;
        if constexpr (std::is_same_v<Dispose, CHashNodeKeep>) {
            std::memset(m_buckets, 0, sizeof(Node*) * m_bucketCount);
            m_count = 0;
            m_firstUsed = m_bucketCount;
            return;
        }
        Dispose dispose;
        for (uint32_t b = 0; b < m_bucketCount; ++b) {
            Node* node = m_buckets[b];
            m_buckets[b] = nullptr;
            while (node) {
                Node* next = node->hashNext;
                dispose(node);
                node = next;
            }
        }
        m_count = 0;
        m_firstUsed = m_bucketCount;
    }

private:
    [[nodiscard]] bool AllocBuckets() noexcept
    {
        const uint64_t bytes = uint64_t(m_bucketCount) * sizeof(Node*);
        if (bytes > 0xFFFFFFFFu)
            return false;
        m_buckets = static_cast<Node**>(CoreAlloc(static_cast<uint32_t>(bytes)));
        if (!m_buckets)
            return false;
        std::memset(m_buckets, 0, static_cast<size_t>(bytes));
        m_firstUsed = m_bucketCount;
        return true;
    }

    Node** m_buckets = nullptr;
    uint32_t m_bucketCount;
    uint32_t m_firstUsed; // never above the lowest non-empty bucket; m_bucketCount when none
    uint32_t m_count = 0;
};

// A table whose bucket count is the first core prime not below a size hint.
template <typename Node, typename Dispose = CHashNodeFree>
class CPrimeHashTable : public CHashTable<Node, Dispose> {
public:
    explicit CPrimeHashTable(uint32_t hint = 0) noexcept : CHashTable<Node, Dispose>(CorePrimeAtLeast(hint))
    {
    }
};
