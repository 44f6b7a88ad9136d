#include "testsupport/ScratchFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

std::filesystem::path MakeScratchFolder(std::string_view prefix, const std::filesystem::path& base)
{
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(
            "cannot make a scratch folder under " + base.string() + ": " + std::strerror(errno));
    return pattern;
}

std::optional<std::filesystem::path> OtherFileSystem()
{
    struct stat temp;
    struct stat shm;
    if (stat(std::filesystem::temp_directory_path().c_str(), &temp) != 0)
        return std::nullopt;
    if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode) || shm.st_dev == temp.st_dev)
        return std::nullopt;
    if (access("/dev/shm", W_OK) != 0)
        return std::nullopt;
    return std::filesystem::path("/dev/shm");
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace testsupport
