#pragma once
// Coloured console text. Texts carry SGR escape sequences ("\033[1m",
// "\033[0;31m"); the printer turns them into 8-bit console attributes
// (foreground: red 4, green 2, blue 1, intensity 8; background the same
// times 16) and hands the attributes and the plain text to a console backend.
//
// The standard-output backend counts as a console only when standard output
// is a terminal; it then emits each attribute change as an SGR sequence of
// its own. When standard output is redirected nothing but the text is
// written, so redirected output never carries an escape byte from a
// readable sequence.

#include "corelib/InvariantCheck.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// Where the printer's output goes. Tests use backends that record.
class ConsoleBackend {
public:
    virtual ~ConsoleBackend() = default;
    // True when a console is present, with its current attributes.
    [[nodiscard]] virtual bool QueryAttributes(uint16_t& attributes) = 0;
    // Changes the attributes; called only when a console is present.
    virtual void SetAttributes(uint16_t attributes) = 0;
    virtual void Write(const char* text, size_t length) = 0;

    // The process's standard output.
    static ConsoleBackend& Stdout();
};

class ConsoleColorPrinter {
public:
    // Attributes kept when no console is present.
    static constexpr uint16_t kNoConsoleAttributes = 8;

    // The backend must outlive the printer.
    explicit ConsoleColorPrinter(ConsoleBackend& backend) noexcept : m_backend(backend) { }

    // The process-wide printer over standard output.
    static ConsoleColorPrinter& Default();

    // Prints the text, applying every readable escape sequence ("\033[",
    // decimal numbers separated by ';', "m") and printing an unreadable one
    // as ordinary text (its escape character once). Returns the number of
    // characters printed. Several threads may print at once.
    uint32_t Print(const char* text);

    // Writes the text unchanged, escape bytes included.
    void PrintPlain(const char* text, size_t length);

    // The attributes the console had when the printer first looked, and the
    // current ones (kNoConsoleAttributes for both without a console).
    uint16_t SavedAttributes();
    uint16_t CurrentAttributes();

private:
    // Called with m_lock held (checked in debug and test builds).
    // Reads the console's state on first use.
    void InitLocked();
    // Applies one readable sequence.
    void ApplyLocked(const int* numbers, uint32_t count);
    void SetForegroundLocked(uint16_t colour);
    void SetBackgroundLocked(uint16_t colour);

    ConsoleBackend& m_backend;
    CheckedMutex m_lock;
    bool m_initialised = false;
    bool m_present = false;
    uint16_t m_saved = kNoConsoleAttributes;
    uint16_t m_current = kNoConsoleAttributes;
};
