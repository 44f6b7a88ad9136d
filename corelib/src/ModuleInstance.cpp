/*
 * One static ModuleInstance, built when the module is loaded, names m_mutex after the program's
 * file name in lower case without extension. The number returned by Acquire is kept as text, and
 * the destructor releases the mutex.
 */
#include "corelib/ModuleInstance.h"

#include "corelib/PathFunctions.h"

#include <cctype>
#include <string>

namespace {

std::string LowerNameWithoutExtension(std::string name)
{
    const size_t dot = name.rfind('.');
    // dot > 0 keeps a name that only starts with a dot, such as ".tool", whole.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

ModuleInstance g_moduleInstance;

} // namespace

ModuleInstance::ModuleInstance()
{
    std::lock_guard lock(m_lock);
    CoreString program = GetModulePathA();
    StripDirectoryA(program);
    m_name = LowerNameWithoutExtension(std::string(program.View())).c_str();
    const uint32_t number = m_mutex.Acquire(0, m_name.Data());
    m_numberText = std::to_string(number).c_str();
}

ModuleInstance::~ModuleInstance()
{
    std::lock_guard lock(m_lock);
    m_mutex.Release();
}

const ModuleInstance& ModuleInstance::Get() noexcept
{
    return g_moduleInstance;
}
