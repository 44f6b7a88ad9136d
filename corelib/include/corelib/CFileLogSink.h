#pragma once
// The default log file that LogInit gives channel 0: a plain stdio file named
// after the executable, opened (and emptied) with the first line written to
// it, each line stamped with the game time ("%013.3lf: ") and flushed at once.
//
// Its name is the executable's name without extension, "_<n>" when this is
// not the first running instance (n from an instance number held while the
// sink lives), and ".log". With fileNameOnly the file lies in the game's
// application-data folder (platform::GameAppDataDir(), made when missing),
// where every log of the system lives; otherwise beside the executable.
//
// Several threads may write at once; the sink keeps its own lock. A crash
// report on a thread that was inside Write when it faulted does not wait for
// that lock (ReportSafeMutex.h): its lines go straight to the file's
// descriptor, past the stream.

#include "corelib/CInstanceMutex.h"
#include "corelib/CLogSink.h"
#include "corelib/CoreString.h"
#include "corelib/ReportSafeMutex.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

class CFileLogSink : public CLogSink {
public:
    explicit CFileLogSink(bool fileNameOnly);
    ~CFileLogSink() override;

    // Opens the file at the first call. 1 after writing, 0 without a file.
    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override;
    void Flush() override;
    // Before the first line only replaces the path. Afterwards switches to
    // the new file at once: "Creating a new log file at: <path>" goes into
    // the old one, which is closed, and the instance number is given up.
    // The same path (letter case ignored) changes nothing. False when the new
    // file cannot be opened (the sink then has no file and no path).
    [[nodiscard]] virtual bool SetPath(const CoreString& path);
    virtual CoreString GetPath() const;

    // The name of the instance-number mutex: the executable's file name with
    // ".log", so that it never meets the module's own instance mutex, which
    // lower-cases that name and drops its extension (on this platform
    // executables mostly have none, and the two names would be the same).
    static CoreString InstanceBaseName();

private:
    [[nodiscard]] bool OpenLocked(const CoreString& path);
    void CloseLocked() noexcept;
    // A line written without the lock (see above).
    uint32_t WriteAround(const char* text) const;

    mutable ReportSafeMutex m_lock;
    FILE* m_file = nullptr;
    std::atomic<int> m_fd{-1}; // m_file's descriptor, -1 while closed
    bool m_openPending = true;
    CoreString m_path;
    std::unique_ptr<CInstanceMutex> m_instance;
};
