#include "corelib/CFileLogSink.h"

#include "corelib/CGameClock.h"
#include "corelib/FixedFormatString.h"
#include "corelib/PathFunctions.h"

#include <platform/FdIo.h>
#include <platform/Folders.h>

#include <filesystem>
#include <system_error>

CoreString CFileLogSink::InstanceBaseName()
{
    CoreString name = GetModulePathA();
    StripDirectoryA(name);
    name.Append(".log", 4);
    return name;
}

CFileLogSink::CFileLogSink(bool fileNameOnly)
{
    CoreString path = GetModulePathA();
    if (fileNameOnly) {
        StripDirectoryA(path);
        CoreString folder(platform::GameAppDataDir().c_str());
        AppendPathA(folder, path);
        path = folder;
    }
    RemoveExtensionA(path);
    m_instance = std::make_unique<CInstanceMutex>(InstanceBaseName().Data());
    const uint32_t number = m_instance->Acquire();
    if (number != 1)
        path.AppendFormat("_%lu", static_cast<unsigned long>(number));
    path.Append(".log", 4);
    // An existing file of the name is emptied when the first line is
    // written, not here: modules that replace the default sinks right after
    // start-up must leave the file (in the shared log folder, perhaps another
    // program's log of the same name) alone.
    m_path = path;
}

CFileLogSink::~CFileLogSink()
{
    CloseLocked();
}

void CFileLogSink::CloseLocked() noexcept
{
    if (!m_file)
        return;
    // The descriptor is given up first: a line written around the lock must
    // never reach a descriptor the number of which another file now has.
    m_fd.store(-1);
    std::fclose(m_file);
    m_file = nullptr;
}

bool CFileLogSink::OpenLocked(const CoreString& path)
{
    if (path.IsEmpty())
        return false;
    if (m_file) {
        if (path.Compare(m_path, 0) == 0)
            return true;
        std::fprintf(m_file, "Creating a new log file at: %s\n", path.Data());
        CloseLocked();
        m_instance.reset(); // the number is given up
    }
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path.Data()).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, ec);
    m_file = std::fopen(path.Data(), "we");
    m_path = m_file ? path : CoreString();
    if (m_file)
        m_fd.store(fileno(m_file));
    return m_file != nullptr;
}

uint32_t CFileLogSink::Write(uint32_t, uint32_t, const char* text)
{
    ReportSafeLock lock(m_lock);
    if (!lock.Owns())
        return WriteAround(text);
    if (m_openPending) {
        m_openPending = false;
        // A file that cannot be opened leaves m_file empty, which the next line reports.
        (void)OpenLocked(m_path);
    }
    if (!m_file || !text)
        return kFailed;
    // Formatted by the core engine: the stamp never takes a locale's decimal
    // comma.
    const CoreString stamp = CoreString::Format("%013.3lf: ", PublishedGameTime());
    std::fputs(stamp.Data(), m_file);
    std::fputs(text, m_file);
    std::fflush(m_file);
    return kWritten;
}

// The lock is held by the code this thread was running when it faulted (or
// by a thread that does not let it go): the stream may be half way through a
// line, so the report's line goes to the descriptor itself, in two writes
// that allocate nothing. The stream's own bytes follow when it is flushed.
uint32_t CFileLogSink::WriteAround(const char* text) const
{
    const int fd = m_fd.load();
    if (fd < 0 || !text)
        return kFailed;
    FixedFormatString<128> stamp;
    stamp.Format("%013.3lf: ", PublishedGameTime());
    return platform::WriteFully(fd, stamp.Str().View()) && platform::WriteFully(fd, text) ? kWritten
                                                                                          : kFailed;
}

void CFileLogSink::Flush()
{
    std::lock_guard lock(m_lock);
    if (m_file)
        std::fflush(m_file);
}

bool CFileLogSink::SetPath(const CoreString& path)
{
    std::lock_guard lock(m_lock);
    if (m_openPending) {
        m_path = path;
        return true;
    }
    return OpenLocked(path);
}

CoreString CFileLogSink::GetPath() const
{
    std::lock_guard lock(m_lock);
    return m_path;
}
