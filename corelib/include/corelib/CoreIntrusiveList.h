#pragma once
// CoreIntrusiveList<T>: a doubly linked list whose nodes carry their own
// links. T derives from CoreIntrusiveListNode; the list neither allocates nor
// frees nodes, and a node lies in at most one list at a time. Not thread-safe.

struct CoreIntrusiveListNode {
    CoreIntrusiveListNode* listPrev = nullptr;
    CoreIntrusiveListNode* listNext = nullptr;
};

template <typename T> class CoreIntrusiveList {
public:
    CoreIntrusiveList() = default;
    CoreIntrusiveList(const CoreIntrusiveList&) = delete;
    CoreIntrusiveList& operator=(const CoreIntrusiveList&) = delete;

    bool IsEmpty() const noexcept { return m_first == nullptr; }
    T* First() const noexcept { return static_cast<T*>(m_first); }
    T* Last() const noexcept { return static_cast<T*>(m_last); }
    static T* Next(const T* node) noexcept { return static_cast<T*>(node->listNext); }
    static T* Prev(const T* node) noexcept { return static_cast<T*>(node->listPrev); }

    // Links node before `before`, or at the end when before is nullptr.
    void InsertBefore(T* node, T* before = nullptr) noexcept
    {
        CoreIntrusiveListNode* n = node;
        CoreIntrusiveListNode* b = before;
        n->listNext = b;
        n->listPrev = b ? b->listPrev : m_last;
        if (n->listPrev)
            n->listPrev->listNext = n;
        else
            m_first = n;
        if (b)
            b->listPrev = n;
        else
            m_last = n;
    }

    // Unlinks a node of this list.
    void Remove(T* node) noexcept
    {
        CoreIntrusiveListNode* n = node;
        if (n->listPrev)
            n->listPrev->listNext = n->listNext;
        else
            m_first = n->listNext;
        if (n->listNext)
            n->listNext->listPrev = n->listPrev;
        else
            m_last = n->listPrev;
        n->listPrev = nullptr;
        n->listNext = nullptr;
    }

private:
    CoreIntrusiveListNode* m_last = nullptr;
    CoreIntrusiveListNode* m_first = nullptr;
};
