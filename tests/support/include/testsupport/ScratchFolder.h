#pragma once
// Scratch folders for tests: a fresh, empty folder under the system's
// temporary folder (or under a given base), named "<prefix>-XXXXXX".
//
//     testsupport::ScratchFolder scratch("eld-registry");
//     const std::filesystem::path file = scratch.Path() / "registry.ini";
//
// MakeScratchFolder only makes the folder; ScratchFolder also removes it with
// everything in it when it goes. Both throw std::runtime_error when the
// folder cannot be made, so a test never runs in a folder it does not own.

#include <filesystem>
#include <optional>
#include <string_view>

namespace testsupport {

[[nodiscard]] std::filesystem::path MakeScratchFolder(
    std::string_view prefix, const std::filesystem::path& base = std::filesystem::temp_directory_path());

// A writable folder on another file system than the temporary folder
// (/dev/shm is usually a tmpfs), or nullopt when the machine has none.
[[nodiscard]] std::optional<std::filesystem::path> OtherFileSystem();

class ScratchFolder {
public:
    explicit ScratchFolder(
        std::string_view prefix, const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : m_path(MakeScratchFolder(prefix, base))
    {
    }
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace testsupport
