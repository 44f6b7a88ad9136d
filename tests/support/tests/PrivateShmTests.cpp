// The private /dev/shm the tests of another user's plants run in, the plants
// and what is seen of them afterwards, and the bounded wait: what those tests
// take for granted (a plant that escaped to the system's /dev/shm, or a
// change PlantChange missed, would let a fault through unseen).

#include "testsupport/PrivateShm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testsupport::Plant;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

// The body sees a /dev/shm of its own, empty and writable by every user, and
// nothing made there reaches the system's; with its own ids it is the
// namespace's first process. An expectation that fails in the child fails
// the run.
TEST(PrivateShm, TheBodysDevShmIsItsOwn)
{
    const std::string name = "/dev/shm/eld-private-" + std::to_string(getpid());
    for (const bool ownPids : {false, true}) {
        SCOPED_TRACE(ownPids ? "own ids" : "shared ids");
        const int result = testsupport::InPrivateShm(ownPids, [&] {
            EXPECT_TRUE(fs::is_empty("/dev/shm"));
            struct stat st;
            EXPECT_EQ(stat("/dev/shm", &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 01777u);
            std::ofstream(name) << "made in the private one";
            EXPECT_TRUE(fs::exists(name));
            if (ownPids) {
                EXPECT_EQ(getpid(), 1);
                std::vector<std::string> listed; // its own /proc: only its processes
                for (const auto& entry : fs::directory_iterator("/proc")) {
                    const std::string id = entry.path().filename().string();
                    if (id.find_first_not_of("0123456789") == std::string::npos)
                        listed.push_back(id);
                }
                EXPECT_EQ(listed, std::vector<std::string>{"1"});
            }
            return 0;
        });
        testsupport::JudgePrivateRun(result);
        if (IsSkipped())
            return;
        EXPECT_FALSE(fs::exists(name)) << "reached the system's /dev/shm";
    }
    EXPECT_EQ(testsupport::InPrivateShm(false, [] { return 5; }), 5) << "the body's own result";
    EXPECT_EQ(testsupport::InPrivateShm(false,
                  [] {
                      // Made on purpose; its message is kept out of the test's output.
                      EXPECT_NE(std::freopen("/dev/null", "w", stdout), nullptr);
                      ADD_FAILURE() << "a failure made on purpose in the child";
                      return 0;
                  }),
        1);
}

// Each kind is made as the other user and found as planted; what a program
// could do to it (remove it, put its own file there, make the file a
// dangling link points to, fill a folder) is named.
TEST(PrivateShm, PlantsAreMadeAsTheOtherUserAndChangesToThemSeen)
{
    const int result = testsupport::InPrivateShm(false, [] {
        const std::string target = "/dev/shm/target";
        std::ofstream(target) << "ours";
        for (const Plant plant : testsupport::kEveryPlant) {
            SCOPED_TRACE(testsupport::PlantName(plant));
            const std::string first = "/dev/shm/first";
            const std::string second = "/dev/shm/second";
            EXPECT_TRUE(testsupport::PlantAs(kOtherUser, plant, {first, second}, target));
            EXPECT_EQ(testsupport::PlantChange(plant, kOtherUser, first, target), "");
            EXPECT_EQ(testsupport::PlantChange(plant, kOtherUser, second, target), "");
            EXPECT_NE(testsupport::PlantChange(plant, 0, first, target), "") << "planted by another user";
            EXPECT_FALSE(testsupport::PlantAs(kOtherUser, plant, {first}, target)) << "the name is taken";

            // A program's change of the second.
            if (plant == Plant::DanglingLink) {
                std::ofstream(second + ".made") << "followed";
                EXPECT_NE(testsupport::PlantChange(plant, kOtherUser, second, target), "");
                fs::remove(second + ".made");
            } else if (plant == Plant::Folder) {
                std::ofstream(second + "/inside") << "made inside";
                EXPECT_NE(testsupport::PlantChange(plant, kOtherUser, second, target), "");
            }
            fs::remove_all(second);
            EXPECT_EQ(testsupport::PlantChange(plant, kOtherUser, second, target), "gone");
            std::ofstream(second) << "a file of the program's";
            EXPECT_NE(testsupport::PlantChange(plant, kOtherUser, second, target), "");
            EXPECT_TRUE(fs::remove(first));
            fs::remove(second);
        }
        return 0;
    });
    testsupport::JudgePrivateRun(result);
}

TEST(WaitWithin, GivesTheStatusOrKillsAChildThatDoesNotEnd)
{
    pid_t child = fork();
    if (child == 0)
        _exit(7);
    EXPECT_EQ(testsupport::WaitWithin(child, std::chrono::seconds(10)), 7);

    child = fork();
    if (child == 0)
        raise(SIGTERM);
    EXPECT_EQ(testsupport::WaitWithin(child, std::chrono::seconds(10)), 128 + SIGTERM);

    child = fork();
    if (child == 0) {
        for (;;)
            pause();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testsupport::WaitWithin(child, std::chrono::milliseconds(200)), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "killed and reaped";
}

} // namespace
