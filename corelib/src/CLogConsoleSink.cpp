#include "corelib/CLogConsoleSink.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Holds the shared instance's first reference until the module ends.
struct ConsoleSinkOwner {
    CLogConsoleSink* sink = nullptr;
    ~ConsoleSinkOwner()
    {
        if (sink)
            sink->Release();
    }
};

} // namespace

CLogConsoleSink::CLogConsoleSink() noexcept : m_coloured(isatty(STDOUT_FILENO) == 1)
{
}

CLogConsoleSink* CLogConsoleSink::Get()
{
    static ConsoleSinkOwner s_owner{new CLogConsoleSink()};
    return s_owner.sink;
}

const char* CLogConsoleSink::ColourOf(uint32_t level) noexcept
{
    // 0 and 1 failures, 2 warnings, 3 information, 4 and 5 detail and copies.
    static constexpr const char* kColours[] = {
        "\x1b[1;31m", // bright red
        "\x1b[31m", // red
        "\x1b[33m", // yellow
        "", // the terminal's own colour
        "\x1b[36m", // cyan
        "\x1b[90m", // grey
    };
    return level < sizeof kColours / sizeof kColours[0] ? kColours[level] : "";
}

uint32_t CLogConsoleSink::Write(uint32_t level, uint32_t, const char* text)
{
    if (!text)
        return kFailed;
    const char* colour = m_coloured.load(std::memory_order_relaxed) ? ColourOf(level) : "";
    const size_t length = std::strlen(text);
    // The colour ends before the line feed, so it never spills over.
    const bool newline = length > 0 && text[length - 1] == '\n';
    const size_t body = colour[0] && newline ? length - 1 : length;
    bool ok = true;
    flockfile(stdout);
    if (colour[0])
        ok = fputs_unlocked(colour, stdout) >= 0;
    ok = ok && fwrite_unlocked(text, 1, body, stdout) == body;
    if (colour[0]) {
        ok = ok && fputs_unlocked("\x1b[0m", stdout) >= 0;
        if (newline)
            ok = ok && fputc_unlocked('\n', stdout) != EOF;
    }
    ok = fflush_unlocked(stdout) == 0 && ok;
    funlockfile(stdout);
    return ok ? kWritten : kFailed;
}

void CLogConsoleSink::Flush()
{
    std::fflush(stdout);
}
