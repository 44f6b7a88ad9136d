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
#include <string>
#include <string_view>

namespace testsupport {

[[nodiscard]] std::filesystem::path MakeScratchFolder(
    std::string_view prefix, const std::filesystem::path& base = std::filesystem::temp_directory_path());

// A writable folder on another file system than the temporary folder
// (/dev/shm is usually a tmpfs), or nullopt when the machine has none.
[[nodiscard]] std::optional<std::filesystem::path> OtherFileSystem();

// A small ext4 file system whose files keep whole-second modification times
// (128-byte inodes, as ext3 and older installations have), loop-mounted on a
// scratch folder. The mount is made in a new mount namespace of the calling
// thread's own (private: nothing in it reaches the system's), so only that thread, the
// threads it starts afterwards and its child processes see it, and it goes
// with the process whatever happens to the test. Needs the rights to mount
// (root) and mkfs.ext4: where either is missing, Path() is empty and
// Problem() says why, for the test's skip message.
class WholeSecondFileSystem {
public:
    WholeSecondFileSystem();
    ~WholeSecondFileSystem();
    WholeSecondFileSystem(const WholeSecondFileSystem&) = delete;
    WholeSecondFileSystem& operator=(const WholeSecondFileSystem&) = delete;

    // The mounted file system's root; empty when it could not be made.
    const std::filesystem::path& Path() const noexcept { return m_mounted; }
    const std::string& Problem() const noexcept { return m_problem; }

private:
    std::filesystem::path m_scratch;
    std::filesystem::path m_mounted;
    std::string m_problem;
};

// An exFAT image (a file system that ignores letter case and has neither
// hard links nor RENAME_NOREPLACE, as on a drive shared with another system)
// mounted through FUSE on `dir`/exfat, as a desktop mounts a player's drive
// (umask 022: only its owner writes), in a mount namespace of the calling
// thread's own. Skip() says why not where the machine has no such file
// system (not root, no mkfs.exfat or mount.exfat-fuse, no loop device, no
// namespace). Unmounted, and the loop device let go, at the end.
class ExFatFileSystem {
public:
    explicit ExFatFileSystem(const std::filesystem::path& dir);
    ~ExFatFileSystem();
    ExFatFileSystem(const ExFatFileSystem&) = delete;
    ExFatFileSystem& operator=(const ExFatFileSystem&) = delete;

    const std::string& Skip() const noexcept { return m_skip; }
    const std::filesystem::path& Path() const noexcept { return m_mount; }

private:
    std::filesystem::path m_mount;
    std::string m_device;
    std::string m_skip;
    bool m_mounted = false;
};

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
