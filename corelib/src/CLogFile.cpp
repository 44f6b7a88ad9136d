#include "corelib/CLogFile.h"

#include "corelib/CFileLogSink.h"
#include "corelib/CGameClock.h"
#include "corelib/CoreTime.h"
#include "corelib/FixedFormatString.h"
#include "corelib/PathFunctions.h"
#include "corelib/VersionInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <locale.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/FdIo.h>

namespace {

// The header block, verbatim (a file format that people read).
constexpr const char* kHeaderFormat =
    "//****************************************************************************************\r\n"
    "// Filename: %s\r\n"
    "// Description: %s\r\n"
    "// Version: %s\r\n"
    "// Process ID: %u (0x%x)\tThread ID: %u (0x%x)\r\n"
    "// Log Creation Time: %.24s\r\n"
    "// Current Time - System: %.24s\tGame: %013.3lf\r\n"
    "// Times wrapped: %u\tWrites: %u\tBytes Written: %u\r\n"
    "//****************************************************************************************\r\n";

// The mode-3 scan reads the file in pieces of this size; a restarted game
// clock is recognised by a stamp below kRestartStamp after a larger one.
constexpr size_t kScanPiece = 4076;
constexpr double kRestartStamp = 120.0;
// Bytes of a line's start that decide what the line is.
constexpr size_t kLineHead = 64;

// Whether anything stands at the name (a link, dangling or not, included).
bool Exists(const CoreString& path)
{
    struct stat st;
    return lstat(path.Data(), &st) == 0;
}

// Whether the name holds a regular file of this user's own with no other
// name: the only kind a rotation moves or removes (the log's folder may be
// one others write, and a name there may hold anything; as root a move
// would replace it).
bool OwnFileAt(const CoreString& path)
{
    struct stat st;
    return lstat(path.Data(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Moves a file of ours to a name nothing stands at; false when it did not move.
bool MoveToFreeName(const CoreString& from, const CoreString& to)
{
    return renameat2(AT_FDCWD, from.Data(), AT_FDCWD, to.Data(), RENAME_NOREPLACE) == 0;
}

// Reads a leading number as sscanf "%lf%c" does and wants ':' after it.
[[nodiscard]] bool ReadStamp(const std::string& head, double& stamp)
{
    static locale_t s_c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (!s_c)
        return false;
    const char* start = head.c_str();
    char* end = nullptr;
    const double value = strtod_l(start, &end, s_c);
    if (end == start || *end != ':')
        return false;
    stamp = value;
    return true;
}

// The state of the mode-3 scan; each examined line goes through Line.
struct ResumeScan {
    double newest = 0;
    double previous = 0;
    bool insideNewest = false;
    uint64_t offset = 0;

    void Line(const std::string& head, uint64_t start)
    {
        double stamp = 0;
        if (ReadStamp(head, stamp)) {
            if (stamp < kRestartStamp && previous > stamp)
                stamp = previous; // a restarted game clock continues the older count
            previous = stamp;
            if (stamp >= newest) {
                newest = stamp;
                offset = start;
                insideNewest = true;
            } else if (insideNewest) {
                offset = start;
                insideNewest = false;
            }
        } else if (head.compare(0, 2, "//") == 0) {
            if (insideNewest) {
                offset = start;
                insideNewest = false;
            }
        } else if (insideNewest) {
            offset = start;
        }
    }
};

// Writes the whole text at offset; false when a write fails (no space, a
// file-size limit), with the bytes that did reach the file in written.
[[nodiscard]] bool WriteAll(int fd, const char* data, size_t length, uint64_t offset, size_t& written)
{
    written = 0;
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

double CLogFile::Environment::GameTime()
{
    return PublishedGameTime();
}

time_t CLogFile::Environment::WallTime()
{
    return CoreTime();
}

uint32_t CLogFile::Environment::ProcessId()
{
    return static_cast<uint32_t>(getpid());
}

uint32_t CLogFile::Environment::ThreadId()
{
    return static_cast<uint32_t>(gettid());
}

CoreString CLogFile::Environment::VersionText()
{
    return GetCoreBuildSummary();
}

CLogFile::Environment& CLogFile::Environment::System()
{
    static Environment s_system;
    return s_system;
}

CoreString CLogFile::ToCrLf(const CoreString& text)
{
    CoreString result = text;
    result.ReplaceAll("\r\n", "\n");
    result.ReplaceAll("\n", "\r\n");
    return result;
}

CLogFile::CLogFile(const CoreString& baseName, const CoreString& suffix, const CoreString& description,
    const CoreString& directory, uint32_t mode, bool stampLines, uint32_t maxBytes, uint32_t backups,
    Environment* environment)
    : m_baseName(baseName),
      m_suffix(suffix),
      m_description(ToCrLf(description)),
      m_stampLines(stampLines),
      m_maxBytes(std::min(maxBytes, kMaxBytesLimit)),
      m_mode(mode),
      m_backups(backups),
      m_environment(environment ? environment : &Environment::System())
{
    m_creationTime = CoreTimeText(m_environment->WallTime());
    m_nextTimeLine = m_environment->GameTime() + kTimeLineInterval;

    CoreString name = baseName;
    RemoveExtensionA(name);
    if (!suffix.IsEmpty())
        name.AppendFormat("_%s.log", suffix.Data());
    else
        name.Append(".log", 4);
    m_path = directory;
    AppendPathA(m_path, name);
    m_pathWithoutExtension = m_path;
    RemoveExtensionA(m_pathWithoutExtension);

    std::lock_guard lock(m_lock);
    // A log that cannot be opened stays closed and each Write then reports kFailed.
    (void)Open(false);
}

CLogFile::~CLogFile()
{
    std::lock_guard lock(m_lock);
    Close();
}

bool CLogFile::Open(bool truncate, bool again)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    Close();
    m_writeOffset = 0;
    // The folder may be one others write (the uninstall helper's log lies in
    // whatever folder it was started in): no link is followed, nothing
    // waited on, and only a file of this user's own with one name is used;
    // a missing one is made owner-only. O_CLOEXEC: a program this process
    // starts must not inherit the file and its lock.
    bool made = false;
    struct stat st { };
    const int fd = platform::OpenInSharedPlace(AT_FDCWD, m_path.Data(), O_RDWR | O_CREAT, &made, &st);
    if (fd < 0) {
        m_openError = errno;
        std::fprintf(stderr, "The log %s cannot be used (%s).\n", m_path.Data(),
            platform::SharedPlaceRefusal(m_openError).c_str());
        return false;
    }
    // Only one writer at a time: a file another log holds gets no second
    // writer, except this module's default log, which hands it over (a
    // program whose default log is this very file). The file is emptied
    // only once it is ours.
    const platform::FileIdentity identity{st.st_dev, st.st_ino};
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 ||
        (errno == EWOULDBLOCK && CFileLogSink::HandOver(identity) && flock(fd, LOCK_EX | LOCK_NB) == 0);
    if (!locked) {
        m_openError = errno;
        close(fd);
        if (m_openError == EWOULDBLOCK)
            std::fprintf(stderr, "The log %s cannot be used (another log holds it).\n", m_path.Data());
        return false;
    }
    if ((truncate || (m_mode == kModeWrap && !again)) && ftruncate(fd, 0) != 0) {
        m_openError = errno;
        close(fd);
        return false;
    }
    if (m_mode == kModeResume && !made && !truncate && !again)
        m_writeOffset = FindResumeOffset(fd);
    if (!m_file.Keep(fd)) {
        m_openError = errno;
        return false;
    }
    m_wanted = true;
    m_openError = 0;
    m_fileEnd = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Opened again after the descriptor was lost, lines go after what is there.
    if (m_mode == kModeDated || m_mode == kModeBackups || again)
        m_writeOffset = static_cast<uint32_t>(std::min<uint64_t>(m_fileEnd, UINT32_MAX));
    WriteHeader();
    return true;
}

void CLogFile::Close() noexcept
{
    CORE_CHECK_LOCK_HELD(m_lock);
    // The descriptor is given up before it is closed, and closed only while
    // it is still on this log's file: a line written around the lock must
    // never reach a number that another file now has, and a number a host
    // took over is the host's.
    m_file.Close(); // gives the lock up too
    m_wanted = false;
}

int CLogFile::FileLocked()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    int fd = m_file.Get();
    if (fd < 0 && m_wanted) {
        // Lost while open (a host closed it, perhaps opening a file of its own
        // under the number): the log is opened again by its name, its lines
        // going after what the file holds.
        if (Open(false, true))
            fd = m_file.Get();
        else
            m_wanted = true; // tried again at the next line
    }
    return fd;
}

void CLogFile::FlushLocked()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    if (const int fd = m_file.Get(); fd >= 0)
        fdatasync(fd);
}

void CLogFile::Flush()
{
    std::lock_guard lock(m_lock);
    FlushLocked();
}

void CLogFile::WriteHeader()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    const CoreString version = m_environment->VersionText();
    const uint32_t pid = m_environment->ProcessId();
    const uint32_t tid = m_environment->ThreadId();
    const CoreString now = CoreTimeText(m_environment->WallTime());
    const CoreString header = CoreString::Format(kHeaderFormat, m_path.Data(), m_description.Data(),
        version.Data(), pid, pid, tid, tid, m_creationTime.Data(), now.Data(), m_environment->GameTime(),
        m_timesWrapped, m_writes, static_cast<uint32_t>(m_bytesWritten));
    // A limit the header alone would pass is raised, so that the file never
    // wraps on its own header.
    if (uint64_t(header.Length()) + 1 >= m_maxBytes)
        m_maxBytes =
            static_cast<uint32_t>(std::min<uint64_t>(2 * (uint64_t(header.Length()) + 1), kMaxBytesLimit));
    // A failed header shows in the failure of the next line's write.
    (void)WriteLine(header);
}

uint32_t CLogFile::Write(uint32_t, uint32_t, const char* text)
{
    if (!text)
        return kFailed;
    ReportSafeLock lock(m_lock);
    if (!lock.Owns())
        return WriteAround(text);
    CoreString line =
        m_stampLines ? CoreString::Format("%013.3lf: %s", m_environment->GameTime(), text) : CoreString(text);
    // Every "\n" becomes "\r\n", even one that follows a "\r" already.
    line.ReplaceAll("\n", "\r\n");
    if (line.IsEmpty() || line.View().back() != '\n')
        line.Append("\r\n", 2);
    return WriteLine(line) ? kWritten : kFailed;
}

// The lock is held by the code this thread was running when it faulted (or
// by a thread that does not let it go). The line is made as Write makes it,
// in a buffer on the stack, and written at the offset that code left; the
// counters and the size limit wait for the next ordinary line.
uint32_t CLogFile::WriteAround(const char* text)
{
    struct Out {
        Out(int file, uint64_t at) : fd(file), offset(at) { }

        int fd;
        uint64_t offset;
        char buffer[512];
        size_t used = 0;
        bool ok = true;

        void Put(char c)
        {
            if (used == sizeof buffer)
                Flush();
            buffer[used++] = c;
        }
        void Flush()
        {
            size_t written = 0;
            ok = WriteAll(fd, buffer, used, offset, written) && ok;
            offset += written;
            used = 0;
        }
    };
    Out out(m_file.Get(), m_writeOffset.load());
    if (out.fd < 0)
        return kFailed;
    if (m_stampLines) {
        FixedFormatString<128> stamp;
        stamp.Format("%013.3lf: ", m_environment->GameTime());
        for (const char c : stamp.Str().View())
            out.Put(c);
    }
    char last = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n')
            out.Put('\r');
        out.Put(*p);
        last = *p;
    }
    if (last != '\n') {
        out.Put('\r');
        out.Put('\n');
    }
    out.Flush();
    m_writeOffset.store(static_cast<uint32_t>(std::min<uint64_t>(out.offset, UINT32_MAX)));
    return out.ok ? kWritten : kFailed;
}

bool CLogFile::WriteLine(const CoreString& line)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    const int fd = FileLocked();
    if (fd < 0)
        return false;
    size_t written = 0;
    if (!WriteAll(fd, line.Data(), line.Length(), m_writeOffset, written)) {
        // The write offset stays; what part of the line reached the file past
        // its old end is cut off again, so the file never ends in half a line
        // (a later line would only cover it, if one ever comes). Content that
        // lies beyond the offset (modes 0 and 3, and after a wrap) stays.
        if (m_writeOffset + written > m_fileEnd &&
            ftruncate(fd, std::max<uint64_t>(m_writeOffset, m_fileEnd)) == 0)
            m_fileEnd = std::max<uint64_t>(m_writeOffset, m_fileEnd);
        else
            m_fileEnd = std::max<uint64_t>(m_fileEnd, m_writeOffset + written);
        return false;
    }
    m_fileEnd = std::max<uint64_t>(m_fileEnd, m_writeOffset + line.Length());
    m_bytesWritten += line.Length();
    ++m_writes;
    m_writeOffset += line.Length();
    CheckSize();

    const double now = m_environment->GameTime();
    if (now >= m_nextTimeLine) {
        m_nextTimeLine = now + kTimeLineInterval;
        CoreString timeLine = CoreString::Format(
            "%013.3lf: Current system time is %24s", now, CoreTimeText(m_environment->WallTime()).Data());
        timeLine.ReplaceAll("\n", "\r\n");
        // The caller's line is written; a failed time line shows in the next write.
        (void)WriteLine(timeLine);
    }
    return true;
}

void CLogFile::CheckSize()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    const int fd = m_file.Get();
    if (fd < 0 || m_mode == kModeKeep || m_writeOffset <= m_maxBytes)
        return;
    ++m_timesWrapped;
    switch (m_mode) {
    case kModeWrap:
    case kModeResume:
        if (ftruncate(fd, m_writeOffset) != 0)
            std::printf("Failed to set SetEndOfFile!\n");
        else
            m_fileEnd = m_writeOffset;
        m_writeOffset = 0;
        WriteHeader();
        break;
    case kModeDated: ArchiveDated(); break;
    case kModeBackups: Rotate(); break;
    default: break;
    }
}

bool CLogFile::NameHoldsLogLocked()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    const int fd = m_file.Get();
    return fd >= 0 && platform::NameHoldsOnlyFile(m_path.Data(), fd);
}

void CLogFile::ArchiveDated()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    FlushLocked();
    // Only the file this log writes is moved, never what else may stand at
    // its name by now.
    const bool named = NameHoldsLogLocked();
    Close();
    tm local;
    CoreLocalTime(local, m_environment->WallTime());
    // The first free name of the day; when all are taken the log is emptied
    // without a copy.
    for (uint32_t n = 1; named && n <= kDatedNameCount; ++n) {
        const CoreString name = CoreString::Format("%s_%d-%d-%d_%u.log.old", m_pathWithoutExtension.Data(),
            local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, n);
        if (!Exists(name)) {
            (void)MoveToFreeName(m_path, name); // a name taken meanwhile: the log is emptied
            break;
        }
    }
    // A log that cannot be reopened stays closed and each Write then reports kFailed.
    (void)Open(true);
}

CoreString CLogFile::BackupName(uint32_t k) const
{
    CORE_CHECK_LOCK_HELD(m_lock);
    return CoreString::Format("%s.%u.old", m_pathWithoutExtension.Data(), k);
}

void CLogFile::Rotate()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    FlushLocked();
    const bool named = NameHoldsLogLocked();
    Close();
    RotateBackups(m_backups, named);
    // A log that cannot be reopened stays closed and each Write then reports kFailed.
    (void)Open(true);
}

void CLogFile::RotateBackups(uint32_t count, bool logNamed)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    if (count == 0)
        return; // no backups: the log is just emptied
    // Only files of this user's own are moved or removed, and a move never
    // replaces what stands at its new name: a backup name that holds
    // something else keeps the names below it where they are, and in the
    // end the log is emptied without a copy.
    for (uint32_t k = count;; --k) {
        if (k == 0) {
            if (!logNamed)
                break;
            const CoreString first = BackupName(1);
            std::printf("Renaming [%s] to [%s]\n", m_path.Data(), first.Data());
            (void)MoveToFreeName(m_path, first);
            break;
        }
        const CoreString name = BackupName(k);
        if (!OwnFileAt(name))
            continue;
        if (k == count) {
            std::printf("Removing [%s]\n", name.Data());
            std::remove(name.Data());
        } else {
            const CoreString next = BackupName(k + 1);
            std::printf("Renaming [%s] to [%s]\n", name.Data(), next.Data());
            (void)MoveToFreeName(name, next);
        }
    }
    std::fflush(stdout);
}

uint32_t CLogFile::FindResumeOffset(const CoreString& path)
{
    // Never through a link, and never waiting on a FIFO.
    const int fd = platform::OpenRegularFileForReading(path.Data(), false);
    if (fd < 0)
        return 0;
    const uint32_t offset = FindResumeOffset(fd);
    close(fd);
    return offset;
}

uint32_t CLogFile::FindResumeOffset(int fd)
{
    ResumeScan scan;
    // The file's first line (the header's) is not examined; every line after
    // a "\n" is, including the empty one after a final "\n".
    bool examining = false;
    uint64_t lineStart = 0;
    std::string head;
    uint64_t position = 0;
    char piece[kScanPiece];
    for (;;) {
        const ssize_t n = pread(fd, piece, sizeof piece, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i, ++position) {
            if (piece[i] == '\n') {
                if (examining)
                    scan.Line(head, lineStart);
                examining = true;
                lineStart = position + 1;
                head.clear();
            } else if (examining && head.size() < kLineHead) {
                head.push_back(piece[i]);
            }
        }
    }
    if (examining)
        scan.Line(head, lineStart);
    return static_cast<uint32_t>(std::min<uint64_t>(scan.offset, UINT32_MAX));
}

bool CLogFile::IsNamed(const CoreString& name) const
{
    return name.View() == m_baseName.View();
}

const CoreString& CLogFile::GetPath() const
{
    return m_path;
}

const CoreString& CLogFile::GetName() const
{
    return m_baseName;
}

bool CLogFile::SetDescription(const CoreString& text)
{
    CoreString description = ToCrLf(text);
    std::lock_guard lock(m_lock);
    m_description = description;
    return true;
}

void CLogFile::SetPeriodicTimeLine(bool on)
{
    std::lock_guard lock(m_lock);
    m_nextTimeLine = on ? std::min(m_nextTimeLine, m_environment->GameTime() + kTimeLineInterval) : kNever;
}

bool CLogFile::IsOpen() const
{
    std::lock_guard lock(m_lock);
    return m_file.IsKept();
}

int CLogFile::OpenError() const
{
    std::lock_guard lock(m_lock);
    return m_openError;
}

uint32_t CLogFile::GetWrites() const
{
    std::lock_guard lock(m_lock);
    return m_writes;
}

uint64_t CLogFile::GetBytesWritten() const
{
    std::lock_guard lock(m_lock);
    return m_bytesWritten;
}

uint32_t CLogFile::GetTimesWrapped() const
{
    std::lock_guard lock(m_lock);
    return m_timesWrapped;
}

uint32_t CLogFile::GetMaxBytes() const
{
    std::lock_guard lock(m_lock);
    return m_maxBytes;
}

uint32_t CLogFile::GetWriteOffset() const
{
    std::lock_guard lock(m_lock);
    return m_writeOffset;
}

double CLogFile::GetNextTimeLine() const
{
    std::lock_guard lock(m_lock);
    return m_nextTimeLine;
}
