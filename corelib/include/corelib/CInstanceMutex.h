#pragma once
// Instance numbering: several processes of one executable (or several copies
// of the core library in one process) tell themselves apart by holding the
// system-wide named mutex "<base name>_<n>" with the lowest free n. Numbers of
// ended processes are reused. The default log file names itself after it.

#include "corelib/CoreString.h"

#include <platform/NamedMutex.h>

#include <cstdint>

class CInstanceMutex {
public:
    // Names tried by one search before it gives up holding nothing.
    static constexpr uint32_t kSearchLimit = 1000;

    // Takes the base name (nullptr or "": the executable's file name); with
    // acquireNow, acquires at once from firstNumber.
    explicit CInstanceMutex(
        const char* baseName = nullptr, bool acquireNow = false, uint32_t firstNumber = 0);
    ~CInstanceMutex() { Release(); }
    CInstanceMutex(const CInstanceMutex&) = delete;
    CInstanceMutex& operator=(const CInstanceMutex&) = delete;

    // Returns the number held. When none is held: a non-empty baseName
    // replaces the base name, and an empty base name becomes the executable's
    // file name (extension kept); then "<base>_<n>" is tried for n = 1, 2, ...
    // and the first free name is held. With firstNumber > 0 only that number is
    // tried. 0 when no name could be taken.
    uint32_t Acquire(uint32_t firstNumber = 0, const char* baseName = nullptr);
    // Gives the held name up; the number becomes 0.
    void Release() noexcept;

    uint32_t GetNumber() const noexcept { return m_number; }
    const CoreString& GetBaseName() const noexcept { return m_baseName; }
    // "<base>_<n>" of the held name; empty when none is held.
    const CoreString& GetFullName() const noexcept { return m_fullName; }

private:
    platform::NamedMutex m_mutex;
    CoreString m_baseName;
    uint32_t m_number = 0;
    CoreString m_fullName;
};
