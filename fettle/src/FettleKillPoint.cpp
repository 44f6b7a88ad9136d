#include "FettleKillPoint.h"

#ifdef ELD_TEST_HOOKS

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether `variable` names the point and this is the n-th time it is reached.
bool ReachedAt(const char* variable, const char* point, std::atomic<unsigned long>& reached)
{
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return false;
    const std::string text = value;
    const size_t colon = text.find(':');
    if (text.compare(0, colon, point) != 0)
        return false;
    const unsigned long count =
        colon == std::string::npos ? 1 : std::strtoul(text.c_str() + colon + 1, nullptr, 10);
    return ++reached == count;
}

} // namespace

void ReachKillPoint(const char* point)
{
    static std::atomic<unsigned long> killReached{0};
    static std::atomic<unsigned long> stopReached{0};
    if (ReachedAt("ELD_TEST_KILL_AT", point, killReached))
        std::raise(SIGKILL);
    if (ReachedAt("ELD_TEST_STOP_AT", point, stopReached))
        std::raise(SIGSTOP);
}

#else

void ReachKillPoint(const char*)
{
}

#endif
