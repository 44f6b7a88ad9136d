#include "corelib/CLog.h"

#include "CrashState.h"
#include "corelib/CDebugOutputLogSink.h"
#include "corelib/CFileLogSink.h"
#include "corelib/CoreString.h"
#include "corelib/FixedFormatString.h"

#include <atomic>
#include <new>

namespace {

// Marks the logger's table as being changed while its lock is held.
class TableChange {
public:
    explicit TableChange(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true); }
    ~TableChange() { m_flag.store(false); }
    TableChange(const TableChange&) = delete;
    TableChange& operator=(const TableChange&) = delete;

private:
    std::atomic<bool>& m_flag;
};

} // namespace

CLog::CLog() : m_channels(CorePrimeAtLeast(10))
{
    // The table was built with its buckets, so linking cannot fail.
    (void)m_channels.Insert(&m_defaultChannel);
}

CLog::~CLog()
{
    m_channels.Remove(0);
    while (!m_channels.IsEmpty()) {
        CLogChannel* record = m_channels.Remove((*m_channels.Begin())->key);
        record->~CLogChannel();
        CoreFree(record);
    }
    // The sink holders and the embedded default channel release their own
    // references.
}

CountedPtr<CLogSink> CLog::CreateDefaultFileSink(bool fileNameOnly)
{
    return CountedPtr<CLogSink>::Adopt(new CFileLogSink(fileNameOnly));
}

void CLog::AddDefaultSinks(bool fileNameOnly)
{
    CountedPtr<CLogSink> fileSink;
    CountedPtr<CLogSink> debugSink;
    {
        std::lock_guard lock(m_lock);
        fileSink = m_defaultFileSink;
        debugSink = m_debugOutputSink;
    }
    // Made outside the lock: making a sink may log.
    if (!fileSink)
        fileSink = CreateDefaultFileSink(fileNameOnly);
    if (!debugSink)
        debugSink = CountedPtr<CLogSink>::Adopt(new CDebugOutputLogSink());

    std::lock_guard lock(m_lock);
    const TableChange change(m_changing);
    if (fileSink)
        m_defaultFileSink = std::move(fileSink);
    if (debugSink)
        m_debugOutputSink = std::move(debugSink);
    if (m_defaultFileSink)
        // False only for a sink already on the channel, which keeps its handle.
        (void)m_defaultChannel.AddSink(m_defaultFileSink.Get(), kDefaultFileSinkHandle);
    if (m_debugOutputSink)
        // False only for a sink already on the channel, which keeps its handle.
        (void)m_defaultChannel.AddSink(m_debugOutputSink.Get(), kDebugOutputSinkHandle);
}

uint32_t CLog::AddSink(uint32_t channel, CLogSink* sink)
{
    if (!sink)
        return 0;
    std::lock_guard lock(m_lock);
    const TableChange change(m_changing);
    CLogChannel* record = m_channels.Find(channel);
    if (!record) {
        void* memory = CoreAlloc(sizeof(CLogChannel));
        if (!memory)
            return 0;
        record = new (memory) CLogChannel(channel);
        if (!m_channels.Insert(record)) {
            record->~CLogChannel();
            CoreFree(memory);
            return 0;
        }
    }
    const uint32_t handle = ++m_nextHandle;
    // A sink already on the channel stays once, yet uses up this handle (LogAddSink says so)
    (void)record->AddSink(sink, handle);
    return handle;
}

uint32_t CLog::RemoveChannel(uint32_t channel)
{
    CLogSinkList sinks;
    uint32_t count = 0;
    CLogChannel* removed = nullptr;
    CountedPtr<CLogSink> defaultFile;
    {
        std::lock_guard lock(m_lock);
        const TableChange change(m_changing);
        CLogChannel* record = m_channels.Find(channel);
        if (!record)
            return 0;
        count = record->TakeSinks(sinks);
        if (record != &m_defaultChannel)
            removed = m_channels.Remove(channel);
        else
            defaultFile = m_defaultFileSink;
    }
    // A module that writes a log of its own has taken channel 0 over: the
    // default file is let go (removed when no line went into it), so it
    // neither lies empty in the log folder nor keeps a name another log of
    // ours may want.
    if (defaultFile)
        LetDefaultFileGo();
    // Released outside the lock: a sink's destructor may log.
    ReleaseSinks(sinks);
    if (removed) {
        removed->~CLogChannel();
        CoreFree(removed);
    }
    return count;
}

void CLog::LetDefaultFileGo()
{
    CountedPtr<CLogSink> file;
    {
        std::lock_guard lock(m_lock);
        file = m_defaultFileSink;
    }
    // The logger makes its default file sink itself (CreateDefaultFileSink).
    if (file)
        static_cast<CFileLogSink*>(file.Get())->LetGo();
}

bool CLog::EnableChannel(uint32_t channel)
{
    std::lock_guard lock(m_lock);
    const TableChange change(m_changing);
    CLogChannel* record = m_channels.Find(channel);
    if (!record)
        return false;
    record->enabled = 1;
    return true;
}

void CLog::SetMute(uint32_t level, bool mute)
{
    if (level < kLevelCount)
        m_mute[level].store(mute ? 1 : 0, std::memory_order_relaxed);
}

uint32_t CLog::SinkCount(uint32_t channel)
{
    std::lock_guard lock(m_lock);
    const CLogChannel* record = m_channels.Find(channel);
    return record ? record->SinkCount() : 0;
}

CLog::Lookup CLog::CopySinksOf(uint32_t channel, CLogSinkList& sinks)
{
    ReportSafeLock lock(m_lock);
    // Without the lock (a crash report): the table is read as this thread's
    // interrupted code was reading it, never while it is being changed or
    // while another thread holds it.
    if (!lock.Owns() && (!m_lock.HeldByThisThread() || m_changing.load()))
        return Lookup::Unavailable;
    const CLogChannel* record = m_channels.Find(channel);
    if (!record)
        return Lookup::NoRecord;
    if (!record->enabled)
        return Lookup::Disabled;
    // Out of memory only: the message then reaches the sinks copied so far.
    (void)record->CopySinks(sinks);
    return Lookup::Found;
}

void CLog::Route(uint32_t level, uint32_t channel, const char* text)
{
    if (level < kLevelCount && m_mute[level].load(std::memory_order_relaxed))
        return;
    CLogSinkList sinks;
    const Lookup lookup = CopySinksOf(channel, sinks);
    if (lookup == Lookup::Disabled || lookup == Lookup::Unavailable)
        return;
    if (lookup == Lookup::Found) {
        const uint32_t result = CLogChannel::Dispatch(sinks, level, channel, text);
        ReleaseSinks(sinks);
        // Channel 0 is the fall-back itself: its sinks are not asked twice.
        if (result != CLogSink::kNotHandled || channel == 0)
            return;
    }
    if (CopySinksOf(0, sinks) == Lookup::Found)
        CLogChannel::Dispatch(sinks, level, channel, text);
    ReleaseSinks(sinks);
}

namespace {

// The module's logger. g_logLock guards the pointer's changes and the
// reference a writer takes; g_log is also read without it for the quick
// "no logger" test.
ReportSafeMutex g_logLock;
constinit std::atomic<CLog*> g_log{nullptr};

// The module's logger with a reference for the caller, or an empty holder.
CountedPtr<CLog> AcquireLog()
{
    if (!g_log.load(std::memory_order_acquire))
        return nullptr;
    // A crash report that finds the lock held by the code it interrupted
    // takes its reference without it: only the module's end takes the logger
    // away.
    const ReportSafeLock lock(g_logLock);
    return CountedPtr<CLog>(g_log.load(std::memory_order_acquire));
}

// Releases the logger when the module ends.
struct LogOwner {
    ~LogOwner() { LogRelease(); }
} g_logOwner;

} // namespace

void LogInit(bool fileNameOnly)
{
    if (g_log.load(std::memory_order_acquire))
        return;
    // Built outside the lock: making the default sinks may log (and is
    // dropped, since no logger is published yet).
    CountedPtr<CLog> log = CountedPtr<CLog>::Adopt(new CLog());
    if (!log)
        return;
    log->AddDefaultSinks(fileNameOnly);
    std::lock_guard lock(g_logLock);
    // The published pointer owns the first reference; when another thread was
    // first, the holder gives ours back.
    if (!g_log.load(std::memory_order_relaxed))
        g_log.store(log.Detach(), std::memory_order_release);
}

void LogRelease()
{
    CountedPtr<CLog> log;
    {
        std::lock_guard lock(g_logLock);
        log = CountedPtr<CLog>::Adopt(g_log.exchange(nullptr, std::memory_order_acq_rel));
    }
    // Released outside the lock: the logger's sinks may log while they end.
}

uint32_t LogAddSink(uint32_t channel, CLogSink* sink)
{
    const CountedPtr<CLog> log = AcquireLog();
    if (!log)
        return 0;
    const uint32_t handle = log->AddSink(channel, sink);
    return handle;
}

uint32_t LogRemoveChannel(uint32_t channel)
{
    const CountedPtr<CLog> log = AcquireLog();
    if (!log)
        return 0;
    const uint32_t count = log->RemoveChannel(channel);
    return count;
}

void LogLetDefaultFileGo()
{
    const CountedPtr<CLog> log = AcquireLog();
    if (log)
        log->LetDefaultFileGo();
}

[[nodiscard]] bool LogEnableChannel(uint32_t channel)
{
    const CountedPtr<CLog> log = AcquireLog();
    if (!log)
        return false;
    const bool found = log->EnableChannel(channel);
    return found;
}

void LogTo(const LogTarget* target, const char* format, ...)
{
    if (!target)
        return;
    va_list args;
    va_start(args, format);
    LogWriteV(target->level, target->channel, format, args);
    va_end(args);
}

void LogPrintf(uint32_t level, uint32_t channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(level, channel, format, args);
    va_end(args);
}

void LogWriteV(uint32_t level, uint32_t channel, const char* format, va_list args)
{
    if (!format || !g_log.load(std::memory_order_acquire))
        return;
    FixedFormatString<4096> text;
    text.FormatV(format, args);
    LogWriteText(level, channel, text.Data());
}

void LogWriteText(uint32_t level, uint32_t channel, const char* text)
{
    if (!text)
        return;
    // Logging enters the core library too (a short line allocates nothing).
    Debug::Internal::PrepareThread();
    const CountedPtr<CLog> log = AcquireLog();
    if (!log)
        return;
    log->Route(level, channel, text);
}

uint32_t LogChannelId(const char* name) noexcept
{
    return hashString(name);
}
