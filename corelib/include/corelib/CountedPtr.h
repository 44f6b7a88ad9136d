#pragma once
// CountedPtr<T>: the holder of one reference to a reference-counted object
// (messages, cipher, key and hash contexts, call results, services). Copying
// takes a reference, destruction and reassignment give one back, so no path
// leaks or releases twice. T needs AddRef() and Release().
//
//     CountedPtr<CCipherContext> cipher = newCipherContext(); // adopts the new object's count
//     CountedPtr<COEMessage> kept(message);                   // takes a reference of its own
//
// A holder is not thread-safe; the object's count is.

#include <cstddef>
#include <new>
#include <utility>

template <typename T> class CountedPtr {
public:
    CountedPtr() noexcept = default;
    CountedPtr(std::nullptr_t) noexcept { }
    // Takes a reference of its own to object (nullptr allowed).
    explicit CountedPtr(T* object) noexcept : m_object(object)
    {
        if (m_object)
            m_object->AddRef();
    }
    CountedPtr(const CountedPtr& other) noexcept : CountedPtr(other.m_object) { }
    CountedPtr(CountedPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) { }
    // From a holder of a derived type.
    template <typename U>
    CountedPtr(const CountedPtr<U>& other) noexcept : CountedPtr(static_cast<T*>(other.Get()))
    {
    }
    template <typename U> CountedPtr(CountedPtr<U>&& other) noexcept : m_object(other.Detach()) { }
    ~CountedPtr() { Reset(); }

    CountedPtr& operator=(const CountedPtr& other) noexcept
    {
        Assign(other.m_object);
        return *this;
    }
    CountedPtr& operator=(CountedPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            if (old)
                old->Release();
        }
        return *this;
    }
    CountedPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    // A holder that takes over the count the caller owns (a new object's
    // first reference, or one handed out with an AddRef).
    static CountedPtr Adopt(T* object) noexcept
    {
        CountedPtr holder;
        holder.m_object = object;
        return holder;
    }

    // Takes a reference to the new object, then gives back the old one.
    void Assign(T* object) noexcept
    {
        if (object)
            object->AddRef();
        T* old = std::exchange(m_object, object);
        if (old)
            old->Release();
    }
    void Reset() noexcept
    {
        if (T* old = std::exchange(m_object, nullptr))
            old->Release();
    }
    // Hands the reference to the caller, who must release it.
    T* Detach() noexcept { return std::exchange(m_object, nullptr); }

    T* Get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    friend bool operator==(const CountedPtr& a, const CountedPtr& b) noexcept
    {
        return a.m_object == b.m_object;
    }
    friend bool operator==(const CountedPtr& a, std::nullptr_t) noexcept { return a.m_object == nullptr; }

private:
    T* m_object = nullptr;
};

// A new object with its first reference in a holder; an empty holder when
// memory runs out (T's class-level operator new returns nullptr).
template <typename T, typename... Args> CountedPtr<T> MakeCounted(Args&&... args)
{
    return CountedPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}
