#include "corelib/AppDataLog.h"

#include "corelib/CLogFile.h"
#include "corelib/CodePage.h"
#include "corelib/FileInfo.h"

#include <platform/Beneath.h>
#include <platform/Folders.h>
#include <platform/SelfPatch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kLogBytes = 0x100000;
constexpr uint32_t kLogBackups = 1;

// A log file whose every step runs as the owner of the folder it lies in,
// on the thread that takes it (the file system identity is per thread).
class OwnersLogFile : public CLogSink {
public:
    OwnersLogFile(CLogFile* file, uid_t uid, gid_t gid) : m_file(file), m_uid(uid), m_gid(gid) { }
    ~OwnersLogFile() override
    {
        const platform::OwnerScope scope(m_uid, m_gid);
        m_file->Release();
    }
    OwnersLogFile(const OwnersLogFile&) = delete;
    OwnersLogFile& operator=(const OwnersLogFile&) = delete;

    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override
    {
        const platform::OwnerScope scope(m_uid, m_gid);
        return m_file->Write(level, channel, text);
    }
    void Flush() override
    {
        const platform::OwnerScope scope(m_uid, m_gid);
        m_file->Flush();
    }

private:
    CLogFile* m_file;
    uid_t m_uid;
    gid_t m_gid;
};

CLogFile* NewLogFile(const char* baseName, const std::string& folder)
{
    CLogFile* file = new CLogFile(CoreString(baseName), CoreString(), CoreString(),
        CoreString(folder.c_str()), CLogFile::kModeBackups, true, kLogBytes, kLogBackups);
    if (file && !file->IsOpen()) {
        file->Release();
        return nullptr;
    }
    return file;
}

} // namespace

CLogSink* OpenAppDataLog(const char* baseName, std::string& problem)
{
    problem.clear();
    const std::string folder = platform::GameAppDataDir();
    if (folder.empty())
        return nullptr;
    if (geteuid() != 0) {
        FileInfo folderInfo(CoreWString::FromCodePage(folder.c_str(), kCodePageUtf8));
        if (FAILED(folderInfo.CreateDirectories()))
            return nullptr;
        return NewLogFile(baseName, folder);
    }
    // Whose folder it is, looked at name by name: no link the player (or
    // another user) could have placed on the way is followed.
    std::string why;
    const int held =
        platform::OpenOwnFolder(folder, platform::kOwnerOnTheWay, true, 0700, why, nullptr, O_PATH);
    struct stat owner { };
    const bool looked = held >= 0 && fstat(held, &owner) == 0;
    if (held >= 0)
        close(held);
    if (!looked) {
        problem =
            "Refusing the log folder <" + folder + ">: it " + (why.empty() ? "cannot be opened" : why) + ".";
        return nullptr;
    }
    // From here on every step is the owner's, so whatever the owner puts at
    // the names later leads only where they may write themselves.
    CLogFile* file = nullptr;
    {
        const platform::OwnerScope scope(owner.st_uid, owner.st_gid);
        file = NewLogFile(baseName, folder);
    }
    if (!file)
        return nullptr;
    return new OwnersLogFile(file, owner.st_uid, owner.st_gid);
}
