#pragma once
// CDynArray<T, InlineCount>: the core library's growable array.
//
// With InlineCount > 0 the first InlineCount elements live inside the object
// (not owned: Clear resets them to T{} and keeps the storage); beyond that the
// array moves to heap storage from CoreAlloc, which it owns. Appending to a
// full array grows it to growCapacity(capacity + 1); Reserve is exact.
//
// Elements that are pointers to objects with an owner (GetOwner/SetOwner) can
// be added with AddAttach, which records this array as their owner; RemoveValue
// clears it again.
//
// Not thread-safe.

#include "corelib/CoreAlloc.h"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

// The growth rule of growable arrays: below 5 gives 4; up to 16384 the next
// power of two not below n; above, n raised to a multiple of 16384.
uint32_t growCapacity(uint32_t n) noexcept;

namespace corelib_detail {
template <typename T, uint32_t N> struct InlineSlots {
    T items[N]{};
    T* Get() noexcept { return items; }
};
template <typename T> struct InlineSlots<T, 0> {
    T* Get() noexcept { return nullptr; }
};

template <typename T>
concept OwnedPointer = std::is_pointer_v<T> && requires(T p)
{
    p->GetOwner();
    p->SetOwner(nullptr);
};
} // namespace corelib_detail

template <typename T, uint32_t InlineCount = 0> class CDynArray {
public:
    CDynArray() noexcept : m_data(m_inline.Get()), m_capacity(InlineCount) { }
    CDynArray(const CDynArray& other) : CDynArray() { CopyFrom(other); }
    CDynArray& operator=(const CDynArray& other)
    {
        if (this != &other) {
            Clear();
            CopyFrom(other);
        }
        return *this;
    }
    ~CDynArray() { ReleaseHeap(); }

    uint32_t Count() const noexcept { return m_count; }
    bool IsEmpty() const noexcept { return m_count == 0; }
    uint32_t Capacity() const noexcept { return m_capacity & ~kHeapBit; }
    // True when the storage is heap memory the array owns.
    bool OwnsStorage() const noexcept { return (m_capacity & kHeapBit) != 0; }

    T* Data() noexcept { return m_data; }
    const T* Data() const noexcept { return m_data; }
    T& operator[](uint32_t i) noexcept { return m_data[i]; }
    const T& operator[](uint32_t i) const noexcept { return m_data[i]; }
    T* begin() noexcept { return m_data; }
    T* end() noexcept { return m_data + m_count; }
    const T* begin() const noexcept { return m_data; }
    const T* end() const noexcept { return m_data + m_count; }

    // False when n is below the count or memory runs out; true without a
    // change when n fits the capacity; otherwise moves to exactly n heap
    // elements. Reserve(0) clears.
    [[nodiscard]] bool Reserve(uint32_t n)
    {
        if (n == 0) {
            Clear();
            return true;
        }
        if (n < m_count)
            return false;
        if (n <= Capacity())
            return true;
        return MoveToHeap(n);
    }

    // Sets the count to n: new elements are T{}, removed ones destroyed.
    // Grows exactly. False when memory runs out (nothing changes).
    [[nodiscard]] bool Resize(uint32_t n)
    {
        if (n > Capacity() && !MoveToHeap(n))
            return false;
        while (m_count < n)
            Place(m_count++, T{});
        while (m_count > n)
            Vacate(--m_count);
        return true;
    }

    // Appends a value. False when memory runs out.
    [[nodiscard]] bool Add(T value)
    {
        if (m_count == Capacity()) {
            const uint32_t grown = growCapacity(Capacity() + 1);
            if (grown <= Capacity() || !MoveToHeap(grown))
                return false;
        }
        Place(m_count++, std::move(value));
        return true;
    }

    // Appends the value unless an equal one is present (false then).
    [[nodiscard]] bool AddUnique(const T& value) { return IndexOf(value) < 0 && Add(value); }

    // Appends an element that has no owner yet and makes this array its
    // owner; an element that already has one is refused.
    [[nodiscard]] bool AddAttach(T element) requires corelib_detail::OwnedPointer<T>
    {
        if (!element || element->GetOwner())
            return false;
        if (!Add(element))
            return false;
        element->SetOwner(this);
        return true;
    }

    // Index of the first element equal to value, or -1.
    [[nodiscard]] int32_t IndexOf(const T& value) const noexcept
    {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_data[i] == value)
                return static_cast<int32_t>(i);
        }
        return -1;
    }

    // Removes element i by moving the last element into its place.
    void RemoveAt(uint32_t i)
    {
        if (i >= m_count)
            return;
        --m_count;
        if (i != m_count)
            m_data[i] = std::move(m_data[m_count]);
        Vacate(m_count);
    }

    // Finds the value, clears its owner (for attached elements) and removes
    // it as RemoveAt does. False when absent.
    bool RemoveValue(const T& value)
    {
        const int32_t i = IndexOf(value);
        if (i < 0)
            return false;
        if constexpr (corelib_detail::OwnedPointer<T>)
            m_data[i]->SetOwner(nullptr);
        RemoveAt(static_cast<uint32_t>(i));
        return true;
    }

    // Count 0. Owned heap storage is freed (the array falls back to its
    // in-object storage, or none); in-object storage stays and every slot is
    // reset to T{}.
    void Clear()
    {
        if (OwnsStorage()) {
            ReleaseHeap();
            m_data = m_inline.Get();
            m_capacity = InlineCount;
        } else {
            for (uint32_t i = 0; i < Capacity(); ++i)
                m_data[i] = T{};
        }
        m_count = 0;
    }

private:
    static constexpr uint32_t kHeapBit = 0x80000000u;
    static_assert(InlineCount < kHeapBit);

    // Stores into slot i: in-object slots always hold a live T, heap slots
    // past the count are raw memory.
    void Place(uint32_t i, T&& value)
    {
        if (OwnsStorage())
            new (&m_data[i]) T(std::move(value));
        else
            m_data[i] = std::move(value);
    }
    void Vacate(uint32_t i)
    {
        if (OwnsStorage())
            m_data[i].~T();
        else
            m_data[i] = T{};
    }

    [[nodiscard]] bool MoveToHeap(uint32_t n)
    {
        if (n >= kHeapBit || uint64_t(n) * sizeof(T) > 0xFFFFFFFFu)
            return false;
        T* heap = static_cast<T*>(CoreAlloc(static_cast<uint32_t>(n * sizeof(T))));
        if (!heap)
            return false;
        for (uint32_t i = 0; i < m_count; ++i)
            new (&heap[i]) T(std::move(m_data[i]));
        const uint32_t count = m_count;
        if (OwnsStorage()) {
            ReleaseHeap();
        } else {
            for (uint32_t i = 0; i < Capacity(); ++i)
                m_data[i] = T{};
        }
        m_data = heap;
        m_capacity = n | kHeapBit;
        m_count = count;
        return true;
    }

    // Destroys the live heap elements and frees the heap storage.
    void ReleaseHeap() noexcept
    {
        if (!OwnsStorage())
            return;
        for (uint32_t i = 0; i < m_count; ++i)
            m_data[i].~T();
        CoreFree(m_data);
        m_data = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    void CopyFrom(const CDynArray& other)
    {
        if (other.m_count > Capacity() && !MoveToHeap(other.m_count))
            return;
        for (uint32_t i = 0; i < other.m_count; ++i)
            Place(m_count++, T(other.m_data[i]));
    }

    [[no_unique_address]] corelib_detail::InlineSlots<T, InlineCount> m_inline;
    T* m_data;
    uint32_t m_capacity; // bit 31: heap storage owned by the array
    uint32_t m_count = 0;
};
