#include "FettleKillPoint.h"

#ifdef ELD_TEST_HOOKS

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

void ReachKillPoint(const char* point)
{
    static std::atomic<unsigned long> reached{0};
    const char* value = std::getenv("ELD_TEST_KILL_AT");
    if (!value || !*value)
        return;
    const std::string text = value;
    const size_t colon = text.find(':');
    if (text.compare(0, colon, point) != 0)
        return;
    const unsigned long count =
        colon == std::string::npos ? 1 : std::strtoul(text.c_str() + colon + 1, nullptr, 10);
    if (++reached == count)
        std::raise(SIGKILL);
}

#else

void ReachKillPoint(const char*)
{
}

#endif
