/*
 * Provides temporary folders and extra file systems for tests. MakeScratchFolder creates a
 * uniquely named folder, and ScratchFolder removes its path on destruction. OtherFileSystem offers
 * /dev/shm when it lies on a different device than the temp folder. WholeSecondFileSystem and
 * ExFatFileSystem build a small disk image and mount it inside a mount namespace of the calling
 * thread; their destructors undo both. When a tool, permission or step is missing, they record the
 * reason in m_problem or m_skip and return instead of throwing.
 */
#include "testsupport/ScratchFolder.h"

#include "testsupport/ChildProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

std::filesystem::path MakeScratchFolder(std::string_view prefix, const std::filesystem::path& base)
{
    // mkdtemp replaces the six X's in place with a unique suffix and creates the folder with mode
    // 0700; writing through data() of a std::string is allowed since C++17.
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
    // Only a writable directory on a different device than the temp folder qualifies, so a rename
    // between the two crosses file systems.
    if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode) || shm.st_dev == temp.st_dev)
        return std::nullopt;
    if (access("/dev/shm", W_OK) != 0)
        return std::nullopt;
    return std::filesystem::path("/dev/shm");
}

namespace {

// The first of the places a Debian system keeps a program in.
std::string SystemProgram(const char* name)
{
    // Returns an empty string when none of these folders holds an executable of that name, which
    // the constructors treat as a missing tool.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

WholeSecondFileSystem::WholeSecondFileSystem()
{
    const std::string mkfs = SystemProgram("mkfs.ext4");
    const std::string mount = SystemProgram("mount");
    if (mkfs.empty() || mount.empty()) {
        m_problem = "mkfs.ext4 or mount is not installed";
        return;
    }
    // A namespace of this thread's own, whose mounts never reach the system's.
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_problem = std::string("no mount namespace of its own: ") + std::strerror(errno);
        return;
    }
    // The scratch folder holds both the image and its mount point, so the destructor's remove_all
    // cleans up both.
    m_scratch = MakeScratchFolder("eld-whole-seconds");
    const std::filesystem::path image = m_scratch / "ext4.img";
    const std::filesystem::path root = m_scratch / "mounted";
    std::filesystem::create_directory(root);
    ProcessSetup quiet;
    quiet.collectErrors = true;
    // mkfs.ext4 makes the image file itself, sparse.
    const ProcessResult made =
        RunProcess({mkfs, "-q", "-F", "-I", "128", "-O", "^has_journal", image.string(), "8M"}, quiet);
    if (made.exitStatus != 0) {
        m_problem = "mkfs.ext4 failed: " + made.errors;
        return;
    }
    // mount runs as a child of this thread, so the loop mount lands in the namespace unshared
    // above.
    const ProcessResult mounted = RunProcess({mount, "-o", "loop", image.string(), root.string()}, quiet);
    if (mounted.exitStatus != 0) {
        m_problem = "mounting is not allowed here: " + mounted.errors;
        return;
    }
    // m_mounted stays empty on every earlier return, which tells the destructor that nothing is
    // mounted.
    m_mounted = root;
}

WholeSecondFileSystem::~WholeSecondFileSystem()
{
    // The unmount comes first so that remove_all below does not descend into the mounted image's
    // contents.
    if (!m_mounted.empty())
        (void)umount2(m_mounted.c_str(), MNT_DETACH); // the namespace ends with the process anyway
    if (!m_scratch.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_scratch, ignored);
    }
}

ExFatFileSystem::ExFatFileSystem(const std::filesystem::path& dir) : m_mount(dir / "exfat")
{
    const std::string mkfs = SystemProgram("mkfs.exfat");
    const std::string mountFuse = SystemProgram("mount.exfat-fuse");
    const std::string losetup = SystemProgram("losetup");
    // Attaching a loop device and mounting need root, so without it the fixture skips.
    if (getuid() != 0 || mkfs.empty() || mountFuse.empty() || losetup.empty()) {
        m_skip = "needs root, mkfs.exfat, mount.exfat-fuse and losetup";
        return;
    }
    const std::filesystem::path image = dir / "exfat.img";
    std::filesystem::create_directories(m_mount);
    {
        std::FILE* f = std::fopen(image.c_str(), "w");
        if (f)
            std::fclose(f);
    }
    std::error_code error;
    // 64 << 20 bytes is 64 MiB.
    std::filesystem::resize_file(image, 64 << 20, error);
    ProcessSetup quiet;
    quiet.collectErrors = true;
    if (error || RunProcess({mkfs, image.string()}, quiet).exitStatus != 0) {
        m_skip = "no exFAT image could be made";
        return;
    }
    // losetup -f --show picks a free loop device and prints its name; only the first line of that
    // output is kept.
    const ProcessResult attached = RunProcess({losetup, "-f", "--show", image.string()}, quiet);
    if (attached.exitStatus != 0) {
        m_skip = "no loop device: " + attached.errors;
        return;
    }
    // m_device is set before any later step can fail, so the destructor detaches the loop device
    // on every path after this one.
    m_device = attached.output.substr(0, attached.output.find('\n'));
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_skip = "no mount namespace of its own";
        return;
    }
    // umask=022 makes files on the FUSE mount readable by all but writable only by their owner.
    if (RunProcess({mountFuse, "-o", "umask=022", m_device, m_mount.string()}, quiet).exitStatus != 0) {
        m_skip = "the exFAT image did not mount";
        return;
    }
    m_mounted = true;
}

ExFatFileSystem::~ExFatFileSystem()
{
    // Unmounted (its file system process ends) before the loop device goes.
    if (m_mounted)
        (void)umount2(m_mount.c_str(), MNT_DETACH);
    // Detaching looks losetup up again, since the constructor's path to it is not kept.
    if (!m_device.empty())
        (void)RunProcess({SystemProgram("losetup"), "-d", m_device});
}

ScratchFolder::~ScratchFolder()
{
    // Errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace testsupport
