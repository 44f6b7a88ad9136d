#pragma once
// CHashMap<Value>: the u32-keyed map form of CHashTable. Each entry is one
// CoreAlloc node {key, link, value}; the table grows by the prime rule as
// entries are added. Not thread-safe.

#include "corelib/CHashTable.h"

#include <new>
#include <utility>

template <typename Value> struct CHashMapNode {
    uint32_t key;
    CHashMapNode* hashNext;
    Value value;
};

template <typename Value> class CHashMap : public CHashTable<CHashMapNode<Value>> {
    using Base = CHashTable<CHashMapNode<Value>>;

public:
    using Node = CHashMapNode<Value>;

    explicit CHashMap(uint32_t bucketHint = 0) noexcept : Base(CorePrimeAtLeast(bucketHint)) { }

    // The value stored under key, or nullptr.
    Value* Find(uint32_t key) const noexcept
    {
        Node* node = Base::Find(key);
        return node ? &node->value : nullptr;
    }

    // Overwrites the value of an existing key, else adds a node. False only
    // when memory runs out (the map is then unchanged).
    [[nodiscard]] bool Set(uint32_t key, Value value)
    {
        if (Node* node = Base::Find(key)) {
            node->value = std::move(value);
            return true;
        }
        void* memory = CoreAlloc(sizeof(Node));
        if (!memory)
            return false;
        Node* node = new (memory) Node{key, nullptr, std::move(value)};
        if (!Base::InsertGrow(node)) {
            CHashNodeFree()(node);
            return false;
        }
        return true;
    }

    // Removes and frees the entry; false when the key is absent.
    bool Erase(uint32_t key) noexcept
    {
        Node* node = Base::Remove(key);
        if (!node)
            return false;
        CHashNodeFree()(node);
        return true;
    }
};
