// The dat pre-cacher's pass over a real "client_gamelogic.dat" in a temporary
// current folder (restored after each test): the page range, an empty and a
// missing file, a folder or FIFO in its place, the thread's finished()
// reaching the GUI thread, a pre-cacher destroyed while its pass is held
// after the first page, sizes past 2 GiB and near 4 GiB (sparse files), and
// the memory rule.

#include "TestApplication.h"
#include "core/UserSettings.h"
#include "patching/DatPreCacher.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

quint64 PageSize()
{
    return quint64(sysconf(_SC_PAGESIZE));
}

// Processes events until `done` holds; false after `timeoutMs`.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 2000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class DatPreCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_dir.isValid());
        m_previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
    void TearDown() override { QDir::setCurrent(m_previous); }

    // Writes the archive with `size` bytes (sparse beyond the first page).
    void WriteArchive(qint64 size)
    {
        QFile file(QString::fromLatin1(DatPreCacher::kFileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.write(QByteArray(int(qMin<qint64>(size, 4096)), 'x')) >= 0);
        ASSERT_TRUE(file.resize(size));
    }

    // What one pass emitted, seen after the thread ended.
    struct Pass {
        QList<QList<QVariant>> ranges;
        QList<QList<QVariant>> progress;
        int done = 0;
        bool finishedSeen = false;
    };
    Pass RunPass(DatPreCacher& cacher)
    {
        Pass pass;
        QSignalSpy ranges(&cacher, &DatPreCacher::Range);
        QSignalSpy progress(&cacher, &DatPreCacher::Progress);
        QSignalSpy done(&cacher, &DatPreCacher::Done);
        // Queued to this thread, as the pre-cache phase receives it.
        QObject receiver;
        QObject::connect(&cacher, &QThread::finished, &receiver, [&pass] { pass.finishedSeen = true; });
        cacher.start();
        EXPECT_TRUE(ProcessEventsUntil([&pass] { return pass.finishedSeen; })) << "finished() never arrived";
        EXPECT_TRUE(cacher.wait(2000));
        pass.ranges = ranges;
        pass.progress = progress;
        pass.done = done.count();
        return pass;
    }

    QTemporaryDir m_dir;
    QString m_previous;
};

TEST_F(DatPreCache, ReadsWholePagesOnly)
{
    ASSERT_EQ(PageSize(), 4096u) << "the cases below assume 4 KiB pages";
    WriteArchive(10000);
    DatPreCacher cacher;
    const Pass pass = RunPass(cacher);
    ASSERT_EQ(pass.ranges.size(), 1);
    EXPECT_EQ(pass.ranges[0], (QList<QVariant>{0, 2})) << "the last 1,808 bytes are not read";
    EXPECT_EQ(cacher.PagesRead(), 2u);
    EXPECT_EQ(pass.done, 1);
    for (const QList<QVariant>& p : pass.progress)
        EXPECT_LT(p[0].toInt(), 2);
    EXPECT_EQ(QDir::currentPath(), m_dir.path()) << "the pass leaves the current folder alone";
}

TEST_F(DatPreCache, EmptyMissingAndOnePageFiles)
{
    struct Case {
        const char* name;
        qint64 size; // -1: no file
        int pages;
    };
    const Case cases[] = {
        {"missing", -1, 0},
        {"empty", 0, 0},
        {"one byte short of a page", 4095, 0},
        {"exactly one page", 4096, 1},
        {"one page and a byte", 4097, 1},
    };
    ASSERT_EQ(PageSize(), 4096u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromLatin1(DatPreCacher::kFileName));
        if (c.size >= 0) {
            ASSERT_NO_FATAL_FAILURE(WriteArchive(c.size));
        }
        DatPreCacher cacher;
        const Pass pass = RunPass(cacher);
        ASSERT_EQ(pass.ranges.size(), 1);
        EXPECT_EQ(pass.ranges[0], (QList<QVariant>{0, c.pages}));
        EXPECT_EQ(cacher.PagesRead(), quint64(c.pages));
        EXPECT_EQ(pass.done, 1);
        if (c.pages == 0) {
            EXPECT_TRUE(pass.progress.isEmpty());
        }
    }
}

// A folder of the archive's name once made the pass count 2^51 pages, and a
// FIFO blocked its open (and the destructor with it) until a writer came;
// each counts as missing now and the pass ends at once.
TEST_F(DatPreCache, AFolderOrAFifoCountsAsMissing)
{
    const QByteArray name = DatPreCacher::kFileName;
    for (const char* kind : {"folder", "fifo"}) {
        SCOPED_TRACE(kind);
        if (QByteArray(kind) == "folder") {
            ASSERT_TRUE(QDir().mkdir(QString::fromLatin1(name)));
        } else {
            ASSERT_EQ(mkfifo(name.constData(), 0600), 0);
        }
        QElapsedTimer clock;
        clock.start();
        auto cacher = std::make_unique<DatPreCacher>();
        const Pass pass = RunPass(*cacher);
        if (cacher->isRunning()) {
            // Stuck in the open: a writer lets it go, so the case fails
            // instead of hanging the program.
            const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        cacher.reset();
        EXPECT_LT(clock.elapsed(), 2000);
        ASSERT_EQ(pass.ranges.size(), 1);
        EXPECT_EQ(pass.ranges[0], (QList<QVariant>{0, 0}));
        EXPECT_TRUE(pass.progress.isEmpty());
        EXPECT_EQ(pass.done, 1);
        QFile::remove(QString::fromLatin1(name));
        QDir().rmdir(QString::fromLatin1(name));
    }
}

TEST_F(DatPreCache, OneCacherRunsAgain)
{
    WriteArchive(3 * 4096);
    DatPreCacher cacher;
    EXPECT_EQ(RunPass(cacher).done, 1);
    EXPECT_EQ(RunPass(cacher).done, 1);
    EXPECT_EQ(cacher.PagesRead(), 3u) << "each pass counts its own pages";
}

TEST_F(DatPreCache, DestroyedWhileHeldEndsWithoutAnotherPage)
{
    WriteArchive(64 * 4096);
    auto cacher = std::make_unique<DatPreCacher>();
    QSignalSpy ranges(cacher.get(), &DatPreCacher::Range);
    QSignalSpy done(cacher.get(), &DatPreCacher::Done);
    bool finished = false;
    QObject receiver;
    QObject::connect(cacher.get(), &QThread::finished, &receiver, [&finished] { finished = true; });
    cacher->HoldAfterFirstPage();
    cacher->start();
    ASSERT_TRUE(cacher->WaitUntilHeld(2000));
    EXPECT_TRUE(cacher->isRunning());
    EXPECT_EQ(cacher->PagesRead(), 1u);
    ASSERT_EQ(ranges.size(), 1);
    EXPECT_EQ(ranges[0], (QList<QVariant>{0, 64}));

    // Destroying a running QThread would abort the program; this one stops.
    DatPreCacher* raw = cacher.get();
    quint64 pagesAtEnd = 0;
    QObject::connect(
        raw, &DatPreCacher::Done, raw, [raw, &pagesAtEnd] { pagesAtEnd = raw->PagesRead(); },
        Qt::DirectConnection);
    cacher.reset();
    EXPECT_EQ(pagesAtEnd, 1u) << "no page was read after the interruption";
    EXPECT_EQ(done.size(), 1) << "the pass still ends with Done";
    // The program goes on: the event loop still runs.
    EXPECT_EQ(RunInEventLoop([] {}), kLoopNotEnded);
}

TEST_F(DatPreCache, ReleasedHoldReadsTheRest)
{
    WriteArchive(8 * 4096);
    DatPreCacher cacher;
    cacher.HoldAfterFirstPage();
    QSignalSpy done(&cacher, &DatPreCacher::Done);
    cacher.start();
    ASSERT_TRUE(cacher.WaitUntilHeld(2000));
    EXPECT_EQ(done.size(), 0);
    cacher.ReleaseHold();
    ASSERT_TRUE(cacher.wait(2000));
    EXPECT_EQ(cacher.PagesRead(), 8u);
    EXPECT_EQ(done.size(), 1);
}

TEST_F(DatPreCache, SizesPastTwoAndNearFourGiB)
{
    // Sparse files: only the range is looked at, the pass is stopped after
    // its first page.
    ASSERT_EQ(PageSize(), 4096u);
    struct Case {
        qint64 size;
        int pages;
    };
    const Case cases[] = {
        {(qint64(1) << 31) - 1, 524287},
        {qint64(1) << 31, 524288},
        {(qint64(1) << 32) - 1, 1048575},
        {(qint64(1) << 32) + 4096, 1048577},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_NO_FATAL_FAILURE(WriteArchive(c.size));
        DatPreCacher cacher;
        QSignalSpy ranges(&cacher, &DatPreCacher::Range);
        cacher.HoldAfterFirstPage();
        cacher.start();
        ASSERT_TRUE(cacher.WaitUntilHeld(2000));
        ASSERT_EQ(ranges.size(), 1);
        EXPECT_EQ(ranges[0], (QList<QVariant>{0, c.pages}));
        cacher.requestInterruption();
        cacher.ReleaseHold();
        ASSERT_TRUE(cacher.wait(2000));
        EXPECT_EQ(cacher.PagesRead(), 1u);
    }
}

TEST(DatPreCacherMemory, TwoGiBIsEnough)
{
    struct Case {
        quint64 total;
        bool enough;
    };
    const Case cases[] = {
        {0, false},
        {(quint64(1) << 31) - 4096, false},
        {(quint64(1) << 31) - 1, false},
        {quint64(1) << 31, true},
        {(quint64(1) << 32) - 1, true},
        {quint64(1) << 32, true}, // low 32 bits 0: the high part counts
        {~quint64(0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserSettings::HasEnoughMemoryForPreCache(c.total), c.enough) << c.total;
}

} // namespace
