/*
 * Tests the elevation helpers: IsElevated must match an effective uid of 0, while CanElevate and
 * StartElevated must refuse, with one shared reason, when no pkexec is on PATH, when neither
 * display variable is set, or when the program path is relative. For the success path, a fake
 * pkexec shell script is placed in a per-test scratch folder that PATH points at. The script
 * writes its arguments to the file named by ELD_FAKE_PKEXEC_OUT, and RecordedArguments reads them
 * back. ScopedEnv changes each variable only for the scope of one test.
 */
#include "ScopedEnv.h"
#include "platform/Elevation.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform_test::ScopedEnv;
namespace fs = std::filesystem;

// A temporary folder that may hold a fake pkexec which records its arguments.
class ElevationTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = testsupport::MakeScratchFolder("eld-elevate"); }
    void TearDown() override { fs::remove_all(m_dir); }

    void WriteFakePkexec()
    {
        const fs::path script = m_dir / "pkexec";
        // The script writes each argument on its own line, so RecordedArguments can compare the
        // exact argument vector that pkexec was given.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ELD_FAKE_PKEXEC_OUT\"\n";
        // Without the execute bits, the script could not be run as pkexec.
        chmod(script.c_str(), 0755);
    }

    std::vector<std::string> RecordedArguments()
    {
        std::vector<std::string> lines;
        // If the fake never ran, the file is missing, getline fails at once and the result is
        // empty.
        std::ifstream in(m_dir / "args.txt");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path m_dir;
};

TEST_F(ElevationTest, ElevatedMeansEffectiveRoot)
{
    EXPECT_EQ(platform::IsElevated(), geteuid() == 0);
}

TEST_F(ElevationTest, UnavailableWithoutPkexec)
{
    // PATH holds only the empty scratch folder, so no pkexec can be found.
    ScopedEnv path("PATH", m_dir.string());
    ScopedEnv display("DISPLAY", ":0");
    std::string why;
    EXPECT_FALSE(platform::CanElevate(&why));
    EXPECT_NE(why.find("pkexec was not found"), std::string::npos) << why;

    std::string error;
    pid_t pid = -1;
    EXPECT_FALSE(platform::StartElevated("/bin/true", &error, &pid));
    // StartElevated reports the same reason CanElevate gave and leaves the pid at its -1.
    EXPECT_EQ(error, why);
    EXPECT_EQ(pid, -1);
}

TEST_F(ElevationTest, UnavailableWithoutDisplay)
{
    WriteFakePkexec();
    ScopedEnv path("PATH", m_dir.string());
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    std::string why;
    EXPECT_FALSE(platform::CanElevate(&why));
    EXPECT_NE(why.find("no display"), std::string::npos) << why;
    std::string error;
    EXPECT_FALSE(platform::StartElevated("/bin/true", &error));
    // No argument file means the fake pkexec was never started.
    EXPECT_FALSE(fs::exists(m_dir / "args.txt"));
}

TEST_F(ElevationTest, StartsThroughPkexecWithTheDisplayVariables)
{
    WriteFakePkexec();
    const std::string out = (m_dir / "args.txt").string();
    // A relative entry comes first in PATH; the lookup must still reach the fake pkexec in the
    // absolute folder after it.
    ScopedEnv path("PATH", "relative/ignored:" + m_dir.string());
    ScopedEnv display("DISPLAY", ":99");
    ScopedEnv xauth("XAUTHORITY", "/tmp/eld-auth");
    // With both of these unset, only DISPLAY and XAUTHORITY should be passed on.
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv record("ELD_FAKE_PKEXEC_OUT", out);
    ASSERT_TRUE(platform::CanElevate());

    std::string error;
    pid_t pid = -1;
    ASSERT_TRUE(platform::StartElevated("/opt/game/NimraLauncher", &error, &pid)) << error;
    int status = 0;
    // The returned pid is the pkexec child, which must be reaped here; the fake exits 0 after
    // writing its file.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // pkexec runs /usr/bin/env, which gets each forwarded variable as NAME=value and then the
    // program.
    EXPECT_EQ(RecordedArguments(),
        (std::vector<std::string>{
            "/usr/bin/env", "DISPLAY=:99", "XAUTHORITY=/tmp/eld-auth", "/opt/game/NimraLauncher"}));
}

TEST_F(ElevationTest, RefusesARelativeProgram)
{
    WriteFakePkexec();
    ScopedEnv path("PATH", m_dir.string());
    ScopedEnv display("DISPLAY", ":99");
    std::string error;
    // pkexec and a display are both present here, so only the relative program path can cause the
    // refusal.
    EXPECT_FALSE(platform::StartElevated("NimraLauncher", &error));
    EXPECT_NE(error.find("not absolute"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(m_dir / "args.txt"));
}

} // namespace
