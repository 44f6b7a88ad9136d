/*
 * Keeps one process-wide version text and its fixed flag in a lazily built state guarded by one
 * mutex. A caller's text fixes it; without one, each call tries the game's compatibility header
 * until a line there gives a value. The test-only reset returns it to the invalid text, not fixed.
 */
#include "CompatibilityVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kvxfettle {

namespace {

constexpr const char* kHeaderPath = "/src/game/shared/net/compatibility/gmCompatibilityVersion.H";
constexpr size_t kLineBytes = 4096;
constexpr std::string_view kBlanks = " \n\r\t\f";

struct State {
    std::mutex mutex;
    std::string version = kInvalidCompatibilityVersion;
    bool fixed = false;
};

State& TheState()
{
    static State state;
    return state;
}

std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(kBlanks);
    // The length covers both kept ends: for "  ab \n", first is 2 and last is 3, giving "ab".
    return text.substr(first, last - first + 1);
}

// True when `needle` occurs in `line` at a position after the first character.
bool ContainsAfterStart(std::string_view line, std::string_view needle, size_t& at)
{
    // Searching from index 1 passes over a match at index 0; `at` is overwritten on each call, so
    // the caller ends up holding the last needle's position.
    at = line.find(needle, 1);
    return at != std::string_view::npos;
}

[[nodiscard]] bool ReadHeader(std::string& version)
{
    const char* base = std::getenv("PROJECT_BASE");
    const char* variant = std::getenv("PROJECT_VARIANT");
    if (!base || !variant)
        return false;
    const std::string path = std::string(base) + "/" + variant + kHeaderPath;
    // The deleter closes the file on every return path, including the early return once a version
    // is found.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file)
        return false;
    char buffer[kLineBytes];
    // fgets stops after 4095 bytes, so the rest of a longer line is read and trimmed as a line of
    // its own.
    while (std::fgets(buffer, sizeof buffer, file.get())) {
        const std::string_view line = Trim(buffer);
        if (line.substr(0, 2) == "//")
            continue;
        size_t at = 0;
        // Adding 5 steps past "TEXT(". For `#define COMPATIBILITY_VERSION TEXT("1.2")` the rest is
        // `"1.2")`, which gives "1.2" once quotes and parentheses are dropped.
        if (line.find("#define") == std::string_view::npos ||
            !ContainsAfterStart(line, "COMPATIBILITY_VERSION", at) ||
            !ContainsAfterStart(line, "TEXT(", at) || at + 5 >= line.size())
            continue;
        std::string value;
        for (const char c : line.substr(at + 5)) {
            if (c != ')' && c != '"')
                value += c;
        }
        version = std::string(Trim(value));
        return true;
    }
    return false;
}

} // namespace

CoreString GetCompatibilityVersion(const char* text)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Once fixed, a later text is ignored. A header that gives nothing leaves the flag unset, so
    // the next call reads the file again.
    if (!state.fixed) {
        if (text) {
            state.version = text;
            state.fixed = true;
        } else if (std::string version; ReadHeader(version)) {
            state.version = std::move(version);
            state.fixed = true;
        }
    }
    // The result is built while the lock is held, so it never sees a half-assigned version.
    return CoreString(std::string_view(state.version));
}

bool IsCompatibilityVersionFixed()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.fixed;
}

#if defined(KVXFETTLE_FAILPOINTS)
void ResetCompatibilityVersion()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.version = kInvalidCompatibilityVersion;
    state.fixed = false;
}
#endif

} // namespace kvxfettle
