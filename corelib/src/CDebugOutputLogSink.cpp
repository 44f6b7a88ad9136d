/*
 * Log sink that copies text to stderr only when the environment switch holds something other than
 * empty or "0".
 */
#include "corelib/CDebugOutputLogSink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

CDebugOutputLogSink::CDebugOutputLogSink() noexcept
{
    const char* value = std::getenv(kEnvironmentSwitch);
    m_enabled = value && value[0] && std::strcmp(value, "0") != 0;
}

uint32_t CDebugOutputLogSink::Write(uint32_t, uint32_t, const char* text)
{
    if (m_enabled && text)
        std::fputs(text, stderr); // one call: lines of several threads never mix
    // Reports the line as written even when the sink is disabled.
    return kWritten;
}
