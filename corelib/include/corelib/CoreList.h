#pragma once
// CoreList<T>: the core library's doubly linked list, a thin wrapper over
// std::list that keeps the names the rest of the library uses. Iterators stay
// valid until their node is erased. Not thread-safe.

#include <cstdint>
#include <list>
#include <new>
#include <utility>

template <typename T> class CoreList {
public:
    using Iterator = typename std::list<T>::iterator;
    using ConstIterator = typename std::list<T>::const_iterator;

    uint32_t Count() const noexcept { return static_cast<uint32_t>(m_items.size()); }
    bool IsEmpty() const noexcept { return m_items.empty(); }

    // Appends a node holding value. False when no node can be allocated.
    [[nodiscard]] bool PushBack(T value) noexcept
    {
        try {
            m_items.push_back(std::move(value));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Moves the first value into out and drops its node. An empty list gives
    // false and leaves out untouched.
    [[nodiscard]] bool PopFront(T& out)
    {
        if (m_items.empty())
            return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    // Unlinks one node (releasing what it holds); returns the next position.
    Iterator Erase(Iterator position) { return m_items.erase(position); }
    void Clear() noexcept { m_items.clear(); }

    Iterator BeginIterator() noexcept { return m_items.begin(); }
    Iterator EndIterator() noexcept { return m_items.end(); }
    Iterator begin() noexcept { return m_items.begin(); }
    Iterator end() noexcept { return m_items.end(); }
    ConstIterator begin() const noexcept { return m_items.begin(); }
    ConstIterator end() const noexcept { return m_items.end(); }

private:
    std::list<T> m_items;
};
