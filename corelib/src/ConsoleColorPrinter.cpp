/*
 * Prints text with embedded "ESC[n;...m" escape sequences, turning them into 4-bit console
 * attributes (foreground in the low nibble, background in the next, 0x08 as intensity) sent
 * through a backend. Print writes the plain runs between sequences, ReadSequence and ReadNumber
 * parse each sequence, and ApplyLocked updates m_current. The stdout backend turns attributes back
 * into SGR codes. State is set up lazily under m_lock on first use; when the backend cannot query
 * attributes, colour changes still update m_current but are never sent.
 */
#include "corelib/ConsoleColorPrinter.h"

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The attributes a terminal starts with: light grey on black, which the
// standard-output backend treats as "the terminal's own colours".
constexpr uint16_t kTerminalDefault = 0x07;

// An attribute colour (red 4, green 2, blue 1) as an SGR colour index (red 1,
// green 2, blue 4).
int SgrIndex(uint16_t colour)
{
    // Example: attribute colour 6 (red and green) maps to 1|2 = 3, so the foreground becomes SGR
    // 33.
    return ((colour & 4) ? 1 : 0) | ((colour & 2) ? 2 : 0) | ((colour & 1) ? 4 : 0);
}

class StdoutBackend : public ConsoleBackend {
public:
    [[nodiscard]] bool QueryAttributes(uint16_t& attributes) override
    {
        // Only a terminal reports attributes; otherwise the printer treats the console as absent
        // and sends no colour sequences.
        if (isatty(STDOUT_FILENO) != 1)
            return false;
        attributes = kTerminalDefault;
        return true;
    }

    // The terminal's own colours reset; otherwise intensity as bold, then the
    // foreground unless it is the default grey, then the background unless
    // it is black.
    void SetAttributes(uint16_t attributes) override
    {
        std::string sgr = "\033[0";
        // The leading 0 resets first, so parts left out return to the terminal's own colours.
        // Example: 0x1E gives ";1", then ";33" for foreground 6, then ";44" for background 1,
        // making "\033[0;1;33;44m".
        if (attributes != kTerminalDefault) {
            if (attributes & 0x08)
                sgr += ";1";
            if ((attributes & 0x07) != kTerminalDefault)
                sgr += ";3" + std::to_string(SgrIndex(attributes & 0x07));
            if (attributes & 0x70)
                sgr += ";4" + std::to_string(SgrIndex((attributes >> 4) & 0x07));
        }
        sgr += "m";
        Write(sgr.data(), sgr.size());
    }

    void Write(const char* text, size_t length) override
    {
        std::fwrite(text, 1, length, stdout);
        // Flushed at once so text and colour changes reach the terminal in order.
        std::fflush(stdout);
    }
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a number as sscanf "%d%n" does: white space, an optional sign, at
// least one digit. Returns the characters used, 0 when there is no number.
size_t ReadNumber(const char* s, int& value)
{
    size_t i = 0;
    while (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))
        ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-')
        negative = s[i++] == '-';
    if (!IsDigit(s[i]))
        return 0;
    long long v = 0;
    while (IsDigit(s[i])) {
        // Digits past INT_MAX are still consumed but no longer added, so "99999999999" uses 11
        // characters and clamps to INT_MAX; a minus sign then gives -INT_MAX.
        if (v <= INT_MAX)
            v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (v > INT_MAX)
        v = INT_MAX;
    value = static_cast<int>(negative ? -v : v);
    return i;
}

// Reads "[n;n;...m" after an escape character. Returns the characters used
// (0 when the sequence is unreadable) and the numbers.
constexpr uint32_t kMaxNumbers = 16;
size_t ReadSequence(const char* s, int* numbers, uint32_t& count)
{
    count = 0;
    if (s[0] != '[')
        return 0;
    size_t i = 1;
    for (;;) {
        int value = 0;
        const size_t used = ReadNumber(s + i, value);
        // Each parameter needs a digit, so "[m" is unreadable, and so is a 17th number. Example:
        // "[1;31m" gives {1, 31} and returns 6.
        if (used == 0 || count == kMaxNumbers)
            return 0;
        numbers[count++] = value;
        i += used;
        if (s[i] == 'm')
            return i + 1;
        if (s[i] != ';')
            return 0;
        ++i;
    }
}

} // namespace

ConsoleBackend& ConsoleBackend::Stdout()
{
    static StdoutBackend s_backend;
    return s_backend;
}

ConsoleColorPrinter& ConsoleColorPrinter::Default()
{
    static ConsoleColorPrinter s_printer(ConsoleBackend::Stdout());
    return s_printer;
}

void ConsoleColorPrinter::InitLocked()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    // Runs the query once; later calls keep whatever it found.
    if (m_initialised)
        return;
    m_initialised = true;
    uint16_t attributes = 0;
    if (m_backend.QueryAttributes(attributes)) {
        m_present = true;
        m_saved = attributes;
        m_current = attributes;
    }
}

uint16_t ConsoleColorPrinter::SavedAttributes()
{
    std::lock_guard lock(m_lock);
    InitLocked();
    return m_saved;
}

uint16_t ConsoleColorPrinter::CurrentAttributes()
{
    std::lock_guard lock(m_lock);
    InitLocked();
    return m_current;
}

void ConsoleColorPrinter::SetForegroundLocked(uint16_t colour)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    // Replaces the low four bits, intensity included, and keeps the background.
    m_current = static_cast<uint16_t>((m_current & ~0x0F) | (colour & 0x0F));
    if (m_present)
        m_backend.SetAttributes(m_current);
}

void ConsoleColorPrinter::SetBackgroundLocked(uint16_t colour)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    m_current = static_cast<uint16_t>((m_current & ~0xF0) | ((colour & 0x0F) << 4));
    if (m_present)
        m_backend.SetAttributes(m_current);
}

void ConsoleColorPrinter::ApplyLocked(const int* numbers, uint32_t count)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    const uint16_t foreground = m_current & 0x0F;
    // A lone number below 25 is a single attribute: 0 restores the saved attributes, 1 and 4 set
    // intensity, 22 and 24 clear it, and the rest are ignored.
    if (count == 1 && numbers[0] >= 0 && numbers[0] < 25) {
        switch (numbers[0]) {
        case 0:
            m_current = m_saved;
            if (m_present)
                m_backend.SetAttributes(m_current);
            break;
        case 1:
        case 4: SetForegroundLocked(foreground | 0x08); break;
        case 22:
        case 24: SetForegroundLocked(foreground & 0x07); break;
        default: break;
        }
        return;
    }
    bool resetSeen = false;
    bool bright = false;
    // In a list, 0 and 1 only affect the next colour number. Example: "1;31" sets foreground 0x0C,
    // and "0;32" sets green with intensity cleared. Numbers outside 30–37 and 40–47 change nothing
    // else.
    for (uint32_t i = 0; i < count; ++i) {
        const int n = numbers[i];
        if (n == 0) {
            resetSeen = true;
        } else if (n == 1) {
            bright = true;
        } else if ((n >= 30 && n <= 37) || (n >= 40 && n <= 47)) {
            const bool back = n >= 40;
            const int index = n - (back ? 40 : 30);
            uint16_t colour =
                static_cast<uint16_t>(((index & 1) ? 4 : 0) | ((index & 2) ? 2 : 0) | ((index & 4) ? 1 : 0));
            const uint16_t old = back ? (m_current >> 4) & 0x0F : m_current & 0x0F;
            // Without a 0 or 1 before it, the colour keeps the intensity it had.
            colour |= old & 0x08;
            if (resetSeen)
                colour &= 0x07;
            if (bright)
                colour |= 0x08;
            if (back)
                SetBackgroundLocked(colour);
            else
                SetForegroundLocked(colour);
            resetSeen = false;
            bright = false;
        }
    }
}

uint32_t ConsoleColorPrinter::Print(const char* text)
{
    if (!text)
        return 0;
    std::lock_guard lock(m_lock);
    InitLocked();
    uint32_t printed = 0;
    const char* pending = text;
    const char* p = text;
    while (*p) {
        if (*p != '\033') {
            ++p;
            continue;
        }
        int numbers[kMaxNumbers];
        uint32_t count = 0;
        const size_t used = ReadSequence(p + 1, numbers, count);
        if (used == 0) {
            // An unreadable sequence is printed as ordinary text.
            ++p; // the escape character stays in the pending text
            continue;
        }
        // Text before the sequence is written first, so it keeps the old colours.
        if (p > pending) {
            m_backend.Write(pending, static_cast<size_t>(p - pending));
            printed += static_cast<uint32_t>(p - pending);
        }
        ApplyLocked(numbers, count);
        p += 1 + used;
        pending = p;
    }
    if (p > pending) {
        m_backend.Write(pending, static_cast<size_t>(p - pending));
        printed += static_cast<uint32_t>(p - pending);
    }
    // The count covers only text written, not the escape sequences.
    return printed;
}

void ConsoleColorPrinter::PrintPlain(const char* text, size_t length)
{
    std::lock_guard lock(m_lock);
    // Writes without parsing escapes or running the lazy attribute query.
    m_backend.Write(text, length);
}
