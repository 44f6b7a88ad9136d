#pragma once
// The module's own instance number. Every module holds one ModuleInstance for
// its whole life (ModuleInstance::Get), which holds the named mutex
// "<executable name>_<n>": the executable's file name without folder and
// extension, in lower case, and the lowest free n.

#include "corelib/CCriticalSection.h"
#include "corelib/CInstanceMutex.h"
#include "corelib/CoreString.h"

class ModuleInstance {
public:
    ModuleInstance();
    ~ModuleInstance();
    ModuleInstance(const ModuleInstance&) = delete;
    ModuleInstance& operator=(const ModuleInstance&) = delete;

    // The module's instance, made at load time.
    static const ModuleInstance& Get() noexcept;

    // The lower-cased executable name without extension.
    const CoreString& GetName() const noexcept { return m_name; }
    // The instance number as text ("%lu"); "0" when no number could be taken.
    const CoreString& GetNumberText() const noexcept { return m_numberText; }
    uint32_t GetNumber() const noexcept { return m_mutex.GetNumber(); }

private:
    CCriticalSection m_lock;
    CoreString m_name;
    CoreString m_numberText;
    CInstanceMutex m_mutex;
};
