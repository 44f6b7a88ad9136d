#pragma once
// Reading this process's memory map (/proc/self/maps) line by line, with a
// buffer on the stack and nothing but system calls: usable in a signal
// handler. Not part of the library's interface.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ProcMaps {

// Calls line(text, context) with each line ("start-end perms offset
// major:minor inode path", 0-terminated, without its line feed) until it
// returns true; a line longer than the buffer is given with its head only
// (the rest is only ever a path's tail). 1 when a call returned true, 0 when
// none did, -1 when the map cannot be read.
inline int ForEachLine(bool (*line)(const char* text, void* context), void* context) noexcept
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[8192];
    size_t used = 0;
    bool atLineStart = true;
    for (;;) {
        const ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        buffer[used] = '\0';
        size_t start = 0;
        for (;;) {
            char* end = static_cast<char*>(std::memchr(buffer + start, '\n', used - start));
            if (!end)
                break;
            *end = '\0';
            if (atLineStart && line(buffer + start, context)) {
                close(fd);
                return 1;
            }
            atLineStart = true;
            start = static_cast<size_t>(end - buffer) + 1;
        }
        if (start == 0 && used == sizeof buffer - 1) {
            // The head of an overlong line: given now, its tail skipped.
            if (atLineStart && line(buffer, context)) {
                close(fd);
                return 1;
            }
            used = 0;
            atLineStart = false;
            continue;
        }
        std::memmove(buffer, buffer + start, used - start);
        used -= start;
    }
    close(fd);
    return 0;
}

} // namespace ProcMaps
