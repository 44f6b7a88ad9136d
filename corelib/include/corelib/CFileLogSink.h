#pragma once
// The default log file that LogInit gives channel 0: a plain file named after
// the executable, each line stamped with the game time ("%013.3lf: ") and
// written at once. It carries the crash report of a program that keeps it,
// so it is opened when the sink is made (the crash handler's set-up), never
// at the first line: at a fault the program may have used up every
// descriptor.
//
// Its name is the executable's name without extension, "_<n>" when this is
// not the first running instance (n from an instance number held while the
// sink lives), and ".log". With fileNameOnly the file lies in the game's
// application-data folder (platform::GameAppDataDir(), made when missing),
// where every log of the system lives; otherwise beside the executable,
// whose folder may be one other users write.
//
// The file is opened through the opener for shared places
// (platform::OpenInSharedPlace): made owner-only when missing, and otherwise
// used only when it is this user's own regular file with one name, never
// through a link, a FIFO or another user's file. A file the sink did not make
// is never emptied: its lines follow what is there. The file is held with an
// exclusive flock while open, so a file another log of ours holds (a
// CLogFile, the launcher's log, another process's default log) is not
// written by this sink as well; a CLogFile of this module that opens the
// file this sink holds takes it over (HandOver), and this sink then writes
// nothing. A file the sink made and never wrote a line to is removed when
// the sink lets it go, so a program whose default log stays unused leaves
// no empty file.
//
// The descriptor is used only while it is still on that file
// (platform::KeptDescriptor): a host that closed it (close_range) and opened
// its own files under the number never gets our lines; the file is opened
// again by its name for the next line.
//
// Several threads may write at once; the sink keeps its own lock. A crash
// report on a thread that was inside Write when it faulted does not wait for
// that lock (ReportSafeMutex.h): its lines go straight to the descriptor.

#include "corelib/CInstanceMutex.h"
#include "corelib/CLogSink.h"
#include "corelib/CoreString.h"
#include "corelib/ReportSafeMutex.h"

#include <platform/FdIo.h>

#include <memory>

class CFileLogSink : public CLogSink {
public:
    // Picks the name and opens the file (see above).
    explicit CFileLogSink(bool fileNameOnly);
    ~CFileLogSink() override;

    // 1 after writing, 0 without a file, 2 when another log of this module
    // took the file over (it writes the line itself) or the file was let go.
    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override;
    // Nothing to do: each line is written to the file at once.
    void Flush() override { }
    // Switches to the file at path at once. Before the first line the file
    // opened so far is let go without a word; afterwards "Creating a new log
    // file at: <path>" goes into it, and the instance number is given up.
    // The same path (letter case ignored) changes nothing. False when the
    // new file cannot be opened (the sink then has no file and no path).
    [[nodiscard]] virtual bool SetPath(const CoreString& path);
    virtual CoreString GetPath() const;
    // The errno of the last failed open (0 after a successful one), and the
    // words for it (platform::SharedPlaceRefusal; "another log holds it").
    int OpenError() const;
    CoreString OpenErrorText() const;
    // Lets the file go (removed when the sink made it and wrote no line to
    // it): a module that writes a log of its own carries what this one would
    // (CLog's LogRemoveChannel of channel 0, LogLetDefaultFileGo). The sink
    // writes nothing after, until SetPath.
    void LetGo();

    // A CLogFile of this module that opened the file identity names finds it
    // held: the default sink holding it lets it go (it then writes nothing),
    // and true says the lock is free now.
    [[nodiscard]] static bool HandOver(const platform::FileIdentity& identity);

    // The name of the instance-number mutex: the executable's file name with
    // ".log", so that it never meets the module's own instance mutex, which
    // lower-cases that name and drops its extension (on this platform
    // executables mostly have none, and the two names would be the same).
    static CoreString InstanceBaseName();

#if defined(ELD_TEST_HOOKS)
    // Called inside Write with the sink's lock held (the crash tests hold a
    // thread there).
    static void SetWriteHook(void (*hook)());
#endif

private:
    [[nodiscard]] bool OpenLocked(const CoreString& path);
    // Closes the file; one this sink made and never wrote to is removed.
    void CloseLocked() noexcept;
    [[nodiscard]] static bool WriteLine(int fd, const char* text);
    bool GiveUpLocked(const platform::FileIdentity& identity);

    mutable ReportSafeMutex m_lock;
    platform::KeptDescriptor m_file;
    bool m_made = false; // the open file was made by this sink
    bool m_written = false; // a line went into it
    bool m_handedOver = false; // a CLogFile writes the file now
    bool m_letGo = false;
    bool m_anyLine = false; // a line was written since the sink was made
    int m_openError = 0;
    CoreString m_path;
    std::unique_ptr<CInstanceMutex> m_instance;
    CFileLogSink* m_next = nullptr; // in the list HandOver looks through
};
