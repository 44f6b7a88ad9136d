// The single-instance channel: lock and socket in a private runtime folder
// per test, two channel objects standing for two launchers.

#include "ScopedEnv.h"
#include "platform/InstanceChannel.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::InstanceChannel;
using platform_test::ScopedEnv;
using Claim = InstanceChannel::Claim;

// Each test gets a fresh scratch folder as XDG_RUNTIME_DIR, so channels from different tests never
// share a lock or socket.
class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = testsupport::MakeScratchFolder("eld-channel");
        m_runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", m_root.string());
    }
    void TearDown() override
    {
        // The variable is restored before the folder goes, so nothing later sees a runtime folder
        // that no longer exists.
        m_runtime.reset();
        std::filesystem::remove_all(m_root);
    }

    // Waits until the channel's socket has a connection waiting.
    static bool WaitReadable(const InstanceChannel& channel, int timeoutMs = 5000)
    {
        // The listening socket is readable once a connection waits to be accepted; anything other
        // than exactly one ready descriptor counts as a timeout.
        pollfd p{channel.ListenFd(), POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }

    std::filesystem::path m_root;
    std::unique_ptr<ScopedEnv> m_runtime;
};

TEST(InstanceChannelName, OneNamePerFolder)
{
    const std::string a = platform::InstanceChannelName("NimraLauncher", "/opt/nimra");
    // "NimraLauncher-" is 14 characters, so the name must be that prefix followed by exactly 16
    // lowercase hex digits.
    ASSERT_EQ(a.size(), std::string("NimraLauncher-").size() + 16) << a;
    EXPECT_EQ(a.rfind("NimraLauncher-", 0), 0u) << a;
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 14), std::string::npos) << a;
    EXPECT_EQ(a, platform::InstanceChannelName("NimraLauncher", "/opt/nimra"));
    // A different case, a trailing slash or an empty folder each gives a different name; the
    // folder text is hashed as it stands, without normalising.
    for (const char* other : {"/opt/nimra2", "/opt/Nimra", "/opt/nimra/", ""})
        EXPECT_NE(a, platform::InstanceChannelName("NimraLauncher", other)) << other;
    // The 64-bit FNV-1a of the empty text is its offset basis.
    EXPECT_EQ(platform::InstanceChannelName("X", ""), "X-cbf29ce484222325");
    EXPECT_EQ(platform::InstanceChannelName("X", "a"), "X-af63dc4c8601ec8c");
}

TEST_F(InstanceChannelTest, TheHolderReceivesWhatASecondLauncherSends)
{
    InstanceChannel first("NimraLauncher-test");
    ASSERT_EQ(first.TryClaim(), Claim::Claimed);
    ASSERT_TRUE(first.Listen());
    EXPECT_TRUE(std::filesystem::exists(first.SocketPath()));
    EXPECT_EQ(first.Receive(), std::nullopt) << "nothing waits yet";

    InstanceChannel second("NimraLauncher-test");
    EXPECT_EQ(second.TryClaim(), Claim::HeldElsewhere);
    // Only the holder of the claim may listen.
    EXPECT_FALSE(second.Listen());
    // The second argument is the time Send may take, in milliseconds.
    ASSERT_TRUE(second.Send("raise", 2000));
    ASSERT_TRUE(WaitReadable(first));
    EXPECT_EQ(first.Receive(), std::optional<std::string>("raise"));
    // A message is consumed once it is received; with no further connection, Receive returns
    // nullopt.
    EXPECT_EQ(first.Receive(), std::nullopt);

    // Another folder's launcher does not meet this one.
    InstanceChannel other("NimraLauncher-other");
    // A different name has its own lock, so this claim succeeds while the first one is still held.
    EXPECT_EQ(other.TryClaim(), Claim::Claimed);
    EXPECT_FALSE(other.Send("raise", 100)) << "no one listens under that name";
}

TEST_F(InstanceChannelTest, SendWaitsForAHolderThatIsStillStarting)
{
    InstanceChannel first("NimraLauncher-test");
    ASSERT_EQ(first.TryClaim(), Claim::Claimed);
    InstanceChannel second("NimraLauncher-test");
    // The name is claimed but nobody listens yet, so Send gives up after its 150 ms.
    EXPECT_FALSE(second.Send("raise", 150)) << "the holder never listened";

    // Listen starts 200 ms after Send begins, so Send must keep trying within its 5000 ms before
    // it can succeed.
    std::thread late([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(first.Listen());
    });
    const bool sent = second.Send("raise", 5000);
    // The thread is joined before the assertion, because an early return with a joinable thread
    // would end the process.
    late.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WaitReadable(first));
    EXPECT_EQ(first.Receive(), std::optional<std::string>("raise"));
}

TEST_F(InstanceChannelTest, ASocketLeftByAKilledHolderIsReplaced)
{
    InstanceChannel first("NimraLauncher-test");
    // The socket path is known before Listen, from the name and the runtime folder alone.
    const std::string path = first.SocketPath();
    ASSERT_FALSE(path.empty());
    // A bound socket whose process went away: the file stays, nobody listens.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing without unlinking leaves the socket file behind with nothing listening, like a
        // holder that was killed.
        close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(first.Listen());
    InstanceChannel second("NimraLauncher-test");
    ASSERT_TRUE(second.Send("raise", 2000));
    ASSERT_TRUE(WaitReadable(first));
    EXPECT_EQ(first.Receive(), std::optional<std::string>("raise"));
}

TEST_F(InstanceChannelTest, CloseGivesTheNameUp)
{
    InstanceChannel second("NimraLauncher-test");
    {
        InstanceChannel first("NimraLauncher-test");
        // Listen is called without an earlier TryClaim, and the name still ends up held, as the
        // second channel's claim shows.
        ASSERT_TRUE(first.Listen());
        EXPECT_EQ(second.TryClaim(), Claim::HeldElsewhere);
    }
    // Leaving the scope destroys the first channel, which removes its socket file and frees the
    // claim.
    EXPECT_FALSE(std::filesystem::exists(second.SocketPath())) << "the socket file goes with its holder";
    EXPECT_EQ(second.TryClaim(), Claim::Claimed);
    EXPECT_TRUE(second.Listen());
}

TEST_F(InstanceChannelTest, MessagesAreOneLineOfLimitedLength)
{
    InstanceChannel first("NimraLauncher-test");
    ASSERT_TRUE(first.Listen());
    InstanceChannel second("NimraLauncher-test");
    // A message containing a newline is refused before anything is sent.
    EXPECT_FALSE(second.Send("two\nlines", 100));

    ASSERT_TRUE(second.Send(std::string(1000, 'x'), 2000));
    ASSERT_TRUE(WaitReadable(first));
    // The 1000 characters arrive cut to 256.
    EXPECT_EQ(first.Receive(), std::optional<std::string>(std::string(256, 'x')));

    // A sender that connects and writes nothing is given up on.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, first.SocketPath().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(WaitReadable(first));
    const auto start = std::chrono::steady_clock::now();
    // For a silent sender, Receive returns an empty string, not nullopt, and must do so within 3
    // seconds.
    EXPECT_EQ(first.Receive(), std::optional<std::string>(""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    close(fd);
}

TEST_F(InstanceChannelTest, WithoutARuntimeFolderNothingIsClaimed)
{
    // A runtime folder below a plain file cannot be made.
    const std::string file = (m_root / "file").string();
    std::ofstream(file) << "x";
    // The runtime folder would have to be made below a regular file, so it cannot exist and the
    // path stays empty.
    ScopedEnv runtime("XDG_RUNTIME_DIR", file);
    InstanceChannel channel("NimraLauncher-test");
    EXPECT_EQ(channel.SocketPath(), "");
    EXPECT_EQ(channel.TryClaim(), Claim::Failed);
    EXPECT_FALSE(channel.Listen());
    EXPECT_FALSE(channel.Send("raise", 50));

    // A name too long for a socket address: claimed, but no socket.
    ScopedEnv back("XDG_RUNTIME_DIR", m_root.string());
    // Claiming does not need the socket address, so the claim succeeds even though Listen fails.
    InstanceChannel longName(std::string(120, 'n'));
    EXPECT_EQ(longName.TryClaim(), Claim::Claimed);
    EXPECT_FALSE(longName.Listen());
}

} // namespace
