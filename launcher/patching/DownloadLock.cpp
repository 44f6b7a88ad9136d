/*
 * Takes a per-download folder lock without blocking, trying again on a timer until the lock is
 * held, is unavailable, or the shared patience deadline passes, and then reports once. Take drops
 * any earlier attempt, then stores the path, the callback and the deadline. TryOnce opens the
 * lock's parent folder, asks the FolderLock to take the lock, and then either returns false to
 * keep polling or stops the timer and hands the state to the callback. Release stops polling,
 * drops the callback without a report and lets go of the lock.
 */
#include "patching/DownloadLock.h"

#include "patching/DownloadFiles.h"
#include "platform/FolderLock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

#include <atomic>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kDefaultPatienceMs = 30000;
// One value shared by every DownloadLock; SetPatience swaps it atomically and returns the old one.
std::atomic<int> g_patienceMs{kDefaultPatienceMs};

} // namespace

DownloadLock::DownloadLock(QObject* parent)
    : QObject(parent), m_lock(std::make_unique<platform::FolderLock>())
{
}

DownloadLock::~DownloadLock() = default;

int DownloadLock::Patience()
{
    return g_patienceMs.load();
}

int DownloadLock::SetPatience(int ms)
{
    return g_patienceMs.exchange(ms);
}

bool DownloadLock::IsHeld() const
{
    return m_lock->IsHeld();
}

bool DownloadLock::IsWaiting() const
{
    return m_pPoll != nullptr && m_pPoll->isActive();
}

void DownloadLock::Take(const QString& lockPath, std::function<void(State)> done)
{
    // Release first, so an earlier attempt's callback is dropped unreported and a lock already
    // held is let go.
    Release();
    m_path = lockPath;
    m_done = std::move(done);
    // The deadline is fixed once per Take: with a patience of 30000 and a start at T, busy tries
    // keep polling until T+30000.
    m_deadline = QDateTime::currentMSecsSinceEpoch() + Patience();
    if (TryOnce())
        return;
    // The timer is made only once and reused by later Takes; it is parented to this object, so it
    // dies with it.
    if (m_pPoll == nullptr) {
        m_pPoll = new QTimer(this);
        m_pPoll->setInterval(kPollMs);
        connect(m_pPoll, &QTimer::timeout, this, [this] { (void)TryOnce(); });
    }
    m_pPoll->start();
}

bool DownloadLock::TryOnce()
{
    State state = State::Unavailable;
    DownloadFileError error;
    // The folder descriptor is closed right after the try; if the folder cannot be opened, the
    // state stays Unavailable and the text comes from OpenDownloadFolder.
    const int folder = OpenDownloadFolder(QFileInfo(m_path).path(), &error);
    if (folder >= 0) {
        const QByteArray name = QFile::encodeName(QFileInfo(m_path).fileName());
        const platform::FolderLock::Result result = m_lock->TryTake(folder, name.constData());
        ::close(folder);
        if (result == platform::FolderLock::Result::kHeld)
            state = State::Held;
        else if (result == platform::FolderLock::Result::kBusy)
            state = State::Busy;
        else
            error.text = qt_error_string(m_lock->Error()) +
                (m_lock->Holder().empty()
                        ? QString()
                        : QStringLiteral(", held by ") + QString::fromStdString(m_lock->Holder()));
    }
    // Busy within the deadline keeps polling; busy past it is reported as Busy.
    if (state == State::Busy && QDateTime::currentMSecsSinceEpoch() < m_deadline)
        return false;
    if (state == State::Unavailable)
        qWarning().noquote() << "Could not lock [" + m_path + "]:" << error.text;
    if (m_pPoll != nullptr)
        m_pPoll->stop();
    // The report may release or take again: it goes last.
    std::function<void(State)> done = std::exchange(m_done, nullptr);
    if (done)
        done(state);
    return true;
}

void DownloadLock::Release()
{
    if (m_pPoll != nullptr)
        m_pPoll->stop();
    m_done = nullptr;
    m_lock->Release();
}
