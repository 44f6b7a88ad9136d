#pragma once
// Wall-clock time: seconds since 1970 and the local calendar time.

#include "corelib/CoreString.h"

#include <ctime>

// Seconds since 1970-01-01 UTC. 64-bit, so it does not wrap in 2038.
time_t CoreTime() noexcept;

// The local calendar time of t (now when t is 0) into out. Returns whether
// daylight-saving time is in effect then. out is zeroed when t cannot be
// converted.
bool CoreLocalTime(tm& out, time_t t) noexcept;

// The local time of t (now when 0) in the C library's fixed English form,
// 24 characters and a line feed, such as "Wed Jan  7 09:05:03 2026\n" (the
// day of the month padded by a blank).
CoreString CoreTimeText(time_t t);
