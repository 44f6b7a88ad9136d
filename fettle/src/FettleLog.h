#pragma once
// The patch client's log lines: level 1 for failures, 3 for information, on
// the logger's default channel (the library's Fettle.log).

#include "corelib/CLog.h"

#include <cstdint>

inline constexpr uint32_t kFettleLogFailure = 1;
inline constexpr uint32_t kFettleLogInfo = 3;

inline void FettleLog(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(level, 0, format, args);
    va_end(args);
}
