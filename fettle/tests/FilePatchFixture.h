#pragma once
// The file-patching cases' fixture: a case folder with "./launcher.ini"
// (no retry delay unless a case writes its own), a fixture written by
// tests/operator/patchfixture.py from a description, the operator started
// with the scenario it printed, and a client that connected and checked.

#include "FettleTestEnvironment.h"
#include "FettleTestHost.h"
#include "FettleTestSinks.h"

#include "fettle/IFettle.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/TestOperator.h"

#include <online/ResultCodes.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fettle_test {

namespace fs = std::filesystem;
using testsupport::TestOperator;

// Every regular file under root with its bytes.
inline std::map<std::string, std::string> Files(const fs::path& root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file())
            files[fs::relative(item.path(), root).string()] = ReadAll(item.path());
    return files;
}

// A child process that holds flock(LOCK_EX) on a file until it is killed.
using LockHolder = testsupport::FileLockHolder;

class FilePatch : public FettleCase {
protected:
    void SetUp() override
    {
        FettleCase::SetUp();
        WriteText(m_dir / "launcher.ini", "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\n");
    }

    // Runs the generator on the description and starts the operator with
    // the scenario it wrote; app/ gets the "before" tree. patchServerOptions
    // ("key": value pairs, each followed by ", ") go into the patch server's
    // route beside what the generator wrote.
    void Generate(const std::string& description, const std::string& patchServerOptions = "")
    {
        const fs::path source = std::getenv("ELD_TEST_SOURCE_DIR");
        WriteText(m_dir / "description.json", description);
        const testsupport::ProcessResult r =
            testsupport::RunProcess({"/usr/bin/python3", (source / "tests/operator/patchfixture.py").string(),
                (m_dir / "description.json").string(), (m_dir / "fixture").string()});
        ASSERT_EQ(r.exitStatus, 0);
        fs::create_directories(App());
        if (fs::exists(m_dir / "fixture/install"))
            fs::copy(m_dir / "fixture/install", App(), fs::copy_options::recursive);
        std::string scenario = r.output;
        const std::string service = R"("service": "patch_server", )";
        const size_t at = scenario.find(service);
        ASSERT_NE(at, std::string::npos) << scenario;
        scenario.insert(at + service.size(), patchServerOptions);
        m_operator = std::make_unique<TestOperator>(scenario);
    }

    fs::path App() const { return m_dir / "app"; }

    FettleTestHost::Client Checked(uint32_t forward = 0)
    {
        FettleTestHost::Client client = m_host->MakeClient();
        client->SetProductCode(u"NIMRA");
        EXPECT_EQ(client->SetApplicationDirectory(App().u16string().c_str()), S_OK);
        EXPECT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(FettleTestHost::PumpUntil(
            client.fettle, [&] { return !client.results->CallsNamed("OnConnectionResult").empty(); }));
        EXPECT_EQ(client->CheckProduct(forward), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(FettleTestHost::PumpUntil(
            client.fettle, [&] { return !client.results->CallsNamed("OnCheckProductResult").empty(); }));
        return client;
    }

    static SinkCall Patched(FettleTestHost::Client& client)
    {
        EXPECT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(FettleTestHost::PumpUntil(
            client.fettle, [&] { return !client.results->CallsNamed("OnPatchProductResult").empty(); }));
        const std::vector<SinkCall> calls = client.results->CallsNamed("OnPatchProductResult");
        return calls.empty() ? SinkCall() : calls.back();
    }

    std::unique_ptr<TestOperator> m_operator;
};

} // namespace fettle_test
