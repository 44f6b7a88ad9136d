#pragma once
// Whole writes to a file descriptor (files, pipes), retried after a signal
// and after a short write.

#include <string_view>

namespace platform {

// Writes all of data to fd. False on the first failed write (errno says why).
[[nodiscard]] bool WriteFully(int fd, std::string_view data);

} // namespace platform
