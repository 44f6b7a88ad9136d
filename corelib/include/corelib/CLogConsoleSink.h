#pragma once
// The logger's console sink: writes each line to standard output, in a colour
// per level when standard output is a terminal (plain text otherwise, so that
// redirected output carries no escape sequences). One shared instance,
// made on first use.

#include "corelib/CLogSink.h"

#include <atomic>

class CLogConsoleSink : public CLogSink {
public:
    // The shared instance. The caller gets no reference of its own: adding it
    // to a channel (LogAddSink) takes one.
    static CLogConsoleSink* Get();

    // Returns kFailed when standard output cannot be written.
    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override;
    void Flush() override;

    // The escape sequence that starts a line of the level ("" for none).
    static const char* ColourOf(uint32_t level) noexcept;

    // Whether lines are coloured (standard output was a terminal at creation).
    bool IsColoured() const noexcept { return m_coloured.load(std::memory_order_relaxed); }
    void SetColoured(bool on) noexcept { m_coloured.store(on, std::memory_order_relaxed); }

private:
    CLogConsoleSink() noexcept;
    std::atomic<bool> m_coloured;
};
