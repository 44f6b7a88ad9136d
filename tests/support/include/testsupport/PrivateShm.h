#pragma once
// What another local user can do to a program through /dev/shm, the folder
// every user writes to: a test runs in a child with a /dev/shm of its own
// (nothing it plants reaches the system's, and no other program's start
// sweeps it), plants files of another user's there and sees that the program
// neither waits on them nor changes them.
//
//     const int result = testsupport::InPrivateShm(false, [] {
//         EXPECT_TRUE(testsupport::PlantAs(65534, testsupport::Plant::Fifo, {"/dev/shm/name"}));
//         ... run the program, EXPECT_... ...
//         return 0;
//     });
//     testsupport::JudgePrivateRun(result); // skipped where no namespace can be had
//
// Running a piece as another user is ChildProcess.h's AsUser (and StatusAsUser).

#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

// The status of a private run that could have no namespace (not root).
inline constexpr int kNoPrivateShm = 77;

// Runs body in a forked child with a /dev/shm of its own (a mount namespace
// with a fresh tmpfs there, mode 1777) and, with ownPids, process ids and a
// /proc of its own (body runs as the namespace's first process; only its
// processes are listed). The body's result; kNoPrivateShm when no namespace
// can be had; -1 when the child did not exit. Without the test's verdict:
// InPrivateShm below is the one tests call.
[[nodiscard]] int RunInPrivateShm(bool ownPids, const std::function<int()>& body);

// RunInPrivateShm, with an expectation that failed in the child making its
// result 1 where body returned 0 (the child's failures are reported on its
// stdout, which is the test's).
[[nodiscard]] inline int InPrivateShm(bool ownPids, const std::function<int()>& body)
{
    return RunInPrivateShm(ownPids, [&body] {
        const int result = body();
        return result != 0 ? result : (::testing::Test::HasFailure() ? 1 : 0);
    });
}

// The outcome of InPrivateShm, judged: skipped where no namespace could be
// had, else it must be 0.
inline void JudgePrivateRun(int result)
{
    if (result == kNoPrivateShm)
        GTEST_SKIP() << "needs namespaces of its own (run as root)";
    EXPECT_EQ(result, 0);
}

// Waits for child at most limit: its exit status (128 + n when killed by
// signal n), or -1 when it did not end in time (it is then killed and
// reaped), as a process whose open waits for ever.
[[nodiscard]] int WaitWithin(pid_t child, std::chrono::milliseconds limit);

// What another user can leave at a name in a folder every user writes to.
enum class Plant {
    Fifo, // opening it to read waits for a writer
    Socket, // bound, with nothing listening
    Link, // a symbolic link to the linkTarget PlantAs is given
    DanglingLink, // a symbolic link to "<name>.made", which does not exist
    Folder,
    OwnFile, // a regular file of the planting user's, mode 0666, holding kPlantedText
    HardLink, // a second name of the linkTarget PlantAs is given (a file of ours)
};
inline constexpr Plant kEveryPlant[] = {
    Plant::Fifo, Plant::Socket, Plant::Link, Plant::DanglingLink, Plant::Folder};
// kEveryPlant and the two a file opened for writing must also refuse: the
// other user's own file, and a second name of a file of ours.
inline constexpr Plant kEveryPlantOfAFile[] = {Plant::Fifo, Plant::Socket, Plant::Link, Plant::DanglingLink,
    Plant::Folder, Plant::OwnFile, Plant::HardLink};
inline constexpr const char* kPlantedText = "planted by another user\n";

// "FIFO", "socket", "link", "dangling link", "folder", "own 0666 file",
// "hard link".
[[nodiscard]] const char* PlantName(Plant plant);

// Makes one of the kind at path in this process; a link points at linkTarget.
[[nodiscard]] bool MakePlant(Plant plant, const std::string& path, const std::string& linkTarget = {});

// Makes one of the kind at each of the paths, all in one process of user
// uid (the caller is root): whether every one was made. A hard link is made
// by the caller's own user: where hard links are protected (the usual
// setting) the kernel lets no one else link a file they may not write, and a
// second name for a file of ours is what such a system would let through.
[[nodiscard]] bool PlantAs(
    uid_t uid, Plant plant, const std::vector<std::string>& paths, const std::string& linkTarget = {});

// What became of a plant PlantAs made as user uid: "" when path still holds
// it (its kind, the user's, a link pointing where it did and, for a dangling
// link, nothing made where it points), else what changed.
[[nodiscard]] std::string PlantChange(
    Plant plant, uid_t uid, const std::string& path, const std::string& linkTarget = {});

// What the start tests with plants in a /dev/shm of their own share: the
// user who plants (nobody), a file of ours a link points at, and a process
// id no process has (above any pid_max, 2^22, with the nine digits at most
// a semaphore's name carries, so the sweep reads it).
inline constexpr uid_t kPlanter = 65534;
inline const std::string kOursInShm = "/dev/shm/ours";
inline const std::string kOursText = "a file of ours that nothing may write through a link";
[[nodiscard]] inline pid_t DeadPid()
{
    return 900000000 + getpid() % 100000;
}

// After a program ran in a /dev/shm of its own with plants of user uid at
// `planted` (links pointing at `ours`, a file of ours holding oursText):
// every plant as it was, our file unchanged, the leftover of ours at a dead
// process's name swept when `swept`, and nothing else left in /dev/shm.
inline void ExpectPlantsKeptAndNothingLeft(Plant plant, uid_t uid, const std::vector<std::string>& planted,
    const std::string& ours, const std::string& oursText, const std::string& leftByTheKilled, bool swept)
{
    for (const std::string& name : planted)
        EXPECT_EQ(PlantChange(plant, uid, name, ours), "") << name;
    std::ifstream in(ours, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), oursText) << "written through a plant";
    if (swept) {
        EXPECT_FALSE(std::filesystem::exists(leftByTheKilled)) << "no dead process's name was swept";
    }
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = entry.path().string();
        EXPECT_TRUE(name == ours || name == leftByTheKilled ||
            std::find(planted.begin(), planted.end(), name) != planted.end())
            << name << " was left behind";
    }
}

} // namespace testsupport
