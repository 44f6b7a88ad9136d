#include "corelib/CFileLogSink.h"

#include "corelib/CGameClock.h"
#include "corelib/FixedFormatString.h"
#include "corelib/PathFunctions.h"

#include <platform/Folders.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Every live sink, for HandOver.
ReportSafeMutex g_sinksLock;
CFileLogSink* g_sinks = nullptr;

#if defined(ELD_TEST_HOOKS)
std::atomic<void (*)()> g_writeHook{nullptr};
#endif

constexpr const char kHeldElsewhere[] = "another log holds it";

CoreString ErrorText(int error)
{
    if (error == EWOULDBLOCK)
        return CoreString(kHeldElsewhere);
    return CoreString(platform::SharedPlaceRefusal(error).c_str());
}

} // namespace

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
    {
        std::lock_guard list(g_sinksLock);
        m_next = g_sinks;
        g_sinks = this;
    }
    std::lock_guard lock(m_lock);
    // Opened now, not at the first line: the crash report may be that line,
    // and at the fault every descriptor may be in use.
    if (!OpenLocked(path) && m_openError != EWOULDBLOCK) {
        // A file another log of ours holds is that log's (the launcher's own
        // log, say); anything else is said, since crash reports then have no
        // file of their own.
        const CoreString why = ErrorText(m_openError);
        std::fprintf(stderr, "The log %s cannot be used (%s); crash reports are not written there.\n",
            path.Data(), why.Data());
    }
}

CFileLogSink::~CFileLogSink()
{
    {
        std::lock_guard list(g_sinksLock);
        for (CFileLogSink** at = &g_sinks; *at; at = &(*at)->m_next) {
            if (*at == this) {
                *at = m_next;
                break;
            }
        }
    }
    std::lock_guard lock(m_lock);
    CloseLocked();
}

void CFileLogSink::CloseLocked() noexcept
{
    const int fd = m_file.Get();
    if (fd >= 0 && m_made && !m_written) {
        // Made for this run and never used: no empty file is left behind
        // (only while the name still holds it alone, and it is still empty).
        struct stat st { };
        if (fstat(fd, &st) == 0 && st.st_size == 0 && platform::NameHoldsOnlyFile(m_path.Data(), fd))
            (void)unlink(m_path.Data());
    }
    m_file.Close(); // gives the lock up too
}

bool CFileLogSink::OpenLocked(const CoreString& path)
{
    if (path.IsEmpty()) {
        m_openError = ENOENT;
        m_path.Empty();
        return false;
    }
    if (m_file.IsKept() && path.Compare(m_path, 0) == 0)
        return true;
    if (m_file.IsKept()) {
        // The old file says where the log went, and goes.
        if (m_anyLine) {
            const CoreString moved = CoreString::Format("Creating a new log file at: %s\n", path.Data());
            if (const int old = m_file.Get(); old >= 0)
                (void)platform::WriteFully(old, moved.View());
            m_written = true;
            m_instance.reset(); // the number is given up
        }
        CloseLocked();
    }
    std::string folder(path.View());
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    // A missing folder is made owner-only (the game's own log folder); one
    // that cannot be made fails the open below.
    if (!folder.empty())
        (void)platform::MakeFolderPath(folder, 0700);
    bool made = false;
    const int fd = platform::OpenInSharedPlace(AT_FDCWD, path.Data(), O_WRONLY | O_APPEND | O_CREAT, &made);
    int error = fd < 0 ? errno : 0;
    // One writer per file: a file another log of ours holds stays that log's.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        close(fd);
    }
    if (error != 0) {
        m_openError = error;
        m_path.Empty();
        return false;
    }
    if (!m_file.Keep(fd)) {
        m_openError = errno;
        m_path.Empty();
        return false;
    }
    m_made = made;
    m_written = false;
    m_handedOver = false;
    m_openError = 0;
    m_path = path;
    return true;
}

bool CFileLogSink::WriteLine(int fd, const char* text)
{
    FixedFormatString<128> stamp;
    stamp.Format("%013.3lf: ", PublishedGameTime());
    const std::string_view head = stamp.Str().View();
    const size_t length = std::strlen(text);
    // One call, so that the line is one piece at the end of the file
    // (O_APPEND), without a buffer to allocate.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(text), length}};
    ssize_t n;
    do {
        n = writev(fd, parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    size_t done = static_cast<size_t>(n);
    if (done < head.size() && !platform::WriteFully(fd, head.substr(done)))
        return false;
    done = done > head.size() ? done - head.size() : 0;
    return done >= length || platform::WriteFully(fd, std::string_view(text + done, length - done));
}

uint32_t CFileLogSink::Write(uint32_t, uint32_t, const char* text)
{
    if (!text)
        return kFailed;
    ReportSafeLock lock(m_lock);
    if (!lock.Owns()) {
        // The lock is held by the code this thread was running when it
        // faulted (or by a thread that does not let it go): the line goes to
        // the descriptor as it is, in one call that allocates nothing.
        const int fd = m_file.Get();
        return fd >= 0 && WriteLine(fd, text) ? kWritten : kFailed;
    }
#if defined(ELD_TEST_HOOKS)
    if (void (*hook)() = g_writeHook.load())
        hook();
#endif
    if (m_handedOver || m_letGo)
        return kNotHandled;
    int fd = m_file.Get();
    if (fd < 0 && !m_path.IsEmpty()) {
        // The descriptor is gone (a host closed it, perhaps opening a file of
        // its own under the number): the log is opened again by its name.
        const CoreString path = m_path;
        if (OpenLocked(path))
            fd = m_file.Get();
    }
    if (fd < 0)
        return kFailed;
    m_written = true;
    m_anyLine = true;
    return WriteLine(fd, text) ? kWritten : kFailed;
}

bool CFileLogSink::SetPath(const CoreString& path)
{
    std::lock_guard lock(m_lock);
    m_letGo = false;
    return OpenLocked(path);
}

CoreString CFileLogSink::GetPath() const
{
    std::lock_guard lock(m_lock);
    return m_path;
}

int CFileLogSink::OpenError() const
{
    std::lock_guard lock(m_lock);
    return m_openError;
}

CoreString CFileLogSink::OpenErrorText() const
{
    std::lock_guard lock(m_lock);
    return ErrorText(m_openError);
}

void CFileLogSink::LetGo()
{
    std::lock_guard lock(m_lock);
    CloseLocked();
    m_letGo = true;
    m_instance.reset();
}

bool CFileLogSink::GiveUpLocked(const platform::FileIdentity& identity)
{
    if (!m_file.IsKept() || !(m_file.Identity() == identity) || m_file.Get() < 0)
        return false;
    m_file.Close();
    m_handedOver = true;
    return true;
}

bool CFileLogSink::HandOver(const platform::FileIdentity& identity)
{
    // A crash report may get here (a log whose descriptor was lost opens
    // again) on a thread that holds one of these locks: it goes past it.
    const ReportSafeLock list(g_sinksLock);
    if (!list.Owns())
        return false;
    for (CFileLogSink* sink = g_sinks; sink; sink = sink->m_next) {
        const ReportSafeLock lock(sink->m_lock);
        if (lock.Owns() && sink->GiveUpLocked(identity))
            return true;
    }
    return false;
}

#if defined(ELD_TEST_HOOKS)
void CFileLogSink::SetWriteHook(void (*hook)())
{
    g_writeHook.store(hook);
}
#endif
