#pragma once
// The module's logger. Code anywhere in the module writes a message with a
// level (0 to 5) and a channel id; the logger formats it and hands the line
// to the sinks of that channel, or to those of the default channel 0 when the
// channel has no record or none of its sinks handled it.
//
// Every module has one logger, made by LogInit and released when the module
// ends. All the Log* calls may be made from any thread at any time: before
// LogInit (and after the logger is released) they do nothing, and the ones
// with a result return 0. Sinks are called outside the logger's lock, each
// holding a reference, so a sink may log, and a channel may be removed while
// a line is being written to it.
//
// A crash report may log on a thread that was inside the logger when it
// faulted; the logger's locks never make it wait for ever (ReportSafeMutex.h).
// It reads the channel table that thread was reading; a line that finds the
// table half changed by it (sinks being added or removed) is dropped.
//
// Formats follow the core library's printf engine (CoreVFormat.h): "%s" is
// narrow text, "%ls" UTF-16 text.

#include "corelib/CHashTable.h"
#include "corelib/CLogChannel.h"
#include "corelib/CLogSink.h"
#include "corelib/CRefCounted.h"
#include "corelib/CountedPtr.h"
#include "corelib/ReportSafeMutex.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

// Where a message goes: its level and channel id. Built on the stack just
// before LogTo.
struct LogTarget {
    uint32_t level;
    uint32_t channel;
};

class CLog : public CRefCounted {
public:
    static constexpr uint32_t kLevelCount = 6;
    // Handles of the two default sinks of channel 0; LogAddSink counts on from
    // kFirstHandle - 1, so its first handle is 11.
    static constexpr uint32_t kDefaultFileSinkHandle = 0;
    static constexpr uint32_t kDebugOutputSinkHandle = 1;
    static constexpr uint32_t kFirstHandle = 11;

    CLog();
    ~CLog() override;

    // Adds the default sinks to channel 0: the default file sink with handle
    // 0, then the debug-output sink with handle 1; each is made the first time.
    void AddDefaultSinks(bool fileNameOnly);
    // See LogAddSink, LogRemoveChannel, LogEnableChannel.
    uint32_t AddSink(uint32_t channel, CLogSink* sink);
    uint32_t RemoveChannel(uint32_t channel);
    [[nodiscard]] bool EnableChannel(uint32_t channel);
    // See LogLetDefaultFileGo.
    void LetDefaultFileGo();
    // Drops every message of the level while set. Clear at construction.
    void SetMute(uint32_t level, bool mute);
    // Delivers a finished text: mute check, the channel's sinks, then channel
    // 0 when the channel has no record or its sinks returned 2. A channel
    // whose sinks failed (0) does not fall back.
    void Route(uint32_t level, uint32_t channel, const char* text);

    // The sinks of a channel and their handles, for checks (0 sinks when the
    // channel has no record).
    uint32_t SinkCount(uint32_t channel);
    CLogSink* DebugOutputSink() const noexcept { return m_debugOutputSink.Get(); }

private:
    // The default file sink: a stdio file named after the executable
    // (CFileLogSink), with its first reference.
    [[nodiscard]] static CountedPtr<CLogSink> CreateDefaultFileSink(bool fileNameOnly);
    // Copies the sinks of a channel, with references, under the lock.
    enum class Lookup {
        NoRecord,
        Disabled,
        Found,
        Unavailable // the table cannot be read now (a crash report, see above)
    };
    Lookup CopySinksOf(uint32_t channel, CLogSinkList& sinks);

    ReportSafeMutex m_lock; // guards everything below but the mute flags and m_changing
    // Set while a holder of m_lock changes the table (read by a crash report
    // on the same thread).
    std::atomic<bool> m_changing{false};
    CHashTable<CLogChannel, CHashNodeKeep> m_channels;
    uint32_t m_nextHandle = kFirstHandle - 1;
    CLogChannel m_defaultChannel{0};
    std::atomic<uint8_t> m_mute[kLevelCount] = {};
    CountedPtr<CLogSink> m_defaultFileSink;
    CountedPtr<CLogSink> m_debugOutputSink;
};

// Creates the module's logger with the default sinks on channel 0 (the file
// sink named after the executable, placed in the game's application-data
// folder when fileNameOnly, else beside the executable; CFileLogSink.h). Does
// nothing when a logger exists.
void LogInit(bool fileNameOnly);

// Releases the module's logger (the module does this when it ends): later
// messages vanish. Sinks live on while others hold references to them.
void LogRelease();

// Adds the sink to the channel, creating an enabled empty record for it when
// there is none; returns the sink's new handle (11 for the first call). A sink
// already in the channel is not added again, but a handle is still used up and
// returned. 0 without a logger or sink.
uint32_t LogAddSink(uint32_t channel, CLogSink* sink);

// Releases every sink of the channel and returns how many it had (0 for a
// channel without a record). A channel other than 0 is removed; channel 0 is
// only emptied, so its messages are then dropped, and the default file sink
// lets its file go (CFileLogSink::LetGo): the module writes a log of its own.
uint32_t LogRemoveChannel(uint32_t channel);

// The module writes a log of its own that carries what the default log would
// (the crash report): the default file sink lets its file go (removed when
// no line went into it) and writes nothing more, though it stays on channel
// 0. Nothing without a logger.
void LogLetDefaultFileGo();

// Sets the enabled flag of the channel's record; false without a logger or
// record.
[[nodiscard]] bool LogEnableChannel(uint32_t channel);

// A formatted message at the target's level and channel (nothing for a null
// target). The call most code uses.
void LogTo(const LogTarget* target, const char* format, ...);

// The same with level and channel as arguments.
void LogPrintf(uint32_t level, uint32_t channel, const char* format, ...);

// The formatting step of both: formats into a 4096-byte buffer on the stack,
// or into a heap string when the text is longer. A message is never cut.
void LogWriteV(uint32_t level, uint32_t channel, const char* format, va_list args);

// Routes a finished text.
void LogWriteText(uint32_t level, uint32_t channel, const char* text);

// The channel id of a name: hashString of it; 0 for nullptr (the default
// channel).
uint32_t LogChannelId(const char* name) noexcept;
