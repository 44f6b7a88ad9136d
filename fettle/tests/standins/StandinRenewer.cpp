// A stand-in for the self-patcher library, for the patch client's tests: its
// RenewerW records what it was started with to the file named by
// ELD_RENEWER_RECORD and returns 1. Lines of the record:
//
//     line <the command line received, UTF-8>
//     arg <one argv element>          (one line per element, in order)
//     detached <1 when getsid equals getpid, else 0>
//     fd <an open descriptor>         (one line per descriptor, ascending)
//     handed <ELD_HANDED_SECRETS_FD's value>   (when it is set)
//     secret <one handed-over value>  (one line per value, in order)
//
// The record is written to a temporary name and renamed, so a reader that
// sees the file sees all of it.

#include "platform/Utf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string Utf8(const char16_t* text)
{
    std::string out;
    while (text && *text) {
        const char32_t cp = utf::DecodeUtf16(text);
        char units[4];
        if (cp != utf::kInvalid)
            out.append(units, utf::EncodeUtf8(cp, units));
    }
    return out;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int RenewerW(void*, void*, const char16_t* line, int)
{
    const char* target = std::getenv("ELD_RENEWER_RECORD");
    if (!target || !*target)
        return 1;
    std::ostringstream record;
    record << "line " << Utf8(line) << '\n';
    {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(cmdline, arg, '\0'))
            record << "arg " << arg << '\n';
    }
    record << "detached " << (getsid(0) == getpid() ? 1 : 0) << '\n';
    // Listed before the record file is opened; the listing's own descriptor
    // is left out.
    std::set<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* item = readdir(dir)) {
            if (item->d_name[0] == '.')
                continue;
            const int fd = std::atoi(item->d_name);
            if (fd != own)
                fds.insert(fd);
        }
        closedir(dir);
    }
    for (const int fd : fds)
        record << "fd " << fd << '\n';
    if (const char* handed = std::getenv("ELD_HANDED_SECRETS_FD")) {
        record << "handed " << handed << '\n';
        char buffer[4096];
        const ssize_t n = pread(std::atoi(handed), buffer, sizeof buffer, 0);
        for (ssize_t at = 0; at < n;) {
            const std::string value(buffer + at, strnlen(buffer + at, static_cast<size_t>(n - at)));
            record << "secret " << value << '\n';
            at += static_cast<ssize_t>(value.size()) + 1;
        }
    }
    const std::string temporary = std::string(target) + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << record.str();
    }
    std::rename(temporary.c_str(), target);
    return 1;
}
