#include "corelib/CLogFile.h"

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

bool Exists(const CoreString& path)
{
    struct stat st;
    return stat(path.Data(), &st) == 0;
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

bool CLogFile::Open(bool truncate)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    Close();
    m_writeOffset = 0;
    if (m_mode == kModeResume && Exists(m_path))
        m_writeOffset = FindResumeOffset(m_path);

    // O_CLOEXEC: a program this process starts must not inherit the file and
    // its lock.
    const int fd = open(m_path.Data(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // Only one writer at a time; the file is emptied only once it is ours.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ((truncate || m_mode == kModeWrap) && ftruncate(fd, 0) != 0)) {
        close(fd);
        return false;
    }
    m_fd = fd;
    struct stat st;
    m_fileEnd = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (m_mode == kModeDated || m_mode == kModeBackups)
        m_writeOffset = static_cast<uint32_t>(std::min<uint64_t>(m_fileEnd, UINT32_MAX));
    WriteHeader();
    return true;
}

void CLogFile::Close() noexcept
{
    CORE_CHECK_LOCK_HELD(m_lock);
    // The descriptor is given up before it is closed: a line written around
    // the lock must never reach a number that another file now has.
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        close(fd); // gives the lock up too
}

void CLogFile::FlushLocked()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    if (m_fd >= 0)
        fdatasync(m_fd);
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
    Out out(m_fd.load(), m_writeOffset.load());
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
    if (m_fd < 0)
        return false;
    size_t written = 0;
    if (!WriteAll(m_fd, line.Data(), line.Length(), m_writeOffset, written)) {
        // The write offset stays; what part of the line reached the file past
        // its old end is cut off again, so the file never ends in half a line
        // (a later line would only cover it, if one ever comes). Content that
        // lies beyond the offset (modes 0 and 3, and after a wrap) stays.
        if (m_writeOffset + written > m_fileEnd &&
            ftruncate(m_fd, std::max<uint64_t>(m_writeOffset, m_fileEnd)) == 0)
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
    if (m_fd < 0 || m_mode == kModeKeep || m_writeOffset <= m_maxBytes)
        return;
    ++m_timesWrapped;
    switch (m_mode) {
    case kModeWrap:
    case kModeResume:
        if (ftruncate(m_fd, m_writeOffset) != 0)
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

void CLogFile::ArchiveDated()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    FlushLocked();
    Close();
    tm local;
    CoreLocalTime(local, m_environment->WallTime());
    // The first free name of the day; when all are taken the log is emptied
    // without a copy.
    for (uint32_t n = 1; n <= kDatedNameCount; ++n) {
        const CoreString name = CoreString::Format("%s_%d-%d-%d_%u.log.old", m_pathWithoutExtension.Data(),
            local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, n);
        if (!Exists(name)) {
            std::rename(m_path.Data(), name.Data());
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
    Close();
    RotateBackups(m_backups);
    // A log that cannot be reopened stays closed and each Write then reports kFailed.
    (void)Open(true);
}

void CLogFile::RotateBackups(uint32_t count)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    if (count == 0)
        return; // no backups: the log is just emptied
    for (uint32_t k = count;; --k) {
        if (k == 0) {
            const CoreString first = BackupName(1);
            std::printf("Renaming [%s] to [%s]\n", m_path.Data(), first.Data());
            std::rename(m_path.Data(), first.Data());
            break;
        }
        const CoreString name = BackupName(k);
        if (!Exists(name))
            continue;
        if (k == count) {
            std::printf("Removing [%s]\n", name.Data());
            std::remove(name.Data());
        } else {
            const CoreString next = BackupName(k + 1);
            std::printf("Renaming [%s] to [%s]\n", name.Data(), next.Data());
            std::rename(name.Data(), next.Data());
        }
    }
    std::fflush(stdout);
}

uint32_t CLogFile::FindResumeOffset(const CoreString& path)
{
    const int fd = open(path.Data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ResumeScan scan;
    // The file's first line (the header's) is not examined; every line after
    // a "\n" is, including the empty one after a final "\n".
    bool examining = false;
    uint64_t lineStart = 0;
    std::string head;
    uint64_t position = 0;
    char piece[kScanPiece];
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof piece);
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
    close(fd);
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
    return m_fd >= 0;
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
