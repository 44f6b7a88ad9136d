#pragma once
// The self-patch cases' fixture: an install folder with copies of
// libfettle.so, rundll32 and the stand-in libRenewer.so (the library is
// loaded from there, so it finds its companions beside it), the stand-in's
// record file named through ELD_RENEWER_RECORD, and helpers to hold a file
// "in use" (a flock from a child process) and to read the record.

#include "FilePatchFixture.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fettle_test {

using ScopedEnv = ScopedVariable;

struct Record {
    std::string line;
    std::vector<std::string> args;
    bool detached = false;
    std::vector<int> fds;
    std::string handed;
    std::vector<std::string> secrets;
};

class SelfPatch : public FilePatch {
protected:
    void SetUp() override
    {
        FilePatch::SetUp();
        // One install folder for the process: the library is never unloaded,
        // and a second copy would find the first one's logger in place.
        m_install = FettleEnvironment::Root() / "install";
        fs::create_directories(m_install);
        // Never rewritten in place: the loaded copy is mapped.
        for (const char* file :
            {ELD_FETTLE_LIBRARY, ELD_RUNDLL32, ELD_STANDIN_RENEWER, ELD_STANDIN_KVXFETTLE})
            if (!fs::exists(m_install / fs::path(file).filename()))
                fs::copy_file(file, m_install / fs::path(file).filename());
        m_host.reset();
        m_host = std::make_unique<FettleTestHost>(m_install / fs::path(ELD_FETTLE_LIBRARY).filename());
        ASSERT_TRUE(m_host->IsLoaded());
        m_record = m_dir / "renewer.record";
        m_recordEnv = std::make_unique<ScopedEnv>("ELD_RENEWER_RECORD", m_record.string());
        unsetenv("RENEWER_RESULT");
        unsetenv("RENEWER_FILENAME");
    }
    void TearDown() override
    {
        m_recordEnv.reset();
        FilePatch::TearDown();
    }

    // The stand-in's record, waited for a few seconds (the self-patcher is
    // started detached and not waited for).
    bool ReadRecord(Record& record, std::chrono::milliseconds wait = std::chrono::seconds(10)) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!fs::exists(m_record)) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::istringstream in(ReadAll(m_record));
        std::string row;
        while (std::getline(in, row)) {
            const size_t blank = row.find(' ');
            const std::string key = row.substr(0, blank);
            const std::string value = blank == std::string::npos ? "" : row.substr(blank + 1);
            if (key == "line")
                record.line = value;
            else if (key == "arg")
                record.args.push_back(value);
            else if (key == "detached")
                record.detached = value == "1";
            else if (key == "fd")
                record.fds.push_back(std::stoi(value));
            else if (key == "handed")
                record.handed = value;
            else if (key == "secret")
                record.secrets.push_back(value);
        }
        return true;
    }

    // Why no record came, for a failed ReadRecord: whether the stand-in got
    // as far as its temporary file, and the end of the patch client's log.
    std::string NoRecordWhy() const
    {
        const std::string log = ReadAll(FettleEnvironment::LogPath());
        return "no record at " + m_record.string() + "; its temporary file " +
            (fs::exists(m_record.string() + ".part") ? "exists" : "does not exist") +
            "; the end of Fettle.log:\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }

    // Generate, with the operator answering the data check for NIMRA with
    // fileCount files served from the fixture's first file server; each
    // iteration (name and content) is written there.
    void GenerateWithData(const std::string& description, int fileCount,
        const std::vector<std::pair<std::string, std::string>>& iterations = {})
    {
        Generate(description,
            R"("data_check": {"NIMRA": {"file_servers": "{base}/files0", "data": "a0b1", "file_count": )" +
                std::to_string(fileCount) + "}}, ");
        for (const auto& [name, content] : iterations) {
            fs::create_directories((m_dir / "fixture/files0" / name).parent_path());
            WriteText(m_dir / "fixture/files0" / name, content);
        }
    }

    // No self-patcher started: no record after a short wait.
    bool NothingStarted() const
    {
        Record record;
        return !ReadRecord(record, std::chrono::milliseconds(300));
    }

    // A client whose file job left "locked.bin" in use; beforeCheck runs
    // once the installation is made, before the product check.
    FettleTestHost::Client WithFileInUse(const std::function<void()>& beforeCheck = {})
    {
        Generate(R"({"files": [
            {"name": "locked.bin", "content": "new locked", "old": "old locked"},
            {"name": "free.bin", "content": "new free version", "old": "old free"}]})");
        m_lock = std::make_unique<LockHolder>(App() / "locked.bin");
        EXPECT_TRUE(m_lock->Locked());
        if (beforeCheck)
            beforeCheck();
        FettleTestHost::Client client = Checked();
        EXPECT_EQ(Patched(client).result, S_OK);
        return client;
    }

    // WithFileInUse again, from scratch, for a case that needs a second
    // client with a list to hand over (the first one's is taken).
    FettleTestHost::Client AgainWithFileInUse(
        FettleTestHost::Client& earlier, const std::function<void()>& beforeCheck = {})
    {
        earlier.ReleaseClient();
        m_lock.reset();
        fs::remove_all(App());
        fs::remove_all(m_dir / "fixture");
        return WithFileInUse(beforeCheck);
    }

    fs::path m_install;
    fs::path m_record;
    std::unique_ptr<ScopedEnv> m_recordEnv;
    std::unique_ptr<LockHolder> m_lock;
};

} // namespace fettle_test
