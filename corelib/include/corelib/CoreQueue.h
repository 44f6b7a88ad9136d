#pragma once
// CoreQueue<T>: the core library's first-in first-out queue, a thin wrapper
// over std::deque. Its destructor removes the items from the back, destroying
// each (a queue of owning pointers frees its objects newest first). Not
// thread-safe.

#include <cstdint>
#include <deque>
#include <new>
#include <utility>

template <typename T> class CoreQueue {
public:
    CoreQueue() = default;
    CoreQueue(const CoreQueue&) = delete;
    CoreQueue& operator=(const CoreQueue&) = delete;
    ~CoreQueue() { Clear(); }

    uint32_t Count() const noexcept { return static_cast<uint32_t>(m_items.size()); }
    bool IsEmpty() const noexcept { return m_items.empty(); }

    // Adds an item at the back. False when memory runs out.
    [[nodiscard]] bool Push(T item) noexcept
    {
        try {
            m_items.push_back(std::move(item));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Moves the front item into out; false (out untouched) when empty.
    [[nodiscard]] bool Pop(T& out)
    {
        if (m_items.empty())
            return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    // The front item and item i counted from the front; the queue must hold them.
    T& Front() noexcept { return m_items.front(); }
    T& operator[](uint32_t i) noexcept { return m_items[i]; }

    // Removes every item, from the back.
    void Clear() noexcept
    {
        while (!m_items.empty())
            m_items.pop_back();
    }

private:
    std::deque<T> m_items;
};
