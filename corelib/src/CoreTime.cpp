#include "corelib/CoreTime.h"

#include <cstdio>
#include <cstring>

time_t CoreTime() noexcept
{
    return time(nullptr);
}

bool CoreLocalTime(tm& out, time_t t) noexcept
{
    if (t == 0)
        t = CoreTime();
    if (!localtime_r(&t, &out)) {
        std::memset(&out, 0, sizeof out);
        return false;
    }
    return out.tm_isdst > 0;
}

CoreString CoreTimeText(time_t t)
{
    // The C library's asctime layout, written out here so that the text
    // never depends on the locale and stays defined for any year.
    static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char kMonths[12][4] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm local;
    CoreLocalTime(local, t);
    const int day = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[day], kMonths[month],
        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return CoreString(text);
}
