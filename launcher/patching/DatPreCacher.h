#pragma once
// Warms the system's file cache with the game's main data archive before the
// game starts: on a thread of its own, one pass per start reads
// "client_gamelogic.dat" of the current folder from start to end, one memory
// page at a time, and throws the bytes away. It knows nothing of the file's
// format.
//
// Only a regular file (or a link to one) is read, opened without waiting: a
// folder, FIFO or device of that name counts as missing, so no pass stalls or
// runs without end.
//
// Signals (emitted on the pass's thread, so receivers on the GUI thread get
// them queued): Range(0, pages) once at the start (0 when the file is missing
// or empty; a last partial page is not read), Progress(index) at most about
// every 10 ms, Done() at the end of the pass; then QThread's finished().
//
// Destroying the object during a pass is safe: the destructor asks the pass
// to stop, which it does before its next page, and waits for the thread.
// Members other than the test seam are only touched by the pass's thread
// while it runs.

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class DatPreCacher : public QThread {
    Q_OBJECT
public:
    explicit DatPreCacher(QObject* parent = nullptr);
    ~DatPreCacher() override;

    // The file a pass reads, relative to the current folder.
    static constexpr const char* kFileName = "client_gamelogic.dat";

    // --- Test seam ---------------------------------------------------------
    // Before start(): the next pass stops after its first page until
    // ReleaseHold() or an interruption (the destructor's among them).
    void HoldAfterFirstPage();
    void ReleaseHold();
    // Waits until a pass is held after its first page; false after
    // `timeoutMs` without that.
    [[nodiscard]] bool WaitUntilHeld(int timeoutMs);
    // Pages the current or last pass has read.
    quint64 PagesRead() const { return m_pagesRead.load(); }

signals:
    void Range(int minimum, int maximum);
    void Progress(int index);
    void Done();

protected:
    void run() override;

private:
    // Blocks the pass while the test seam holds it.
    void HoldIfAsked();

    quint64 m_pageSize = 4096;
    std::atomic<quint64> m_pagesRead{0};

    QMutex m_holdMutex;
    QWaitCondition m_holdChanged;
    bool m_holdRequested = false;
    bool m_held = false;
};
