// The tests' one process runner against /bin/sh and coreutils: what reaches
// the child (input, environment, working folder), what comes back (output,
// errors, status), and the ends a test relies on (time-out, a grandchild that
// keeps the output open, code run in the child before the program).

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::ChildProcess;
using testsupport::ProcessResult;
using testsupport::ProcessSetup;
using testsupport::RunProcess;

namespace {

ProcessResult Shell(const std::string& script, const ProcessSetup& setup = {}, const std::string& input = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    return RunProcess({"/bin/sh", "-c", script}, setup, input, timeout);
}

TEST(RunProcess, StatusOutputAndErrorsComeBackAsTheChildLeftThem)
{
    struct Case {
        const char* script;
        int exitStatus;
        const char* output;
    } const cases[] = {
        {"exit 0", 0, ""},
        {"printf 'a\\nb'; exit 3", 3, "a\nb"},
        {"kill -TERM $$", 128 + SIGTERM, ""},
        {"echo out; echo err >&2; exit 255", 255, "out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessSetup setup;
        setup.collectErrors = true;
        const ProcessResult r = Shell(c.script, setup);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(r.output, c.output);
        EXPECT_FALSE(r.timedOut);
        EXPECT_GT(r.pid, 0);
        EXPECT_EQ(r.errors, std::string(c.script).find(">&2") != std::string::npos ? "err\n" : "");
    }
    EXPECT_EQ(RunProcess({"/no/such/program"}).exitStatus, -1) << "a program that cannot start";
    EXPECT_EQ(RunProcess({}).exitStatus, -1);
}

// Input larger than a pipe holds goes in while the output comes out, so
// neither side waits for the other.
TEST(RunProcess, LargeInputAndOutputFlowTogether)
{
    const std::string input(4u << 20, 'x');
    const ProcessResult r = RunProcess({"/bin/cat"}, input);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output.size(), input.size());
    // A child that reads nothing still ends cleanly (no SIGPIPE in the test).
    EXPECT_EQ(RunProcess({"/bin/true"}, input).exitStatus, 0);
}

TEST(RunProcess, EnvironmentAndWorkingFolderAreTheSetupsOnes)
{
    testsupport::ScratchFolder folder("childprocess");
    ProcessSetup setup;
    setup.environment = std::vector<std::string>{"KEPT=1", "REPLACED=old", "PATH=/usr/bin:/bin"};
    setup.extraEnvironment = {"REPLACED=new", "ADDED=2"};
    setup.workingFolder = folder.Path().string();
    const ProcessResult r = Shell("echo $KEPT $REPLACED $ADDED ${HOME-unset}; pwd -P", setup);
    EXPECT_EQ(r.output, "1 new 2 unset\n" + std::filesystem::canonical(folder.Path()).string() + "\n");

    ::setenv("ELD_CHILD_PROCESS_TEST", "inherited", 1);
    EXPECT_EQ(Shell("echo $ELD_CHILD_PROCESS_TEST").output, "inherited\n");
    ::unsetenv("ELD_CHILD_PROCESS_TEST");
}

// A child that does not end in time is killed and reported as such; one that
// has ended is not waited for again because a grandchild kept its output open.
TEST(RunProcess, EndsAtTheTimeOutAndWhenTheChildEnds)
{
    // Errors collected too: a left-over process then holds none of the test's own descriptors.
    ProcessSetup setup;
    setup.collectErrors = true;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult slow = Shell("sleep 30", setup, {}, std::chrono::milliseconds(200));
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.exitStatus, -1);
    EXPECT_TRUE(WIFSIGNALED(slow.waitStatus) && WTERMSIG(slow.waitStatus) == SIGKILL);

    const ProcessResult parent = Shell("echo before; (sleep 20; echo late) & echo after", setup);
    EXPECT_FALSE(parent.timedOut);
    EXPECT_EQ(parent.exitStatus, 0);
    EXPECT_EQ(parent.output, "before\nafter\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunProcess, CodeInTheChildRunsBeforeTheProgramAndCanStopIt)
{
    testsupport::ScratchFolder folder("childprocess");
    const std::string marker = (folder.Path() / "marker").string();
    ProcessSetup setup;
    setup.inChild = [marker] { return ::symlink("/", marker.c_str()) == 0; };
    EXPECT_EQ(Shell("test -L '" + marker + "' && echo seen", setup).output, "seen\n");
    setup.inChild = [] { return false; };
    EXPECT_EQ(Shell("echo never", setup).exitStatus, 120);
}

TEST(ChildProcess, TalksLineByLineAndEndsWhenItsInputCloses)
{
    ChildProcess child({"/bin/sh", "-c", "echo ready; read line; echo got $line; cat >/dev/null; exit 4"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.ReadLine(), "ready");
    ASSERT_EQ(::write(child.InputFd(), "one\n", 4), 4);
    EXPECT_EQ(child.ReadLine(), "got one");
    EXPECT_EQ(child.End(), 4);
    EXPECT_EQ(child.Pid(), -1);

    ChildProcess stays({"/bin/sleep", "30"});
    stays.Kill(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(stays.WaitStatus()) && WTERMSIG(stays.WaitStatus()) == SIGTERM);

    ChildProcess ends({"/bin/true"});
    while (ends.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(testsupport::ExitStatusOf(ends.WaitStatus()), 0);

    pid_t killed = -1;
    {
        ProcessSetup setup;
        setup.killWhenDestroyed = true;
        ChildProcess ignoresInput({"/bin/sleep", "30"}, setup);
        EXPECT_TRUE(ignoresInput.Running());
        killed = ignoresInput.Pid();
    }
    EXPECT_NE(::kill(killed, 0), 0) << "killed and reaped when destroyed";

    ChildProcess rest({"/bin/sh", "-c", "read x; printf 'a\\nb'"});
    EXPECT_EQ(rest.Finish(), "a\nb");
}

} // namespace
