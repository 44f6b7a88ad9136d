// A stand-in for the launcher that the self-patcher restarts. It writes what
// it was started with to the file named by FAKE_LAUNCHER_RECORD, one
// "key=value" line each (its argv, its open descriptors, the variables the
// self-patcher sets or must not pass on, the values handed over to it), ending with "end", and makes the file
// appear whole (written beside it, then renamed). With FAKE_LAUNCHER_STAY=1 it then stays alive until a
// signal ends it.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* record = std::getenv("FAKE_LAUNCHER_RECORD");
    if (record) {
        std::string text;
        text += "pid=" + std::to_string(getpid()) + "\n";
        text += "sid=" + std::to_string(getsid(0)) + "\n";
        const char* result = std::getenv("RENEWER_RESULT");
        const char* filename = std::getenv("RENEWER_FILENAME");
        text += std::string("RENEWER_RESULT=") + (result ? result : "(unset)") + "\n";
        text += std::string("RENEWER_FILENAME=") + (filename ? filename : "(unset)") + "\n";
        const char* handed = std::getenv("ELD_HANDED_SECRETS_FD");
        text += std::string("ELD_HANDED_SECRETS_FD=") + (handed ? handed : "(unset)") + "\n";
        // The values handed over at that descriptor, one line each.
        if (handed) {
            std::string bytes(64 * 1024 + 1, '\0');
            const ssize_t n = pread(std::atoi(handed), bytes.data(), bytes.size(), 0);
            bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
            for (size_t at = 0; at < bytes.size();) {
                const size_t end = bytes.find('\0', at);
                text +=
                    "handed=" + bytes.substr(at, end == std::string::npos ? std::string::npos : end - at) +
                    "\n";
                at = end == std::string::npos ? bytes.size() : end + 1;
            }
        }
        for (int i = 0; i < argc; ++i)
            text += "arg=" + std::string(argv[i]) + "\n";
        // The open descriptors, the listing's own left out.
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (const dirent* item = readdir(dir)) {
                if (item->d_name[0] != '.' && std::atoi(item->d_name) != dirfd(dir))
                    text += std::string("fd=") + item->d_name + "\n";
            }
            closedir(dir);
        }
        text += "end\n";
        const std::string partial = std::string(record) + ".partial";
        if (FILE* f = std::fopen(partial.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            std::rename(partial.c_str(), record);
        }
    }
    const char* stay = std::getenv("FAKE_LAUNCHER_STAY");
    if (stay && std::string(stay) == "1") {
        for (;;)
            pause();
    }
    return 0;
}
