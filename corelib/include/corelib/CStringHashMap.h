#pragma once
// CStringHashMap: the string-keyed form of CHashTable. The bucket of a key is
// the string's hash (computed once and cached in the string's header) modulo
// the bucket count; equal hashes are told apart by comparing the strings.
// Nodes hold a reference to their key string; Clear and the destructor
// release it. Not thread-safe.

#include "corelib/CHashTable.h"
#include "corelib/CoreString.h"

#include <new>
#include <utility>

template <typename CharT, typename Value> struct CStringHashMapNode {
    uint32_t key; // the name's hash
    CStringHashMapNode* hashNext;
    BasicCoreString<CharT> name;
    Value value;
};

template <typename CharT, typename Value>
class CStringHashMap : public CHashTable<CStringHashMapNode<CharT, Value>> {
    using Base = CHashTable<CStringHashMapNode<CharT, Value>>;

public:
    using Node = CStringHashMapNode<CharT, Value>;
    using String = BasicCoreString<CharT>;

    explicit CStringHashMap(uint32_t bucketHint = 0) noexcept : Base(CorePrimeAtLeast(bucketHint)) { }

    // The value stored under name, or nullptr.
    Value* Find(const String& name) const noexcept
    {
        Node* node = FindNode(name);
        return node ? &node->value : nullptr;
    }

    // Overwrites the value of an existing name, else adds a node holding a
    // reference to name. False only when memory runs out.
    [[nodiscard]] bool Set(const String& name, Value value)
    {
        if (Node* node = FindNode(name)) {
            node->value = std::move(value);
            return true;
        }
        void* memory = CoreAlloc(sizeof(Node));
        if (!memory)
            return false;
        Node* node = new (memory) Node{name.Hash(), nullptr, name, std::move(value)};
        if (!Base::InsertGrow(node)) {
            CHashNodeFree()(node);
            return false;
        }
        return true;
    }

    // Removes and frees the entry; false when the name is absent.
    bool Erase(const String& name) noexcept
    {
        Node* node = FindNode(name);
        if (!node)
            return false;
        Base::Unlink(node->key % Base::BucketCount(), node);
        CHashNodeFree()(node);
        return true;
    }

private:
    Node* FindNode(const String& name) const noexcept
    {
        if (Base::IsEmpty())
            return nullptr;
        const uint32_t hash = name.Hash();
        // Base::Find gives the first node of the chain with this hash; later
        // ones with the same hash follow it in the same chain.
        for (Node* node = Base::Find(hash); node; node = node->hashNext) {
            if (node->key == hash && node->name == name)
                return node;
        }
        return nullptr;
    }
};
