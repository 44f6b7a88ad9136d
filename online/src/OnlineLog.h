#pragma once
// Log levels and the channel of the online library's lines.

#include "corelib/CLog.h"

#include <cstdint>

inline constexpr uint32_t kLogFailure = 1;
inline constexpr uint32_t kLogInfo = 3;

// "ServiceEngine::Shared", the channel of the service engine's own failures.
uint32_t onlineSharedChannel();

// The logger's default channel, where the connection writes its lines.
inline constexpr uint32_t kDefaultLogChannel = 0;
