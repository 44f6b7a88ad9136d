/*
 * Reads plain environment variables, and keeps per-process integers in variables whose names carry
 * the process id, written as decimal text with setenv and read back with strtoll.
 */
#include "corelib/ProcessEnvironment.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

static_assert(sizeof(intptr_t) == sizeof(long long), "values are read with strtoll");

// Values of this length or longer are not read.
constexpr size_t kMaxValueLength = 256;

std::string ProcessVariableName(const char* name)
{
    // Name "T" in process 4321 gives "T_4321"; a null name gives "_4321".
    return std::string(name ? name : "") + "_" + std::to_string(static_cast<long>(getpid()));
}

} // namespace

[[nodiscard]] bool GetEnvironmentString(const char* name, CoreString& value)
{
    const char* text = name && *name ? std::getenv(name) : nullptr;
    if (!text) {
        value.Empty();
        return false;
    }
    value = CoreString(text);
    return true;
}

intptr_t GetProcessEnvValue(const char* name)
{
    const char* text = std::getenv(ProcessVariableName(name).c_str());
    if (!text || !*text || std::strlen(text) >= kMaxValueLength)
        return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Text that is not a whole decimal number in range reads as 0, the same as an unset variable.
    if (errno != 0 || end == text || *end != '\0')
        return 0;
    return static_cast<intptr_t>(value);
}

[[nodiscard]] bool SetProcessEnvValue(const char* name, intptr_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIdPTR, value);
    return setenv(ProcessVariableName(name).c_str(), text, 1) == 0;
}
