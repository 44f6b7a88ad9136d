#include "patching/DatPreCacher.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

#include <unistd.h>

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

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
    quint64 fileSize = 0;
    File file(std::fopen(kFileName, "rb"));
    std::unique_ptr<char[]> buffer;
    if (file == nullptr) {
        const int error = errno;
        qDebug() << "DatPreCacher::Initialize: Failed to fopen" << kFileName << "- error:" << error
                 << "- current folder:" << QDir::currentPath();
    } else {
        if (fseeko(file.get(), 0, SEEK_END) == 0) {
            const off_t end = ftello(file.get());
            fileSize = end > 0 ? quint64(end) : 0;
        }
        (void)fseeko(file.get(), 0, SEEK_SET);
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
        if (file != nullptr && buffer != nullptr) {
            (void)fseeko(file.get(), off_t(index * m_pageSize), SEEK_SET);
            (void)std::fread(buffer.get(), 1, m_pageSize, file.get());
        }
        ++m_pagesRead;
        if (clock.elapsed() > 10) {
            emit Progress(int(qMin<quint64>(index, INT_MAX)));
            clock.restart();
        }
        if (index == 0)
            HoldIfAsked();
    }

    file.reset();
    buffer.reset();
    emit Done();
}
