#pragma once
// One launcher at a time per download: two launchers downloading into one
// installation (or a launcher and the elevated copy it is handing over to)
// would each make the files of a download anew and remove the other's. A
// download takes its lock before it touches any of its files: a lock file
// of its own name (platform::FolderLock) in a folder reached from the
// launcher folder without a link (DownloadFiles.h).
//
// Contract:
// - GUI thread. Take() tries at once; while another process holds the lock
//   it tries again every kPollMs until the patience (Patience(), 30 s; tests
//   shorten it) has passed, without blocking the event loop, then reports
//   once through `done`: Held (this object holds it until Release() or its
//   end), Busy (another launcher kept it), or Unavailable (it cannot be
//   taken here: a folder this user cannot write, a link on the way, a file
//   system without flock; the caller goes on without it, and its own file
//   steps meet the same folder).
// - Release() lets go and removes the lock file; a Take() under way is
//   dropped without a report.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTimer;
namespace platform {
class FolderLock;
}

class DownloadLock : public QObject {
    Q_OBJECT
public:
    enum class State {
        Held,
        Busy,
        Unavailable,
    };
    static constexpr int kPollMs = 250;

    explicit DownloadLock(QObject* parent = nullptr);
    ~DownloadLock() override;

    // `lockPath`: absolute, beneath the launcher folder.
    void Take(const QString& lockPath, std::function<void(State)> done);
    void Release();
    bool IsHeld() const;
    // Whether a Take() waits for another holder now.
    bool IsWaiting() const;

    // How long a Take() waits for another holder (ms).
    static int Patience();
    // Tests: sets it (ms); returns the previous one.
    static int SetPatience(int ms);

private:
    // One try; false while busy and within the patience.
    bool TryOnce();

    std::unique_ptr<platform::FolderLock> m_lock;
    QTimer* m_pPoll = nullptr;
    QString m_path;
    std::function<void(State)> m_done;
    qint64 m_deadline = 0;
};
