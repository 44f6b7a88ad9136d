#pragma once
// Milliseconds left until a deadline, for poll(): 0 once it has passed.

#include <chrono>

namespace testsupport {

inline int MillisUntil(std::chrono::steady_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace testsupport
