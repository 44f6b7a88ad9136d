#pragma once
// The log file that modules install as their logger's sink (Fettle.log,
// KVXFettle.log, the uninstall helper's log). Every line is stamped with the
// game time ("%013.3lf: "), every line end is CRLF (the file format players
// and support staff read, on every platform), each file starts with a header
// block, a wall-clock line is added every ten minutes of game time, and the
// file is kept under a size limit by its mode:
//
//   mode  opened as                            past the limit
//   0     content kept, written from offset 0  nothing
//   1     truncated                            cut at the write offset, rewritten from 0 with a header
//   2     appended                             moved to "<name>_<y>-<m>-<d>_<n>.log.old" (n = 1..100),
//                                              a new file started (emptied when all 100 exist)
//   3     resumed after the newest entry       as mode 1
//   4     appended                             numbered backups "<name>.<k>.old" shifted, a new file
//
// Writes go to explicit offsets (pwrite) under the object's lock, so several
// threads may write at once and no line is lost or interleaved; a line never
// waits for the disk (Flush does). The file is held with an exclusive flock
// while open: a second writer (another process, or another CLogFile on the
// same file) gets no handle and its writes return 0. The one exception is
// this module's default log (CFileLogSink), which hands a file it holds over
// to the CLogFile that opens it, so a report is never written twice into one
// file, nor through two descriptors at two offsets.
//
// The folder may be one other users write (the uninstall helper's log lies
// in whatever folder it was started in): the file is opened through the
// opener for shared places (platform::OpenInSharedPlace), never through a
// link, a FIFO, a folder, another user's file or a second name of one of
// ours; a missing file is made owner-only. A refused name is said on stderr
// and leaves the log closed. Rotation and archiving move and remove only
// files of this user's own, and never onto a name that holds something.
//
// The descriptor is used only while it is still on the log's file
// (platform::KeptDescriptor): after a host closed it (close_range) and opened
// a file of its own under its number, the next line opens the log again by
// its name instead of writing into the host's file.
//
// A crash report on a thread that was inside Write when it faulted does not
// wait for the lock that thread holds (ReportSafeMutex.h): its lines go to the
// write offset as the interrupted code left it, made on the stack, and the
// offset moves past them.

#include "corelib/CLogSink.h"
#include "corelib/CoreString.h"
#include "corelib/InvariantCheck.h"
#include "corelib/ReportSafeMutex.h"

#include <platform/FdIo.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

class CLogFile : public CLogSink {
public:
    enum Mode : uint32_t {
        kModeKeep = 0,
        kModeWrap = 1,
        kModeDated = 2,
        kModeResume = 3,
        kModeBackups = 4,
    };
    static constexpr uint32_t kMaxBytesLimit = 0x7FFFFFFF;
    static constexpr double kTimeLineInterval = 600.0;
    static constexpr double kNever = 1e300;
    static constexpr uint32_t kDatedNameCount = 100;

    // What the log reads from its surroundings. Tests pass their own to fix
    // the times, ids and version of a header.
    class Environment {
    public:
        virtual ~Environment() = default;
        // The published game time, in seconds.
        virtual double GameTime();
        // Seconds since 1970 for the wall-clock texts and the dated names.
        virtual time_t WallTime();
        virtual uint32_t ProcessId();
        // The calling thread.
        virtual uint32_t ThreadId();
        // The module's build summary for the header's Version line.
        virtual CoreString VersionText();

        static Environment& System();
    };

    // Path: the directory joined with the base name (its extension removed)
    // and "_<suffix>.log", or ".log" without a suffix. A maximum above
    // 0x7FFFFFFF is lowered to it. Opens the file at once. The environment
    // (nullptr: the system's) must outlive the log.
    CLogFile(const CoreString& baseName, const CoreString& suffix, const CoreString& description,
        const CoreString& directory, uint32_t mode, bool stampLines, uint32_t maxBytes, uint32_t backups,
        Environment* environment = nullptr);
    ~CLogFile() override;

    // Writes the text as a line (stamped when stamping is on; every "\n"
    // becomes "\r\n" and "\r\n" ends it); 1, or 0 when the file is not open
    // or cannot be written. A line that cannot be written whole (no space, a
    // file-size limit) leaves none of it at the end of the file.
    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override;
    // Flushes the file's data to the disk.
    void Flush() override;
    // Whether name is the base name, exactly.
    virtual bool IsNamed(const CoreString& name) const;
    virtual const CoreString& GetPath() const;
    virtual const CoreString& GetName() const;
    // Replaces the header's description (line ends made "\r\n"); true.
    [[nodiscard]] virtual bool SetDescription(const CoreString& text);
    // Off: no more time lines. On: the next one at the latest ten minutes of
    // game time from now.
    virtual void SetPeriodicTimeLine(bool on);

    // State, for checks.
    bool IsOpen() const;
    uint32_t GetWrites() const;
    uint64_t GetBytesWritten() const;
    uint32_t GetTimesWrapped() const;
    uint32_t GetMaxBytes() const;
    uint32_t GetWriteOffset() const;
    double GetNextTimeLine() const;

    // Where a mode-3 log resumes in the file at path: after the newest
    // stamped entry (0 when the file has none or cannot be read; a link or a
    // FIFO at path is not read).
    static uint32_t FindResumeOffset(const CoreString& path);
    // The same for the file open as fd, read from its start.
    static uint32_t FindResumeOffset(int fd);
    // The errno of the last open that failed (0 after one that worked):
    // platform::SharedPlaceRefusal says it in words; EWOULDBLOCK when
    // another writer holds the file.
    int OpenError() const;
    // Text with every line end made "\r\n".
    static CoreString ToCrLf(const CoreString& text);

private:
    // All called with m_lock held (checked in debug and test builds).
    // Opens the file at m_path (again: after its descriptor was lost, with
    // the lines going after what the file holds).
    [[nodiscard]] bool Open(bool truncate, bool again = false);
    void Close() noexcept;
    // The descriptor, opened again when it was lost while open; -1 without.
    int FileLocked();
    // Whether m_path still names the file this log writes, and it alone.
    bool NameHoldsLogLocked();
    void FlushLocked();
    void WriteHeader();
    [[nodiscard]] bool WriteLine(const CoreString& line);
    void CheckSize();
    void ArchiveDated();
    void Rotate();
    void RotateBackups(uint32_t count, bool logNamed);
    CoreString BackupName(uint32_t k) const;
    // A line written without the lock (see above).
    uint32_t WriteAround(const char* text);

    mutable ReportSafeMutex m_lock;
    CoreString m_baseName;
    CoreString m_suffix;
    CoreString m_path;
    CoreString m_description;
    platform::KeptDescriptor m_file; // read without the lock by WriteAround
    bool m_wanted = false; // open, and to be opened again when its descriptor is lost
    int m_openError = 0;
    uint32_t m_writes = 0;
    uint64_t m_bytesWritten = 0;
    uint32_t m_timesWrapped = 0;
    CoreString m_creationTime;
    double m_nextTimeLine = kNever;
    bool m_stampLines;
    uint32_t m_maxBytes;
    uint32_t m_mode;
    uint32_t m_backups;
    std::atomic<uint32_t> m_writeOffset{0}; // as m_file
    uint64_t m_fileEnd = 0; // the file's size as this log has made it
    Environment* m_environment;
    CoreString m_pathWithoutExtension;
};
