/*
 * Claims a named mutex "base_N" so that each running instance holds its own number. The number
 * stays held until Release closes the mutex.
 */
#include "corelib/CInstanceMutex.h"

#include "corelib/PathFunctions.h"

#include <string>

CInstanceMutex::CInstanceMutex(const char* baseName, bool acquireNow, uint32_t firstNumber)
    : m_baseName(baseName)
{
    if (acquireNow)
        Acquire(firstNumber);
}

uint32_t CInstanceMutex::Acquire(uint32_t firstNumber, const char* baseName)
{
    // Already holding a number returns it unchanged, and baseName is then ignored.
    if (m_number != 0)
        return m_number;
    if (baseName && baseName[0])
        m_baseName = baseName;
    if (m_baseName.IsEmpty()) {
        // The default base is the module's file name without its folder.
        m_baseName = GetModulePathA();
        StripDirectoryA(m_baseName);
    }

    const std::string base(m_baseName.View());
    const uint32_t first = firstNumber != 0 ? firstNumber : 1;
    // A nonzero firstNumber tries only that number; zero searches from 1 to kSearchLimit. The n >=
    // first test stops the loop if ++n wraps past UINT32_MAX.
    const uint32_t last = firstNumber != 0 ? firstNumber : kSearchLimit;
    for (uint32_t n = first; n >= first && n <= last; ++n) {
        const std::string name = base + "_" + std::to_string(n);
        switch (m_mutex.Create(name)) {
        case platform::NamedMutex::Result::Created:
            m_number = n;
            m_fullName = name.c_str();
            return n;
        case platform::NamedMutex::Result::AlreadyExists:
        // Taken or failing names are skipped, and 0 means none was claimed.
        case platform::NamedMutex::Result::Failed: break;
        }
    }
    return 0;
}

void CInstanceMutex::Release() noexcept
{
    m_mutex.Close();
    // Zero marks that no number is held, so Acquire may claim one again.
    m_number = 0;
    m_fullName.Empty();
}
