#include "patching/DatPreCacher.h"

#include "platform/FdIo.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The system's memory page size; 4096 when it cannot be asked.
quint64 SystemPageSize()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? quint64(size) : 4096;
}

} // namespace

DatPreCacher::DatPreCacher(QObject* parent) : QThread(parent)
{
}

DatPreCacher::~DatPreCacher()
{
    // Destroying a running QThread is fatal: stop the pass before its next
    // page (or out of the test seam's hold) and wait for it.
    requestInterruption();
    {
        QMutexLocker lock(&m_holdMutex);
        m_holdChanged.wakeAll();
    }
    wait();
}

void DatPreCacher::HoldAfterFirstPage()
{
    QMutexLocker lock(&m_holdMutex);
    m_holdRequested = true;
}

void DatPreCacher::ReleaseHold()
{
    QMutexLocker lock(&m_holdMutex);
    m_holdRequested = false;
    m_holdChanged.wakeAll();
}

bool DatPreCacher::WaitUntilHeld(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_holdMutex);
    while (!m_held) {
        if (!m_holdChanged.wait(&m_holdMutex, deadline))
            return m_held;
    }
    return true;
}

void DatPreCacher::HoldIfAsked()
{
    QMutexLocker lock(&m_holdMutex);
    if (!m_holdRequested)
        return;
    m_held = true;
    m_holdChanged.wakeAll();
    while (m_holdRequested && !isInterruptionRequested())
        m_holdChanged.wait(&m_holdMutex);
    m_held = false;
}

void DatPreCacher::run()
{
    m_pageSize = SystemPageSize();
    m_pagesRead = 0;

    // 64-bit positions throughout: archives of 2 GiB and more are read whole.
    // Only a regular file is read: a folder of that name would give a size
    // of 2^63 (2^51 pages that never end), and a FIFO would block the open,
    // and with it the destructor, for good. Either counts as missing.
    quint64 fileSize = 0;
    platform::UniqueFd file(platform::OpenRegularFileForReading(kFileName));
    std::unique_ptr<char[]> buffer;
    struct stat st { };
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0) {
        const int error = errno;
        qDebug() << "DatPreCacher::Initialize: Failed to fopen" << kFileName << "- error:" << error
                 << "- current folder:" << QDir::currentPath();
        (void)file.Close(); // a descriptor fstat failed on is of no use
    } else {
        fileSize = st.st_size > 0 ? quint64(st.st_size) : 0;
        buffer.reset(new (std::nothrow) char[4 * m_pageSize]());
        if (buffer == nullptr)
            qDebug() << "DatPreCacher::Initialize: Failed to create buffer - error:" << ENOMEM;
    }

    const quint64 pages = fileSize / m_pageSize;
    emit Range(0, int(qMin<quint64>(pages, INT_MAX)));

    QElapsedTimer clock;
    clock.start();
    for (quint64 index = 0; index < pages; ++index) {
        if (isInterruptionRequested())
            break;
        if (file.Get() >= 0 && buffer != nullptr) {
            // Read errors change nothing: the bytes are thrown away anyway.
            (void)pread(file.Get(), buffer.get(), m_pageSize, off_t(index * m_pageSize));
        }
        ++m_pagesRead;
        if (clock.elapsed() > 10) {
            emit Progress(int(qMin<quint64>(index, INT_MAX)));
            clock.restart();
        }
        if (index == 0)
            HoldIfAsked();
    }

    (void)file.Close(); // read-only: nothing a close could lose
    buffer.reset();
    emit Done();
}
