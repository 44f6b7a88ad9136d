/*
 * Sets up isolated places for tests to run in and checks what stands at paths the tests planted.
 * RunInPrivateShm forks a child with its own mount namespace, optionally its own process ids, and
 * a fresh tmpfs on /dev/shm, runs the body there and hands its exit status back. WaitWithin waits
 * for a child for a bounded time. PlantAs creates one kind of object (FIFO, socket, link, folder,
 * file, hard link) at each given path through MakePlant. PlantChange later compares the object at
 * a path with what that kind should be, returning an empty string when nothing changed or a short
 * phrase saying what did.
 */
#include "testsupport/PrivateShm.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

// Returns the body's exit status, kNoPrivateShm when the namespace or mounts cannot be set up, or
// -1 when forking or waiting fails or the child dies from a signal. Only the low 8 bits of the
// body's result survive, so a body returning 256 reads as 0.
int RunInPrivateShm(bool ownPids, const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Making every mount under / private keeps the tmpfs and proc mounts below from
        // propagating back to the namespace the caller shares.
        if (unshare(CLONE_NEWNS | (ownPids ? CLONE_NEWPID : 0)) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::printf("no namespace of its own: %s\n", std::strerror(errno));
            std::fflush(stdout);
            _exit(kNoPrivateShm);
        }
        // With its own ids the next process is the namespace's first.
        const pid_t inner = ownPids ? fork() : 0;
        // The middle process only waits for the inner one and passes its exit status up, turning a
        // death by signal into 2.
        if (inner > 0) {
            int status = 0;
            waitpid(inner, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        // Mode 1777 gives the usual world-writable, sticky /dev/shm; proc is mounted anew so /proc
        // lists the processes of the new id namespace.
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
            (ownPids && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
            std::printf("no /dev/shm of its own: %s\n", std::strerror(errno));
            std::fflush(stdout);
            _exit(kNoPrivateShm);
        }
        const int result = body();
        // _exit skips stdio's flushing at exit, so printed output would be lost without this.
        std::fflush(stdout);
        _exit(result);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Polls every 2 ms with WNOHANG until the child exits or the limit passes. Returns the exit
// status, or 128 plus the signal number when a signal ended the child (9 gives 137). Returns -1 on
// a waitpid error other than EINTR, and also on timeout, after killing and reaping the child so no
// zombie remains.
int WaitWithin(pid_t child, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const char* PlantName(Plant plant)
{
    switch (plant) {
    case Plant::Fifo: return "FIFO";
    case Plant::Socket: return "socket";
    case Plant::Link: return "link";
    case Plant::DanglingLink: return "dangling link";
    case Plant::Folder: return "folder";
    case Plant::OwnFile: return "own 0666 file";
    case Plant::HardLink: return "hard link";
    }
    return "?";
}

bool MakePlant(Plant plant, const std::string& path, const std::string& linkTarget)
{
    switch (plant) {
    case Plant::Fifo: return mkfifo(path.c_str(), 0666) == 0;
    case Plant::Socket: {
        sockaddr_un address{};
        // sun_path must hold the path and its terminating NUL, so the path must be at least one
        // byte shorter than the field.
        if (path.size() >= sizeof address.sun_path)
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound =
            fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd); // the socket's file stays
        return bound;
    }
    case Plant::Link: return symlink(linkTarget.c_str(), path.c_str()) == 0;
    // The target, path plus ".made", does not exist yet; PlantChange reports it if anything is
    // later created there through the link.
    case Plant::DanglingLink: return symlink((path + ".made").c_str(), path.c_str()) == 0;
    case Plant::Folder: return mkdir(path.c_str(), 0777) == 0;
    case Plant::OwnFile: {
        // O_EXCL fails on anything already at the path, a symlink included, so nothing is written
        // through one. The fchmod after it sets exactly 0666, because the umask can remove bits
        // from the open mode.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        const std::string text = kPlantedText;
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0666) == 0;
        close(fd);
        return written;
    }
    case Plant::HardLink: return link(linkTarget.c_str(), path.c_str()) == 0;
    }
    return false;
}

// Stops at the first path that fails and returns false, leaving the paths made before it in place.
// Hard links are made as the calling process; every other kind is made inside AsUser with uid.
bool PlantAs(uid_t uid, Plant plant, const std::vector<std::string>& paths, const std::string& linkTarget)
{
    if (plant == Plant::HardLink) {
        for (const std::string& path : paths) {
            if (!MakePlant(plant, path, linkTarget))
                return false;
        }
        return true;
    }
    return AsUser(uid, [&] {
        for (const std::string& path : paths) {
            if (!MakePlant(plant, path, linkTarget))
                return false;
        }
        return true;
    });
}

std::string PlantChange(Plant plant, uid_t uid, const std::string& path, const std::string& linkTarget)
{
    struct stat st;
    // lstat judges a link itself and never the thing it points to; a path that no longer exists
    // yields "gone".
    if (lstat(path.c_str(), &st) != 0)
        return "gone";
    mode_t type = S_IFLNK;
    switch (plant) {
    case Plant::Fifo: type = S_IFIFO; break;
    case Plant::Socket: type = S_IFSOCK; break;
    case Plant::Link:
    case Plant::DanglingLink: type = S_IFLNK; break;
    case Plant::Folder: type = S_IFDIR; break;
    case Plant::OwnFile:
    case Plant::HardLink: type = S_IFREG; break;
    }
    if ((st.st_mode & S_IFMT) != type)
        return "of another kind now";
    // A hard link shares its inode with the target, so it is checked by inode and device only, and
    // its owner is not compared with uid.
    if (plant == Plant::HardLink) {
        struct stat target;
        if (stat(linkTarget.c_str(), &target) != 0 || target.st_ino != st.st_ino ||
            target.st_dev != st.st_dev)
            return "no longer a second name of " + linkTarget;
        return ""; // its content is the target's: the caller looks at that
    }
    if (st.st_uid != uid)
        return "owned by user " + std::to_string(st.st_uid) + " now";
    if (S_ISLNK(st.st_mode)) {
        const std::string target = plant == Plant::Link ? linkTarget : path + ".made";
        char buffer[4096];
        // readlink adds no NUL, so the string is built from the returned length.
        const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
        if (n < 0 || std::string(buffer, static_cast<size_t>(n)) != target)
            return "pointing elsewhere now";
        struct stat made;
        // A dangling link must still dangle: an object at its target means something followed the
        // link and created it.
        if (plant == Plant::DanglingLink && lstat(target.c_str(), &made) == 0)
            return "followed: something was made where it points";
    }
    if (plant == Plant::OwnFile) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text != kPlantedText)
            return "written to";
        // Compares all permission bits, including setuid, setgid and sticky, so any added bit
        // counts as a change.
        if ((st.st_mode & 07777) != 0666)
            return "of another mode now";
    }
    std::error_code error;
    // A planted folder is made empty, so any entry inside it now counts as a change.
    if (S_ISDIR(st.st_mode) && !std::filesystem::is_empty(path, error))
        return "a folder with something in it now";
    return "";
}

} // namespace testsupport
