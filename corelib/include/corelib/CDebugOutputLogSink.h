#pragma once
// The logger's debug-output sink: a debugger's view of the log. It writes
// each line to standard error only when the environment variable
// CORVANE_DEBUG_OUTPUT is set (and neither empty nor "0") at its creation;
// otherwise it writes nothing, so that the launcher's console and the
// command-line patcher's output stay clean. Either way Write reports the line
// as written.

#include "corelib/CLogSink.h"

class CDebugOutputLogSink : public CLogSink {
public:
    // The variable that switches the output on.
    static constexpr const char* kEnvironmentSwitch = "CORVANE_DEBUG_OUTPUT";

    CDebugOutputLogSink() noexcept;

    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override;
    void Flush() override { }

    bool IsEnabled() const noexcept { return m_enabled; }

private:
    bool m_enabled;
};
