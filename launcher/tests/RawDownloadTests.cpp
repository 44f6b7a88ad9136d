// The raw-file downloads against the test operator on loopback: conditional
// downloads with the stored times, redirects, failures of the list and of
// single files, names that must not leave the launcher folder or replace a
// program, bodies cut short, the folder step with and without the elevated
// relaunch, and one run per flow. Also the list reader over its seed corpus.

#include "DownloadTestSupport.h"
#include "QtPrinters.h"
#include "RawDownloadHarness.h"
#include "ShortRequestTimeouts.h"
#include "TempConfig.h"
#include "TrustTestCa.h"
#include "UserFileRights.h"
#include "app/Patcher.h"
#include "core/DownloadRules.h"
#include "core/LauncherUtils.h"
#include "core/UserSettings.h"
#include "fettle/ListNames.h"
#include "patching/DownloadLock.h"
#include "patching/FileSync.h"
#include "patching/RawDownloadList.h"
#include "patching/RawFileRules.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/PrivateShm.h"
#include "testsupport/TestOperator.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QRandomGenerator>
#include <QSettings>
#include <QStorageInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::OperatorRequest;

namespace {

// Sun, 09 Sep 2001 01:46:40 GMT and 100 s later.
constexpr qint64 kTime1 = 1000000000;
constexpr qint64 kTime2 = 1000000100;
const QString kTime1Text = QStringLiteral("Sun, 09 Sep 2001 01:46:40 GMT");
const QString kListKey = QStringLiteral("URL.DownloadFilesList");
const QString kPrereqKey = QStringLiteral("URL.ReqSoftwareInstall");
const QByteArray kEmptyList = RawDownloadHarness::ListXml("");

// Every file below `folder` (relative paths) with its content, so a test can
// show that a tree stayed exactly as it was.
QMap<QString, QByteArray> Tree(const QString& folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        tree.insert(
            QDir(folder).relativeFilePath(path), file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    return tree;
}

QStringList Repeated(const QString& text, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << text;
    return list;
}

// The If-Modified-Since values of the requests for `path`, in order ("-" for none).
QStringList SinceHeaders(testsupport::TestOperator& op, const std::string& path)
{
    QStringList values;
    for (const OperatorRequest& request : op.Journal()) {
        if (request.path == path)
            values << QString::fromStdString(request.Header("If-Modified-Since").value_or("-"));
    }
    return values;
}

class RawDownload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(h.IsValid()); }

    // Serves `content` as files/<name> with modification time `time`.
    void Serve(const QString& name, const QByteArray& content, qint64 time = kTime1)
    {
        const QString path = h.OperatorDir() + QStringLiteral("/files/") + name;
        ASSERT_TRUE(h.Write(path, content));
        ASSERT_TRUE(RawDownloadHarness::SetTime(path, time));
    }
    // The download list (served as files/list.xml) and an empty prerequisite list.
    void ServeList(const QByteArray& entries)
    {
        Serve(QStringLiteral("list.xml"), RawDownloadHarness::ListXml(entries));
        Serve(QStringLiteral("prereqs.xml"), kEmptyList);
    }
    void Configure()
    {
        RawDownloadHarness::SetValue(kListKey, h.Url(QStringLiteral("/files/list.xml")));
        RawDownloadHarness::SetValue(kPrereqKey, h.Url(QStringLiteral("/files/prereqs.xml")));
        h.AnnounceConfigCurrent();
    }
    QString Local(const QString& name) const { return h.LauncherDir() + QLatin1Char('/') + name; }
    QByteArray LocalBytes(const QString& name) const { return h.Read(Local(name)); }

    RawDownloadHarness h;
};

void ExpectSuccess(const RawDownloadHarness::Outcome& outcome)
{
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join(" | ").toStdString();
    EXPECT_EQ(outcome.completes, QList<bool>{true});
    EXPECT_EQ(outcome.finalProgress, RDFProgress_Complete);
    ASSERT_FALSE(outcome.statuses.isEmpty());
    EXPECT_EQ(outcome.statuses.last(), QStringLiteral("Content download complete!"));
}

void ExpectFailure(const RawDownloadHarness::Outcome& outcome, const QString& text)
{
    EXPECT_FALSE(outcome.timedOut);
    ASSERT_FALSE(outcome.failures.isEmpty());
    EXPECT_EQ(outcome.failures.last(), text);
    ASSERT_FALSE(outcome.completes.isEmpty());
    EXPECT_FALSE(outcome.completes.last());
    EXPECT_EQ(outcome.finalProgress, RDFProgress_Failed);
    EXPECT_TRUE(outcome.criticals.contains(QStringLiteral("RawDownloadFlow::AdmitFailure > ") + text))
        << outcome.criticals.join(" | ").toStdString();
}

TEST_F(RawDownload, ConditionalDownloadsKeepFilesAndTimes)
{
    h.StartOperator();
    Serve(QStringLiteral("skin.qss"), "skin v1");
    Serve(QStringLiteral("deep.txt"), "deep v1");
    Serve(QStringLiteral("de.txt"), QByteArray("\0\1\2 binary\xff", 12));
    ServeList(
        RawDownloadHarness::FileXml(QStringLiteral("skin.qss"), h.Url(QStringLiteral("/files/skin.qss"))) +
        RawDownloadHarness::FileXml(
            QStringLiteral("sub\\dir\\deep.txt"), h.Url(QStringLiteral("/files/deep.txt"))) +
        RawDownloadHarness::FileXml(QStringLiteral("lang/de.txt"), h.Url(QStringLiteral("/files/de.txt"))));
    Configure();

    // First run: everything is fetched without a condition.
    const RawDownloadHarness::Outcome first = h.RunNewFlow();
    ExpectSuccess(first);
    EXPECT_EQ(first.progress, (QList<int>{1, 2, 3, 4, 7}));
    EXPECT_EQ(first.statuses,
        (QStringList{"Retrieving downloadable content list...", "Downloading \"skin.qss file\"...",
            "Downloading \"sub\\dir\\deep.txt file\"...", "Downloading \"lang/de.txt file\"...",
            "Retrieving prerequisite software list...", "Content download complete!"}));
    EXPECT_EQ(LocalBytes(QStringLiteral("skin.qss")), "skin v1");
    EXPECT_EQ(LocalBytes(QStringLiteral("sub/dir/deep.txt")), "deep v1");
    EXPECT_EQ(LocalBytes(QStringLiteral("lang/de.txt")), QByteArray("\0\1\2 binary\xff", 12));
    EXPECT_EQ(RawDownloadHarness::Mode(Local(QStringLiteral("skin.qss"))), 0644u);
    const QDateTime time1 = QDateTime::fromSecsSinceEpoch(kTime1, Qt::UTC);
    for (const char* name : {"skin.qss", "sub\\dir\\deep.txt", "sub/dir/deep.txt", "lang/de.txt"})
        EXPECT_EQ(RawDownloadHarness::StoredTime(QString::fromLatin1(name)), time1) << name;
    for (const char* path : {"/files/skin.qss", "/files/deep.txt", "/files/de.txt"})
        EXPECT_EQ(SinceHeaders(h.Operator(), path), QStringList{"-"}) << path;

    // Second run, under a locale with other day and month names: every
    // request is conditional, in the exact English form, and the 304s touch
    // nothing.
    const QDateTime mtimeBefore = QFileInfo(Local(QStringLiteral("skin.qss"))).lastModified();
    RawDownloadHarness::SetTime(Local(QStringLiteral("lang/de.txt")), kTime1 - 5000);
    const QLocale previousLocale;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const RawDownloadHarness::Outcome second = h.RunNewFlow();
    QLocale::setDefault(previousLocale);
    ExpectSuccess(second);
    for (const char* path : {"/files/skin.qss", "/files/deep.txt", "/files/de.txt"}) {
        EXPECT_EQ(SinceHeaders(h.Operator(), path), (QStringList{"-", kTime1Text})) << path;
    }
    for (const OperatorRequest& request : h.Operator().Journal()) {
        if (request.Header("If-Modified-Since")) {
            EXPECT_EQ(request.status, 304) << request.path;
        }
    }
    EXPECT_EQ(LocalBytes(QStringLiteral("skin.qss")), "skin v1");
    EXPECT_EQ(QFileInfo(Local(QStringLiteral("skin.qss"))).lastModified(), mtimeBefore);
    EXPECT_EQ(
        QFileInfo(Local(QStringLiteral("lang/de.txt"))).lastModified().toSecsSinceEpoch(), kTime1 - 5000);
    EXPECT_EQ(RawDownloadHarness::StoredTime(QStringLiteral("skin.qss")), time1);

    // Third run: a file changed on the operator is fetched and rewritten; a
    // deleted local file is fetched without a condition although its time
    // is stored.
    Serve(QStringLiteral("skin.qss"), "skin v2, longer", kTime2);
    ASSERT_TRUE(QFile::remove(Local(QStringLiteral("sub/dir/deep.txt"))));
    const RawDownloadHarness::Outcome third = h.RunNewFlow();
    ExpectSuccess(third);
    EXPECT_EQ(SinceHeaders(h.Operator(), "/files/skin.qss"), (QStringList{"-", kTime1Text, kTime1Text}));
    EXPECT_EQ(SinceHeaders(h.Operator(), "/files/deep.txt"), (QStringList{"-", kTime1Text, "-"}));
    EXPECT_EQ(LocalBytes(QStringLiteral("skin.qss")), "skin v2, longer");
    EXPECT_EQ(LocalBytes(QStringLiteral("sub/dir/deep.txt")), "deep v1");
    EXPECT_EQ(RawDownloadHarness::StoredTime(QStringLiteral("skin.qss")),
        QDateTime::fromSecsSinceEpoch(kTime2, Qt::UTC));

    // Fourth run: a 200 without Last-Modified writes the file and keeps the
    // stored time.
    Serve(QStringLiteral("skin.qss"), "skin v3", kTime2 + 100);
    ServeList(
        RawDownloadHarness::FileXml(QStringLiteral("skin.qss"), h.Url(QStringLiteral("/nolm/skin.qss"))));
    const RawDownloadHarness::Outcome fourth = h.RunNewFlow();
    ExpectSuccess(fourth);
    EXPECT_EQ(LocalBytes(QStringLiteral("skin.qss")), "skin v3");
    EXPECT_EQ(RawDownloadHarness::StoredTime(QStringLiteral("skin.qss")),
        QDateTime::fromSecsSinceEpoch(kTime2, Qt::UTC));
    EXPECT_EQ(Tree(h.LauncherDir()).keys(), (QStringList{"lang/de.txt", "skin.qss", "sub/dir/deep.txt"}))
        << "no temporary file is left";
}

// Names that the earlier key of a stored time joined ("/", "\", "." and
// blanks all became "-") each keep their own record: a listed "a-txt" with a
// Last-Modified in 2100 gave "a.txt" that time, the server answered 304 and
// "a.txt" kept its old bytes while the flow said "Content download
// complete!". Names in other letter case or Unicode form keep theirs too. An
// earlier version's time under the joined key is never read.
TEST_F(RawDownload, NamesOneStoredKeyWouldJoinKeepTheirOwnTimes)
{
    h.StartOperator();
    constexpr qint64 k2100 = 4102444800;
    const struct {
        const char* name;
        qint64 time;
    } files[] = {
        {"a.txt", kTime1},
        {"a-txt", k2100},
        {"a txt", kTime1 + 10},
        {"b/c.txt", kTime1 + 20},
        {"b-c.txt", k2100},
        {"b.c.txt", kTime1 + 30},
        {"A.txt", kTime1 + 40},
        // One name in two Unicode forms: two files here, each with its own
        // record.
        {"\u00e9.txt", kTime1 + 50},
        {"e\u0301.txt", k2100},
    };
    QByteArray entries;
    for (size_t i = 0; i < std::size(files); ++i) {
        const QString served = QStringLiteral("f%1").arg(i);
        Serve(served, "v1 of " + QByteArray(files[i].name), files[i].time);
        entries += RawDownloadHarness::FileXml(
            QString::fromUtf8(files[i].name), h.Url(QStringLiteral("/files/") + served));
    }
    ServeList(entries);
    Configure();
    // What an earlier version left: "a.txt" with old bytes and, under the
    // key it shared with "a-txt", the time of 2100.
    ASSERT_TRUE(h.Write(Local(QStringLiteral("a.txt")), "old a"));
    UserSettings::Save();
    UserSettings::ResetForTest();
    {
        QSettings earlier(h.SettingsPath(), QSettings::IniFormat);
        earlier.setValue(QStringLiteral("DownloadFileTimes/a-txt"), QStringLiteral("2100-01-01T00:00:00"));
    }

    // First run: nothing asked conditionally, every file fetched.
    ExpectSuccess(h.RunNewFlow());
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(files[i].name);
        const std::string path = "/files/f" + std::to_string(i);
        EXPECT_EQ(SinceHeaders(h.Operator(), path), QStringList{"-"});
        EXPECT_EQ(LocalBytes(QString::fromUtf8(files[i].name)), "v1 of " + QByteArray(files[i].name));
        EXPECT_EQ(RawDownloadHarness::StoredTime(QString::fromUtf8(files[i].name)),
            QDateTime::fromSecsSinceEpoch(files[i].time, Qt::UTC));
    }
    // Second run: each asks with its own time.
    ExpectSuccess(h.RunNewFlow());
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(files[i].name);
        const QString own = QLocale::c().toString(QDateTime::fromSecsSinceEpoch(files[i].time, Qt::UTC),
                                QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) +
            QStringLiteral(" GMT");
        EXPECT_EQ(SinceHeaders(h.Operator(), "/files/f" + std::to_string(i)), (QStringList{"-", own}));
    }
    // A newer "a.txt" on the server is fetched, whatever "a-txt" stored.
    Serve(QStringLiteral("f0"), "v2 of a.txt", kTime2);
    ExpectSuccess(h.RunNewFlow());
    EXPECT_EQ(LocalBytes(QStringLiteral("a.txt")), "v2 of a.txt");
    EXPECT_EQ(LocalBytes(QStringLiteral("a-txt")), "v1 of a-txt");
    UserSettings::Save();
    EXPECT_FALSE(
        QSettings(h.SettingsPath(), QSettings::IniFormat).contains(QStringLiteral("DownloadFileTimes/a-txt")))
        << "the earlier version's time went with the first record of its names";
}

// "Not modified" is taken only for the bytes the request asked about: a 304
// to a request that sent no time, or for a file whose bytes changed since
// the request was sent, fails the flow naming the file and drops the
// record, so the next run fetches the file whole; a file changed before the
// request is asked about unconditionally.
TEST_F(RawDownload, ANotModifiedForBytesNotAskedAboutFailsThatFile)
{
    const QString release = h.Root() + QStringLiteral("/release");
    h.StartOperator(R"([{"path": "/files/x.txt", "status": 304, "times": 1},
        {"path": "/files/y.txt", "status": 304, "hold_until": ")" +
        release.toStdString() + R"(", "times": 1}])");
    Serve(QStringLiteral("x.txt"), "x from the server");
    Serve(QStringLiteral("y.txt"), "y from the server");
    Configure();
    const QString failure = QStringLiteral(
        "Failed to update [%1], the server answered \"not modified\" for bytes it was not asked about!");

    // A 304 to a request without a time.
    ServeList(RawDownloadHarness::FileXml(QStringLiteral("x.txt"), h.Url(QStringLiteral("/files/x.txt"))));
    ExpectFailure(h.RunNewFlow(), failure.arg(QStringLiteral("x.txt")));
    EXPECT_FALSE(QFile::exists(Local(QStringLiteral("x.txt"))));
    ExpectSuccess(h.RunNewFlow());
    EXPECT_EQ(LocalBytes(QStringLiteral("x.txt")), "x from the server");

    // A file the player changed is asked about without a time, and fetched.
    ASSERT_TRUE(h.Write(Local(QStringLiteral("x.txt")), "edited"));
    ExpectSuccess(h.RunNewFlow());
    EXPECT_EQ(SinceHeaders(h.Operator(), "/files/x.txt"), (QStringList{"-", "-", "-"}));
    EXPECT_EQ(LocalBytes(QStringLiteral("x.txt")), "x from the server");

    // A file changed while its 304 was on the way.
    ServeList(RawDownloadHarness::FileXml(QStringLiteral("y.txt"), h.Url(QStringLiteral("/files/y.txt"))));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("y.txt")), "y as stored"));
    RawDownloadHarness::StoreRecord(
        QStringLiteral("y.txt"), "y as stored", QDateTime::fromSecsSinceEpoch(kTime1, Qt::UTC));
    RawDownloadFlow flow;
    QTimer change;
    QObject::connect(&change, &QTimer::timeout, [&] {
        if (SinceHeaders(h.Operator(), "/files/y.txt").isEmpty())
            return;
        change.stop();
        (void)h.Write(Local(QStringLiteral("y.txt")), "y changed meanwhile");
        (void)h.Write(release, "go");
    });
    const RawDownloadHarness::Outcome held = h.Run(flow, [&] {
        change.start(10);
        flow.Go();
    });
    ExpectFailure(held, failure.arg(QStringLiteral("y.txt")));
    EXPECT_EQ(SinceHeaders(h.Operator(), "/files/y.txt"), QStringList{kTime1Text});
    EXPECT_FALSE(RawDownloadHarness::StoredTime(QStringLiteral("y.txt")).isValid());
    ExpectSuccess(h.RunNewFlow());
    EXPECT_EQ(SinceHeaders(h.Operator(), "/files/y.txt"), (QStringList{kTime1Text, "-"}));
    EXPECT_EQ(LocalBytes(QStringLiteral("y.txt")), "y from the server");
}

// A list is bounded as a whole: its entries, the bytes its files come to
// (at most half of the free space of the launcher's file system) and the
// time they take. Past a bound it is cut there: the player is told (a
// status line, a warning), a file cut half-way keeps its old copy and
// leaves no temporary file, the files before the cut stand, the flow goes
// on with the prerequisite list and ends failed with the cut's text.
TEST_F(RawDownload, AListIsCutAtItsBounds)
{
    constexpr qint64 M = qint64(1) << 20;
    h.StartOperator(R"([{"path": "/files/nolength.bin", "length": "none"},
        {"path": "/files/slow.bin", "rate": 4000}])");
    QByteArray big(3 * M / 2, 'b');
    Serve(QStringLiteral("big.bin"), big);
    Serve(QStringLiteral("nolength.bin"), QByteArray(M, 'n'));
    Serve(QStringLiteral("slow.bin"), QByteArray(40000, 's'));
    Serve(QStringLiteral("small.txt"), "small");
    const QMap<QString, QByteArray> copies{
        {QStringLiteral("big.bin"), big}, {QStringLiteral("small.txt"), "small"}};
    Configure();
    const RawDownloadFlow::ListBounds unbounded{1000, qint64(1) << 40, 600000};
    const struct Case {
        const char* name;
        RawDownloadFlow::ListBounds bounds;
        QStringList files; // each served file once, as "<served>:<name>"
        QStringList stored; // the names written
        int requested; // the files asked for
        QString cut;
    } cases[] = {
        {"more entries than the bound", {5, qint64(1) << 40, 600000},
            {"small.txt:s1", "small.txt:s2", "small.txt:s3", "small.txt:s4", "small.txt:s5", "small.txt:s6",
                "small.txt:s7", "small.txt:s8"},
            {"s1", "s2", "s3", "s4", "s5"}, 5,
            QStringLiteral(
                "The download list was cut: it names more than 5 files; only the first 5 were downloaded!")},
        {"a file declared past the bytes left", {1000, 2 * M, 600000},
            {"big.bin:b1", "big.bin:b2", "small.txt:s9"}, {"b1"}, 2,
            QStringLiteral("The download list was cut: its files come to more than 2 MiB!")},
        {"a body that runs past the bytes left", {1000, 2 * M, 600000},
            {"big.bin:b3", "nolength.bin:n1", "small.txt:s10"}, {"b3"}, 2,
            QStringLiteral("The download list was cut: its files come to more than 2 MiB!")},
        {"files that take longer than the bound", {1000, qint64(1) << 40, 1000},
            {"small.txt:s11", "slow.bin:slow", "small.txt:s12"}, {"s11"}, 2,
            QStringLiteral("The download list was cut: its files took longer than 1 seconds!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawDownloadFlow::SetListBoundsForTest(c.bounds, unbounded);
        QByteArray entries;
        for (const QString& file : c.files) {
            const QStringList parts = file.split(QLatin1Char(':'));
            // Each file at a path of its own, so that the requests below
            // count files (the operator's rules hold for nolength.bin and
            // slow.bin, each named once a case).
            QString served = parts[0];
            if (copies.contains(served)) {
                served = parts[1] + QLatin1Char('-') + served;
                Serve(served, copies.value(parts[0]));
            }
            entries += RawDownloadHarness::FileXml(parts[1], h.Url(QStringLiteral("/files/") + served));
            (void)h.Write(Local(parts[1]), "old " + parts[1].toUtf8());
        }
        ServeList(entries);
        const size_t before = h.Operator().Journal().size();
        QElapsedTimer clock;
        clock.start();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        const qint64 elapsed = clock.elapsed();
        RawDownloadFlow::ResetListBoundsForTest();
        ExpectFailure(outcome, c.cut);
        EXPECT_TRUE(outcome.statuses.contains(c.cut)) << "told when it happens";
        EXPECT_TRUE(outcome.warnings.join('\n').contains(c.cut));
        EXPECT_LT(elapsed, 6000);
        // The flow went on with the prerequisite list.
        EXPECT_EQ(h.RequestedPaths().last(), QStringLiteral("/files/prereqs.xml"));
        // The files asked for: a request the transport sent again (on a
        // kept-alive connection the server closed as it went out) counts once.
        QStringList requested = h.RequestedPaths().mid(static_cast<int>(before));
        requested.removeDuplicates();
        for (const QString& file : c.files) {
            const QStringList parts = file.split(QLatin1Char(':'));
            const bool stored = c.stored.contains(parts[1]);
            SCOPED_TRACE(parts[1].toStdString());
            if (stored)
                EXPECT_NE(LocalBytes(parts[1]), "old " + parts[1].toUtf8());
            else
                EXPECT_EQ(LocalBytes(parts[1]), "old " + parts[1].toUtf8()) << "its old copy stays";
            QFile::remove(Local(parts[1]));
        }
        EXPECT_EQ(requested.size() - requested.filter(QStringLiteral(".xml")).size(), c.requested)
            << requested.join(' ').toStdString();
        EXPECT_TRUE(Tree(h.LauncherDir()).isEmpty()) << Tree(h.LauncherDir()).keys().join(' ').toStdString();
    }
}

// On a small file system a list takes at most half of the free space: the
// file that would pass it is cut before it is written, and the file system
// never fills.
TEST_F(RawDownload, AListOnASmallFileSystemTakesAtMostHalfItsFreeSpace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    constexpr qint64 M = qint64(1) << 20;
    h.StartOperator();
    Serve(QStringLiteral("three.bin"), QByteArray(3 * M, 't'));
    QByteArray entries;
    for (const char* name : {"t1.bin", "t2.bin", "t3.bin"})
        entries +=
            RawDownloadHarness::FileXml(QString::fromLatin1(name), h.Url(QStringLiteral("/files/three.bin")));
    ServeList(entries);
    Configure();
    SmallFileSystem small(h.LauncherDir(), 8 * M);
    ASSERT_TRUE(small.Mounted());
    ASSERT_TRUE(QDir::setCurrent(h.LauncherDir()));
    const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
    const QMap<QString, QByteArray> tree = Tree(h.LauncherDir());
    const qint64 free = QStorageInfo(h.LauncherDir()).bytesAvailable();
    ASSERT_TRUE(QDir::setCurrent(h.Root()));
    small.Remove();
    ASSERT_TRUE(QDir::setCurrent(h.LauncherDir()));
    ExpectFailure(outcome,
        QStringLiteral(
            "The download list was cut: its files would take more than half of the free disk space "
            "(4 MiB)!"));
    EXPECT_EQ(tree.keys(), QStringList{"t1.bin"});
    EXPECT_GT(free, 4 * M);
    EXPECT_EQ(h.RequestedPaths().last(), QStringLiteral("/files/prereqs.xml"));
}

// Run as root on a player's installation (the elevated relaunch), what the
// flow makes there (folders, the temporary file that becomes the file, its
// lock) is the player's from the instant it exists, also below a folder an
// earlier run left root's; nothing of root's is left.
TEST_F(RawDownload, AnElevatedRunMakesNothingOfRootsInAPlayersInstallation)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    h.StartOperator();
    Serve(QStringLiteral("data.txt"), "data");
    ASSERT_TRUE(QDir().mkpath(Local(QStringLiteral("rootsub"))));
    const QByteArray launcher = QFile::encodeName(h.LauncherDir());
    ASSERT_EQ(::chown(launcher.constData(), testsupport::kPlanter, testsupport::kPlanter), 0);
    ServeList(RawDownloadHarness::FileXml(
                  QStringLiteral("new\\deeper\\a.txt"), h.Url(QStringLiteral("/files/data.txt"))) +
        RawDownloadHarness::FileXml(QStringLiteral("b.txt"), h.Url(QStringLiteral("/files/data.txt"))) +
        RawDownloadHarness::FileXml(
            QStringLiteral("rootsub/c.txt"), h.Url(QStringLiteral("/files/data.txt"))));
    Configure();
    h.elevation.elevated = true;
    ExpectSuccess(h.RunNewFlow());
    QDirIterator it(h.LauncherDir(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    QStringList made;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(h.LauncherDir()).relativeFilePath(path);
        made << name;
        struct stat st { };
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        if (name == QLatin1String("rootsub"))
            EXPECT_EQ(st.st_uid, 0u) << "an earlier run's folder stays as it was";
        else
            EXPECT_EQ(st.st_uid, testsupport::kPlanter) << name.toStdString();
    }
    made.sort();
    EXPECT_EQ(
        made, (QStringList{"b.txt", "new", "new/deeper", "new/deeper/a.txt", "rootsub", "rootsub/c.txt"}));
    ASSERT_EQ(::chown(launcher.constData(), 0, 0), 0);
}

TEST_F(RawDownload, Redirects)
{
    TrustTestCa trust;
    h.StartOperator(R"([
        {"path": "/files/rel", "redirect": "skin.qss"},
        {"path": "/files/c1", "redirect": "/files/c2", "status": 301},
        {"path": "/files/c2", "redirect": "{http_base}/files/c3", "status": 307},
        {"path": "/files/c3", "redirect": "/files/skin.qss", "status": 308},
        {"path": "/files/loop", "redirect": "/files/loop"},
        {"path": "/files/down", "redirect": "{http_base}/files/skin.qss"},
        {"path": "/files/nowhere", "redirect": "file:///etc/hostname"}])",
        true);
    Serve(QStringLiteral("skin.qss"), "skin");
    const struct Case {
        const char* name;
        QString url;
        QStringList paths; // the requests for the file, in order
        QString failure; // empty: success
    } cases[] = {
        {"relative 302", h.Url(QStringLiteral("/files/rel")), {"/files/rel", "/files/skin.qss"}, {}},
        {"chain of three", h.Url(QStringLiteral("/files/c1")),
            {"/files/c1", "/files/c2", "/files/c3", "/files/skin.qss"}, {}},
        {"loop", h.Url(QStringLiteral("/files/loop")), Repeated(QStringLiteral("/files/loop"), 11),
            QStringLiteral("Network request failed, too many redirections!")},
        {"https to http", h.TlsUrl(QStringLiteral("/files/down")), {"/files/down"},
            QStringLiteral("Network request failed, redirection from https to http refused!")},
        {"to a local file", h.Url(QStringLiteral("/files/nowhere")), {"/files/nowhere"},
            QStringLiteral("Network request failed, redirection URL was invalid!")},
    };
    Configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A local copy with a stored time, so each request is conditional.
        ASSERT_TRUE(h.Write(Local(QStringLiteral("skin.qss")), "old"));
        RawDownloadHarness::StoreRecord(
            QStringLiteral("skin.qss"), "old", QDateTime::fromSecsSinceEpoch(kTime1 - 10, Qt::UTC));
        ServeList(RawDownloadHarness::FileXml(QStringLiteral("skin.qss"), c.url));
        const size_t before = h.Operator().Journal().size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        const std::vector<OperatorRequest> journal = h.Operator().Journal();
        QStringList paths;
        for (size_t i = before + 1; i < journal.size(); ++i) {
            if (journal[i].path != "/files/prereqs.xml") {
                paths << QString::fromStdString(journal[i].path);
                EXPECT_EQ(
                    journal[i].Header("If-Modified-Since").value_or("-"), "Sun, 09 Sep 2001 01:46:30 GMT")
                    << "the condition is kept across redirects";
            }
        }
        EXPECT_EQ(paths, c.paths);
        if (c.failure.isEmpty()) {
            ExpectSuccess(outcome);
            EXPECT_EQ(LocalBytes(QStringLiteral("skin.qss")), "skin");
        } else {
            ExpectFailure(outcome, c.failure);
            EXPECT_EQ(LocalBytes(QStringLiteral("skin.qss")), "old");
            EXPECT_NE(journal.back().path, "/files/prereqs.xml");
        }
    }
}

// A list read whole has a deadline for the whole reply; a server that
// answers with redirects, each just within the time-out and the deadline,
// must not stretch the list past it: ten redirects of 1.2 s each before
// the list, under a time-out and a deadline of 1.5 s, and the list request
// still ends (the list or a failure) within its deadline and a margin.
TEST_F(RawDownload, AListBehindRedirectsEndsByItsDeadline)
{
    constexpr int kDeadlineMs = 1500;
    constexpr int kHopMs = 1200;
    std::string faults = "[";
    for (int hop = 0; hop < 10; ++hop) {
        faults += R"({"path": "/files/h)" + std::to_string(hop) + R"(", "delay_ms": )" +
            std::to_string(kHopMs) + R"(, "redirect": "/files/)" +
            (hop == 9 ? std::string("list.xml") : "h" + std::to_string(hop + 1)) + "\"},";
    }
    faults += R"({"path": "/files/list.xml", "delay_ms": )" + std::to_string(kHopMs) + "}]";
    h.StartOperator(faults);
    ServeList(QByteArray());
    RawDownloadHarness::SetValue(kListKey, h.Url(QStringLiteral("/files/h0")));
    RawDownloadHarness::SetValue(kPrereqKey, h.Url(QStringLiteral("/files/prereqs.xml")));
    h.AnnounceConfigCurrent();
    const ShortRequestTimeouts timeouts(kDeadlineMs, kDeadlineMs);
    QElapsedTimer clock;
    qint64 listEnded = -1;
    RawDownloadFlow flow;
    QObject::connect(&flow, &RawDownloadFlow::ProgressUpdate, [&](RawDownloadFlowProgress progress) {
        if (listEnded < 0 && progress > RDFProgress_RetrieveList)
            listEnded = clock.elapsed();
    });
    QObject::connect(&flow, &RawDownloadFlow::DownloadComplete, [&](bool) {
        if (listEnded < 0)
            listEnded = clock.elapsed();
    });
    const RawDownloadHarness::Outcome outcome = h.Run(flow, [&] {
        clock.start();
        flow.Go();
    });
    EXPECT_FALSE(outcome.timedOut);
    ASSERT_GE(listEnded, 0) << "the list request never ended";
    EXPECT_LE(listEnded, kDeadlineMs + 2000)
        << "the list took " << listEnded << " ms over " << h.RequestedPaths().size() << " requests";
}

TEST_F(RawDownload, FileNotFoundFailsTheFlowAndStopsIt)
{
    h.StartOperator();
    Serve(QStringLiteral("a.txt"), "a");
    ServeList(RawDownloadHarness::FileXml(QStringLiteral("a.txt"), h.Url(QStringLiteral("/files/a.txt"))) +
        RawDownloadHarness::FileXml(
            QStringLiteral("missing.txt"), h.Url(QStringLiteral("/files/missing.txt"))) +
        RawDownloadHarness::FileXml(QStringLiteral("b.txt"), h.Url(QStringLiteral("/files/a.txt"))));
    Configure();
    const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_TRUE(outcome.failures[0].startsWith(QStringLiteral("Network request failed, reason [")));
    EXPECT_TRUE(outcome.failures[0].endsWith(QStringLiteral("][203]!"))) << outcome.failures[0].toStdString();
    ExpectFailure(outcome, outcome.failures[0]);
    EXPECT_EQ(outcome.completes, QList<bool>{false});
    // The file's line comes before the failure's.
    const int fileLine =
        outcome.criticals.indexOf(QStringLiteral("Failed to update [missing.txt], reason [203]!"));
    ASSERT_GE(fileLine, 0) << outcome.criticals.join(" | ").toStdString();
    EXPECT_LT(fileLine,
        outcome.criticals.indexOf(QStringLiteral("RawDownloadFlow::AdmitFailure > ") + outcome.failures[0]));
    EXPECT_EQ(h.RequestedPaths(), (QStringList{"/files/list.xml", "/files/a.txt", "/files/missing.txt"}));
    EXPECT_FALSE(QFile::exists(Local(QStringLiteral("missing.txt"))));
    EXPECT_FALSE(QFile::exists(Local(QStringLiteral("b.txt"))));
}

TEST_F(RawDownload, ListFailures)
{
    h.StartOperator(R"([{"path": "/files/dropped.xml", "drop": true}])");
    Serve(QStringLiteral("a.txt"), "a");
    Serve(QStringLiteral("prereqs.xml"), kEmptyList);
    const QByteArray first =
        RawDownloadHarness::FileXml(QStringLiteral("a.txt"), h.Url(QStringLiteral("/files/a.txt")));
    Serve(QStringLiteral("cut.xml"),
        "<Files>\n" + first + "  <File>\n    <FileName>b.txt</FileName>\n    <Downlo");
    Serve(QStringLiteral("malformed.xml"), "<Files>\n" + first + "  <File></Flie>\n</Files>\n");
    Serve(QStringLiteral("badurl.xml"),
        RawDownloadHarness::ListXml(
            RawDownloadHarness::FileXml(QStringLiteral("bad.txt"), QStringLiteral("ftp://127.0.0.1/a"))));
    Serve(QStringLiteral("nourl.xml"),
        RawDownloadHarness::ListXml("<File><FileName>nourl.txt</FileName></File>"));
    RawDownloadHarness::SetValue(kPrereqKey, h.Url(QStringLiteral("/files/prereqs.xml")));
    h.AnnounceConfigCurrent();

    const struct Case {
        const char* name;
        QString listUrl; // null: the key is missing
        QStringList failures; // "*" at the end: a prefix
        QStringList paths;
        bool firstFileWritten;
    } cases[] = {
        {"cut off mid-entry", h.Url(QStringLiteral("/files/cut.xml")), {},
            {"/files/cut.xml", "/files/a.txt", "/files/prereqs.xml"}, true},
        {"malformed", h.Url(QStringLiteral("/files/malformed.xml")),
            {"Failed to parse download list file, line [7], [Opening and ending tag mismatch.]"},
            {"/files/malformed.xml"}, false},
        // Qt sends the request once more when the connection closes before a
        // reply. The failure is reported once, when the reply ends.
        {"dropped", h.Url(QStringLiteral("/files/dropped.xml")), {"Network request failed, reason [*"},
            {"/files/dropped.xml", "/files/dropped.xml"}, false},
        {"missing key", QString(), {"Missing required configuration value for [URL.DownloadFilesList]!"}, {},
            false},
        {"list address not a web address", QStringLiteral("file:///etc/hostname"),
            {"Unable to request [URL.DownloadFilesList] from [file:///etc/hostname]!"}, {}, false},
        {"invalid DownloadUrl", h.Url(QStringLiteral("/files/badurl.xml")),
            {"Failed to download [bad.txt], invalid download URL [ftp://127.0.0.1/a]!"},
            {"/files/badurl.xml"}, false},
        {"no DownloadUrl", h.Url(QStringLiteral("/files/nourl.xml")),
            {"Failed to download [nourl.txt], invalid download URL []!"}, {"/files/nourl.xml"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Local(QStringLiteral("a.txt")));
        if (c.listUrl.isNull())
            Config::SetValue(kListKey, QString(), false); // a null value reads as missing
        else
            RawDownloadHarness::SetValue(kListKey, c.listUrl);
        const size_t before = h.Operator().Journal().size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        EXPECT_FALSE(outcome.timedOut);
        ASSERT_EQ(outcome.failures.size(), c.failures.size()) << outcome.failures.join(" | ").toStdString();
        for (int i = 0; i < c.failures.size(); ++i) {
            if (c.failures[i].endsWith(QLatin1Char('*')))
                EXPECT_TRUE(outcome.failures[i].startsWith(c.failures[i].chopped(1)))
                    << outcome.failures[i].toStdString();
            else
                EXPECT_EQ(outcome.failures[i], c.failures[i]);
        }
        QList<bool> completes;
        for (int i = 0; i < qMax(1, static_cast<int>(c.failures.size())); ++i)
            completes << c.failures.isEmpty();
        EXPECT_EQ(outcome.completes, completes);
        QStringList paths;
        const std::vector<OperatorRequest> journal = h.Operator().Journal();
        for (size_t i = before; i < journal.size(); ++i)
            paths << QString::fromStdString(journal[i].path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(QFile::exists(Local(QStringLiteral("a.txt"))), c.firstFileWritten);
    }
}

TEST_F(RawDownload, NamesThatWouldLeaveTheFolderOrReplaceAProgramAreRefused)
{
    h.StartOperator();
    Serve(QStringLiteral("data.txt"), "data");
    Serve(QStringLiteral("program.bin"),
        QByteArray("\x7f"
                   "ELF\2\1\1 a program",
            17));
    ASSERT_TRUE(h.Write(h.OutsideDir() + QStringLiteral("/sentinel.txt"), "keep me"));
    ASSERT_TRUE(h.Write(h.OutsideDir() + QStringLiteral("/evil"), "outside"));
    ASSERT_TRUE(QFile::link(h.OutsideDir(), Local(QStringLiteral("link"))));
    // A link that stays inside: the name is still not written through it (it
    // could be turned to lead out before the file is written).
    ASSERT_TRUE(h.Write(Local(QStringLiteral("real/kept.txt")), "kept"));
    ASSERT_TRUE(QFile::link(Local(QStringLiteral("real")), Local(QStringLiteral("inlink"))));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("tool.sh")), "#!/bin/sh\necho tool\n"));
    ASSERT_TRUE(QFile::setPermissions(Local(QStringLiteral("tool.sh")),
        QFile::permissions(Local(QStringLiteral("tool.sh"))) | QFileDevice::ExeOwner));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("gamehelper")),
        QByteArray("\x7f"
                   "ELF\2\1\1 old program",
            19)));
    ASSERT_TRUE(QDir().mkpath(Local(QStringLiteral("legal/en/eula.html"))));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("skin.qss")), "old skin"));
    const QMap<QString, QByteArray> outside = Tree(h.OutsideDir());
    Configure();

    const QString refused = QStringLiteral("Refusing to download [%1], the file name is not allowed (%2)!");
    const QString notSafe = QStringLiteral("not a safe relative path");
    const QString program = QStringLiteral("Refusing to replace [%1], it is a program!");
    const struct Case {
        QString fileName;
        QString source; // served file
        QString failure;
        bool requested;
    } cases[] = {
        {QStringLiteral("..\\evil"), QStringLiteral("data.txt"),
            refused.arg(QStringLiteral("..\\evil"), notSafe), false},
        {QStringLiteral("/abs/evil"), QStringLiteral("data.txt"),
            refused.arg(QStringLiteral("/abs/evil"), notSafe), false},
        {QStringLiteral("a/../../evil"), QStringLiteral("data.txt"),
            refused.arg(QStringLiteral("a/../../evil"), notSafe), false},
        {QStringLiteral("sub\\..\\x"), QStringLiteral("data.txt"),
            refused.arg(QStringLiteral("sub\\..\\x"), notSafe), false},
        {QStringLiteral("link/evil"), QStringLiteral("data.txt"),
            refused.arg(QStringLiteral("link/evil"), QStringLiteral("it leads outside the launcher folder")),
            false},
        {QStringLiteral("link\\new\\evil"), QStringLiteral("data.txt"),
            refused.arg(
                QStringLiteral("link\\new\\evil"), QStringLiteral("it leads outside the launcher folder")),
            false},
        {QStringLiteral("inlink/x.txt"), QStringLiteral("data.txt"),
            refused.arg(QStringLiteral("inlink/x.txt"), QStringLiteral("it leads through a link")), false},
        {QStringLiteral("tool.sh"), QStringLiteral("data.txt"), program.arg(QStringLiteral("tool.sh")),
            false},
        {QStringLiteral("gamehelper"), QStringLiteral("data.txt"), program.arg(QStringLiteral("gamehelper")),
            false},
        // A folder is no program, and never replaced.
        {QStringLiteral("legal\\en\\eula.html"), QStringLiteral("data.txt"),
            QStringLiteral("Refusing to replace [legal\\en\\eula.html], it is a folder!"), false},
        {QStringLiteral("skin.qss"), QStringLiteral("program.bin"), program.arg(QStringLiteral("skin.qss")),
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName.toStdString());
        const QMap<QString, QByteArray> launcher = Tree(h.LauncherDir());
        ServeList(RawDownloadHarness::FileXml(c.fileName, h.Url(QStringLiteral("/files/") + c.source)));
        const size_t before = h.Operator().Journal().size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        ExpectFailure(outcome, c.failure);
        EXPECT_EQ(outcome.failures.size(), 1);
        EXPECT_EQ(h.Operator().Journal().size() - before, c.requested ? 2u : 1u)
            << "the list, and the file only when named";
        EXPECT_EQ(Tree(h.OutsideDir()), outside);
        EXPECT_EQ(Tree(h.LauncherDir()), launcher) << "nothing changed, no temporary file";
    }
    EXPECT_TRUE(QFileInfo(Local(QStringLiteral("tool.sh"))).isExecutable());
}

TEST_F(RawDownload, FailedWritesKeepTheOldCopy)
{
    h.StartOperator(R"([{"path": "/files/big.bin", "truncate": 5000}])");
    QByteArray big(64 * 1024, 'x');
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    Serve(QStringLiteral("big.bin"), big);
    Serve(QStringLiteral("data.txt"), "data");
    ASSERT_TRUE(h.Write(Local(QStringLiteral("big.bin")), "the old copy"));
    Configure();

    // A body cut short: the old copy stays byte-identical, no temporary file.
    ServeList(
        RawDownloadHarness::FileXml(QStringLiteral("big.bin"), h.Url(QStringLiteral("/files/big.bin"))));
    const RawDownloadHarness::Outcome cut = h.RunNewFlow();
    ASSERT_FALSE(cut.failures.isEmpty());
    EXPECT_TRUE(cut.failures.last().startsWith(QStringLiteral("Network request failed, reason [")))
        << cut.failures.last().toStdString();
    EXPECT_EQ(LocalBytes(QStringLiteral("big.bin")), "the old copy");
    EXPECT_EQ(Tree(h.LauncherDir()).keys(), QStringList{"big.bin"});

    // A step that fails: for a permission error (a folder the launcher may
    // not write in, a real EACCES with the thread's rights lowered to a
    // user's) the elevated relaunch where it works, else the failure; for a
    // file where the target's folder should be (refused: no folder on the
    // way) the failure, never elevation. Nothing after it is fetched.
    ASSERT_TRUE(h.Write(Local(QStringLiteral("blocker")), "a file"));
    ASSERT_TRUE(QDir().mkpath(Local(QStringLiteral("locked"))));
    ASSERT_TRUE(QFile::setPermissions(Local(QStringLiteral("locked")),
        QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    const struct Case {
        const char* name;
        QString fileName;
        bool canElevate;
        bool elevates;
        QString failure;
    } cases[] = {
        {"no folder on the way, able to elevate", QStringLiteral("blocker\\x.txt"), true, false,
            QStringLiteral("Refusing to download [blocker\\x.txt]: [%1] is no folder!")
                .arg(QDir::toNativeSeparators(Local(QStringLiteral("blocker"))))},
        {"no folder on the way, unable to elevate", QStringLiteral("blocker\\x.txt"), false, false,
            QStringLiteral("Refusing to download [blocker\\x.txt]: [%1] is no folder!")
                .arg(QDir::toNativeSeparators(Local(QStringLiteral("blocker"))))},
        {"no permission, able to elevate", QStringLiteral("locked\\x.txt"), true, true, QString()},
        {"no permission, unable to elevate", QStringLiteral("locked\\x.txt"), false, false,
            QStringLiteral("Failed to open [%1] for writing, unable to update!")
                .arg(QDir::toNativeSeparators(QStringLiteral("locked/x.txt")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeList(RawDownloadHarness::FileXml(c.fileName, h.Url(QStringLiteral("/files/data.txt"))) +
            RawDownloadHarness::FileXml(
                QStringLiteral("after.txt"), h.Url(QStringLiteral("/files/data.txt"))));
        h.elevation.elevated = false;
        h.elevation.canElevate = c.canElevate;
        h.elevation.startedPrograms.clear();
        const size_t before = h.Operator().Journal().size();
        RawDownloadHarness::Outcome outcome;
        {
            const UserFileRights user;
            ASSERT_TRUE(user.Ok());
            outcome = h.RunNewFlow();
        }
        EXPECT_EQ(h.Operator().Journal().size() - before, 2u) << "the list and the first file, nothing after";
        EXPECT_FALSE(QFile::exists(Local(QStringLiteral("after.txt"))));
        EXPECT_EQ(h.Read(Local(QStringLiteral("blocker"))), "a file");
        if (c.elevates) {
            EXPECT_EQ(outcome.loopResult, 0) << "the launcher was asked to exit";
            EXPECT_EQ(h.elevation.startedPrograms.size(), 1);
            EXPECT_TRUE(outcome.failures.isEmpty());
            EXPECT_TRUE(outcome.completes.isEmpty());
            EXPECT_EQ(outcome.finalProgress, RDFProgress_Downloading);
        } else {
            EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
            ExpectFailure(outcome, c.failure);
        }
    }
    EXPECT_TRUE(QDir(Local(QStringLiteral("locked"))).isEmpty());
    ASSERT_TRUE(QDir(Local(QStringLiteral("locked"))).removeRecursively());

    // The file-size limit (ulimit -f) at the write: an error of that file,
    // never the launcher's end by SIGXFSZ nor a reason to elevate; the old
    // copy stays, no temporary file, no time stored.
    Serve(QStringLiteral("large.bin"), big);
    ServeList(
        RawDownloadHarness::FileXml(QStringLiteral("big.bin"), h.Url(QStringLiteral("/files/large.bin"))));
    h.elevation.canElevate = true;
    h.elevation.startedPrograms.clear();
    RawDownloadHarness::Outcome limited;
    {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit limit = previous;
        limit.rlim_cur = 16 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        limited = h.RunNewFlow();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    }
    ExpectFailure(limited, QStringLiteral("Error occured while writing to [big.bin], update failed!"));
    EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
    EXPECT_EQ(LocalBytes(QStringLiteral("big.bin")), "the old copy");
    EXPECT_FALSE(RawDownloadHarness::StoredTime(QStringLiteral("big.bin")).isValid());
    EXPECT_EQ(Tree(h.LauncherDir()).keys(), (QStringList{"big.bin", "blocker"}));
}

// What the file-sync seam saw, in order: each step with its paths and the
// size the file had then.
struct SyncStep {
    FileSyncStep step;
    QString path;
    QString target;
    qint64 size;
};
std::vector<SyncStep> g_syncSteps;

void RecordSyncStep(FileSyncStep step, const QString& path, const QString& target)
{
    g_syncSteps.push_back({step, path, target, QFileInfo(path).size()});
}

// A downloaded file is synced whole before it is renamed over the old copy,
// so a power cut never leaves a torn file under the file's name.
TEST_F(RawDownload, AFileIsOnDiskBeforeItTakesItsName)
{
    h.StartOperator();
    const QByteArray body(10000, 'b');
    Serve(QStringLiteral("data.txt"), body);
    ASSERT_TRUE(h.Write(Local(QStringLiteral("data.txt")), "the old copy"));
    ServeList(
        RawDownloadHarness::FileXml(QStringLiteral("data.txt"), h.Url(QStringLiteral("/files/data.txt"))));
    Configure();
    g_syncSteps.clear();
    const FileSyncObserver previous = SetFileSyncObserver(RecordSyncStep);
    const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
    SetFileSyncObserver(previous);
    ExpectSuccess(outcome);
    EXPECT_EQ(LocalBytes(QStringLiteral("data.txt")), body);
    ASSERT_EQ(g_syncSteps.size(), 2u);
    EXPECT_EQ(g_syncSteps[0].step, FileSyncStep::Synced);
    EXPECT_EQ(g_syncSteps[0].size, body.size());
    EXPECT_EQ(g_syncSteps[1].step, FileSyncStep::Renamed);
    EXPECT_EQ(g_syncSteps[1].path, g_syncSteps[0].path);
    EXPECT_EQ(g_syncSteps[1].target, Local(QStringLiteral("data.txt")));
}

// What a test plants at "<name>.tmp" the moment the whole body is synced,
// just before the download places it (see PlantAtTheTemporaryName).
std::function<void(const QString& temporary)> g_plantAtSync;

void PlantAtTheTemporaryName(FileSyncStep step, const QString& path, const QString&)
{
    if (step == FileSyncStep::Synced && path.endsWith(QLatin1String(".tmp")) && g_plantAtSync)
        std::exchange(g_plantAtSync, nullptr)(path);
}

// Another name put at "<name>.tmp" between the sync of the whole body and
// its rename over the target (a link to a file outside, a dangling link, a
// second name of the file itself made outside): the download never follows
// it and never asks for elevation for it (an elevated run would meet the
// same link), the old copy stays and the flow fails once with a message.
TEST_F(RawDownload, ALinkAtTheTemporaryNameAtTheRenameNeverAsksForElevation)
{
    h.StartOperator();
    Serve(QStringLiteral("data.txt"), "the new copy");
    ASSERT_TRUE(h.Write(Local(QStringLiteral("sub/data.txt")), "the old copy"));
    ASSERT_TRUE(h.Write(h.OutsideDir() + QStringLiteral("/victim"), "outside"));
    ServeList(RawDownloadHarness::FileXml(
        QStringLiteral("sub\\data.txt"), h.Url(QStringLiteral("/files/data.txt"))));
    Configure();
    const QString outsideName = h.OutsideDir() + QStringLiteral("/second-name");
    const QString replaced =
        QStringLiteral("Refusing to download [sub\\data.txt]: [%1] was removed while it was written (another "
                       "program took its name)!")
            .arg(QDir::toNativeSeparators(Local(QStringLiteral("sub/data.txt.tmp"))));
    const struct {
        const char* name;
        std::function<bool(const QString& temporary)> plant;
        QString failure = QString(); // empty: any one failure
    } cases[] = {
        // Said as it is: not "a hard link".
        {"the file removed and a new one made under its name",
            [&](const QString& t) { return QFile::remove(t) && h.Write(t, "another launcher's"); }, replaced},
        {"a link to a file outside",
            [&](const QString& t) {
                return QFile::remove(t) && QFile::link(h.OutsideDir() + QStringLiteral("/victim"), t);
            }},
        {"a dangling link",
            [&](const QString& t) {
                return QFile::remove(t) && QFile::link(h.OutsideDir() + QStringLiteral("/nowhere"), t);
            }},
        {"a second name made outside (a hard link)",
            [&](const QString& t) {
                return ::link(QFile::encodeName(t).constData(), QFile::encodeName(outsideName).constData()) ==
                    0;
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(outsideName);
        bool planted = false;
        g_plantAtSync = [&](const QString& t) { planted = c.plant(t); };
        h.elevation.elevated = false;
        h.elevation.canElevate = true;
        h.elevation.startedPrograms.clear();
        const FileSyncObserver previous = SetFileSyncObserver(PlantAtTheTemporaryName);
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        SetFileSyncObserver(previous);
        g_plantAtSync = nullptr;
        EXPECT_TRUE(planted);
        EXPECT_TRUE(h.elevation.startedPrograms.isEmpty())
            << "elevation was asked for: " << outcome.warnings.join(" | ").toStdString();
        EXPECT_NE(outcome.loopResult, 0) << "the launcher was asked to exit for a relaunch";
        EXPECT_EQ(outcome.failures.size(), 1) << outcome.failures.join(" | ").toStdString();
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(outcome.failures.value(0), c.failure);
        }
        EXPECT_EQ(outcome.completes, QList<bool>{false});
        EXPECT_EQ(h.Read(Local(QStringLiteral("sub/data.txt"))), "the old copy");
        EXPECT_EQ(h.Read(h.OutsideDir() + QStringLiteral("/victim")), "outside");
        QFile::remove(Local(QStringLiteral("sub/data.txt.tmp")));
    }
}

// Another process keeps putting a link at "<name>.tmp" (to a file outside,
// or leading to a name outside) between the removal of what stood there and
// the exclusive creation of the new temporary file, for the whole run:
// whichever way the race goes, nothing outside is written or made, the
// target is the new copy or the old one, never a link, and the launcher
// never asks for elevation. A few runs, each with its own race.
TEST_F(RawDownload, ALinkRacingTheTemporaryFilesCreationNeverAsksForElevation)
{
    h.StartOperator();
    Serve(QStringLiteral("data.txt"), QByteArray(64 * 1024, 'n'));
    ServeList(RawDownloadHarness::FileXml(
        QStringLiteral("sub\\data.txt"), h.Url(QStringLiteral("/files/data.txt"))));
    Configure();
    ASSERT_TRUE(h.Write(h.OutsideDir() + QStringLiteral("/victim"), "outside"));
    const QByteArray temporary = QFile::encodeName(Local(QStringLiteral("sub/data.txt.tmp")));
    const QByteArray targets[] = {QFile::encodeName(h.OutsideDir() + QStringLiteral("/victim")),
        QFile::encodeName(h.OutsideDir() + QStringLiteral("/made-here"))};
    int failed = 0;
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(h.Write(Local(QStringLiteral("sub/data.txt")), "the old copy"));
        UserSettings::RemoveDownloadRecord(QStringLiteral("sub\\data.txt"));
        h.elevation.elevated = false;
        h.elevation.canElevate = true;
        h.elevation.startedPrograms.clear();
        std::atomic<bool> racing{true};
        std::thread racer([&] {
            const QByteArray& target = targets[run % 2];
            while (racing.load(std::memory_order_relaxed)) {
                (void)::symlink(target.constData(), temporary.constData());
                (void)::unlink(temporary.constData());
            }
        });
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        racing = false;
        racer.join();
        EXPECT_TRUE(h.elevation.startedPrograms.isEmpty())
            << "elevation was asked for: " << outcome.failures.join(" | ").toStdString();
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(h.Read(h.OutsideDir() + QStringLiteral("/victim")), "outside");
        EXPECT_FALSE(QFileInfo::exists(h.OutsideDir() + QStringLiteral("/made-here")));
        EXPECT_FALSE(QFileInfo(Local(QStringLiteral("sub/data.txt"))).isSymLink());
        const QByteArray now = h.Read(Local(QStringLiteral("sub/data.txt")));
        EXPECT_TRUE(now == "the old copy" || now == QByteArray(64 * 1024, 'n'));
        failed += outcome.failures.isEmpty() ? 0 : 1;
        EXPECT_LE(outcome.failures.size(), 1);
        QFile::remove(QFile::decodeName(temporary));
    }
    std::printf("runs refused by the race: %d of 12\n", failed);
}

TEST_F(RawDownload, OneRunPerFlow)
{
    h.StartOperator(R"([{"path": "/files/list.xml", "delay_ms": 300}])");
    Serve(QStringLiteral("a.txt"), "a");
    ServeList(RawDownloadHarness::FileXml(QStringLiteral("a.txt"), h.Url(QStringLiteral("/files/a.txt"))));
    RawDownloadHarness::SetValue(kListKey, h.Url(QStringLiteral("/files/list.xml")));
    RawDownloadHarness::SetValue(kPrereqKey, h.Url(QStringLiteral("/files/prereqs.xml")));
    RawDownloadFlow flow;
    // The configuration is not current yet: Go waits for it; two
    // announcements during the run start one list request.
    const RawDownloadHarness::Outcome outcome = h.Run(flow, [&] {
        flow.Go();
        EXPECT_EQ(flow.GetProgress(), RDFProgress_Idle);
        h.AnnounceConfigCurrent();
        EXPECT_EQ(flow.GetProgress(), RDFProgress_RetrieveList);
        h.AnnounceConfigCurrent();
    });
    ExpectSuccess(outcome);
    EXPECT_EQ(h.RequestedPaths(), (QStringList{"/files/list.xml", "/files/a.txt", "/files/prereqs.xml"}));
    h.AnnounceConfigCurrent(); // after the end too
    EXPECT_EQ(flow.GetProgress(), RDFProgress_Complete);
}

// --- What a list may write ------------------------------------------------------

// The configuration file of the launcher folder, read as main reads it at a
// start: a Config whose program folder is the launcher folder (for the
// test's scope it is the process's configuration).
class LauncherStart {
public:
    explicit LauncherStart(const QString& folder) : m_config(folder) { }
    bool Read() { return Config::IsConfigAvailable(nullptr); }
    void AnnounceCurrent() { m_config.onDataCenterUpdated(nullptr); }

private:
    Config m_config;
};

QByteArray ConfigFile(const QString& list, const QString& prereqs, const QString& authoritativePrereqs = {})
{
    QByteArray entries = "<add key=\"URL.DownloadFilesList\" value=\"" + list.toUtf8() + "\"/>\n" +
        "<add key=\"URL.ReqSoftwareInstall\" value=\"" + prereqs.toUtf8() + "\"/>\n" +
        "<add key=\"GameClient.WIN32.Filename\" value=\"nimraclient -windowed\"/>\n";
    if (!authoritativePrereqs.isEmpty())
        entries += "<add key=\"URL.ReqSoftwareInstall\" value=\"" + authoritativePrereqs.toUtf8() +
            "\" authoritative=\"true\"/>\n";
    return "<?xml version=\"1.0\"?>\n<configuration>\n<appSettings>\n" + entries +
        "</appSettings>\n</configuration>\n";
}

// A raw-file list over plain HTTP (and, for the last rows, an authenticated
// prerequisite list) naming what only other parts of the suite may write:
// the configuration in any spelling, a program, a dat, the patch client's,
// the self-patcher's and the downloads' own files. Each is refused as the
// list is read: the failure names the file, only the list was requested,
// nothing in the launcher folder changed, no download time was stored, and
// the next start reads the same configuration. The loose files the list
// exists for are still written.
TEST_F(RawDownload, AListWritesOnlyTheLooseFilesItExistsFor)
{
    TrustTestCa trust;
    h.StartOperator("[]", true);
    const QByteArray junk = "15 bytes of junk";
    Serve(QStringLiteral("junk"), junk);
    Serve(QStringLiteral("eula.html"), "<p>agreement</p>");
    const QString configPath = Local(QStringLiteral("NimraLauncher.launcherconfig"));
    const QByteArray config =
        ConfigFile(h.Url(QStringLiteral("/files/list.xml")), h.TlsUrl(QStringLiteral("/files/prereqs.xml")));
    ASSERT_TRUE(h.Write(configPath, config));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("client_gamelogic.dat")), "the game's data"));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("patchcache.bin")), "digests"));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("backup/old.bin")), "a backup"));
    auto start = std::make_unique<LauncherStart>(h.LauncherDir());
    ASSERT_TRUE(start->Read());
    ASSERT_EQ(Config::GetConfigFilePath(), configPath);
    start->AnnounceCurrent();
    const QString installed = Config::GetValue(kPrereqKey);
    h.settleMs = 20; // many short runs

    const QString configuration = QStringLiteral("it is the launcher's configuration");
    const QString program = QStringLiteral("it is a program of the launcher or the game");
    const QString dat = QStringLiteral("it is a game data archive");
    const QString patchClient = QStringLiteral("it belongs to the patch client");
    const QString selfPatcher = QStringLiteral("it belongs to the self-patcher");
    const QString downloads = QStringLiteral("it belongs to the launcher's downloads");
    const struct Case {
        QString name;
        QString why; // empty: written
        bool prereq = false; // named by the prerequisite list (over HTTPS, with its digest)
    } cases[] = {
        {QStringLiteral("NimraLauncher.launcherconfig"), configuration},
        {QStringLiteral("nimralauncher.LAUNCHERCONFIG."), configuration},
        {QStringLiteral("Other.launcherconfig"), configuration},
        {QStringLiteral("CorvaneLauncher.exe.config"), configuration},
        {QStringLiteral("qt.conf "), configuration},
        {QStringLiteral("libfettle.so"), program},
        {QStringLiteral("NimraLauncher"), program},
        {QStringLiteral("RUNDLL32"), program},
        {QStringLiteral("platforms\\libqxcb.so"), program},
        {QStringLiteral("lib/libcrypto.so.3"), program},
        {QStringLiteral("nimraclient"), program},
        {QStringLiteral("client_gamelogic.dat"), dat},
        {QStringLiteral("Client_General_Aux_1.DATX"), dat},
        {QStringLiteral("data/extra.dat. "), dat},
        {QStringLiteral("patchcache.bin"), patchClient},
        {QStringLiteral("backup/old.bin"), patchClient},
        {QStringLiteral("Forward\\1.bin"), patchClient},
        {QStringLiteral("tmp/x"), patchClient},
        {QStringLiteral("bindat/7.bin"), patchClient},
        {QStringLiteral(".renewer-progress"), selfPatcher},
        {QStringLiteral(".renewer-progress.new"), selfPatcher},
        {QStringLiteral(".Renewer-Lock"), selfPatcher},
        {QStringLiteral(".renewer-kept/x"), selfPatcher},
        {QString::fromUtf8(".renewer-loc\u212a"), selfPatcher}, // the Kelvin sign folds to "k"
        {QString::fromUtf8(".renewer-progre\u1e9e"), selfPatcher}, // the capital sharp s folds to "ss"
        {QStringLiteral("legal/.../eula.html"),
            QStringLiteral("the file name is not allowed (not a safe relative path)")},
        {QStringLiteral("downloading/client.bin.state"), downloads},
        {QStringLiteral("client.bin.joining"), downloads},
        {QStringLiteral(".raw-download.lock"), downloads},
        // What the patch client, the dat library and the self-patcher read
        // or make besides: their settings (a proxy, the dat folders), an
        // overlay (it keeps the patch client from checking the file beside
        // it), the names files are made by, the work folder.
        {QStringLiteral("launcher.ini"), patchClient},
        {QStringLiteral("coreonline.ini"), patchClient},
        {QStringLiteral("gamedata.ini"), dat},
        {QStringLiteral("client_gamelogic.dat.ovl"), dat},
        {QStringLiteral("client_gamelogic.dat.ovl.new"), dat},
        {QStringLiteral("client_general_aux_1.datx.new"), dat},
        {QStringLiteral("patchcache.bin.save-record"), patchClient},
        {QStringLiteral("patchcache.bin.a1B2c3"), patchClient},
        {QStringLiteral(".renewer-work/x"), selfPatcher},
        // A folder made at an owned name takes its place (a second
        // "*.launcherconfig" stops every start at a question).
        {QStringLiteral("client_other.dat/x"), dat},
        {QStringLiteral("Other.launcherconfig/x"), configuration},
        // Code points some case-folding file systems pass over.
        {QString::fromUtf8("qt\u200b.conf"), configuration},
        {QString::fromUtf8("launcher\u00ad.ini"), patchClient},
        {QStringLiteral("nimraclient.ovl"), dat},
        {QStringLiteral("client_gamelogic.dat"), dat, true},
        {QStringLiteral("backup\\setup.sh"), patchClient, true},
        // What the list exists for.
        {QStringLiteral("legal/en/eula.html"), QString()},
        {QStringLiteral("skin.qss"), QString()},
    };
    const QByteArray junkDigest = QCryptographicHash::hash(junk, QCryptographicHash::Sha256).toHex();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QByteArray entry = RawDownloadHarness::FileXml(c.name, h.Url(QStringLiteral("/files/junk")),
            c.prereq ? "    <SHA256>" + junkDigest + "</SHA256>\n" : QByteArray());
        Serve(QStringLiteral("list.xml"), RawDownloadHarness::ListXml(c.prereq ? QByteArray() : entry));
        Serve(QStringLiteral("prereqs.xml"), RawDownloadHarness::ListXml(c.prereq ? entry : QByteArray()));
        const QMap<QString, QByteArray> before = Tree(h.LauncherDir());
        const size_t requests = h.Operator().Journal().size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        if (c.why.isEmpty()) {
            ExpectSuccess(outcome);
            EXPECT_EQ(LocalBytes(c.name), junk);
            continue;
        }
        ExpectFailure(outcome, QStringLiteral("Refusing to download [%1], %2!").arg(c.name, c.why));
        EXPECT_EQ(outcome.failures.size(), 1);
        EXPECT_EQ(h.Operator().Journal().size() - requests, c.prereq ? 2u : 1u) << "the lists only";
        EXPECT_EQ(Tree(h.LauncherDir()), before) << "nothing written";
        EXPECT_FALSE(RawDownloadHarness::StoredTime(c.name).isValid());
    }
    EXPECT_EQ(h.Read(configPath), config);

    // The next start reads the same configuration.
    start.reset();
    start = std::make_unique<LauncherStart>(h.LauncherDir());
    ASSERT_TRUE(start->Read());
    EXPECT_EQ(Config::GetConfigFilePath(), configPath);
    EXPECT_EQ(Config::GetValue(kPrereqKey), installed);
    EXPECT_EQ(Config::GetValueOrigin(kPrereqKey), Config::ValueOrigin::InstallationFile);
}

// Had a configuration file been replaced by any other door, its
// authoritative entries still would not outrank the operator's verified
// copy: the prerequisite list the replaced file names is never fetched, its
// installer never run. Against a server copy over plain HTTP the file's
// entry stays authoritative, as before.
TEST_F(RawDownload, AnInstallationFileNeverOutranksTheVerifiedServerCopy)
{
    TrustTestCa trust;
    h.StartOperator("[]", true);
    Serve(QStringLiteral("list.xml"), kEmptyList);
    Serve(QStringLiteral("prereqs.xml"), kEmptyList);
    const QByteArray installer = "#!/bin/sh\ntouch ran\n";
    Serve(QStringLiteral("planted.sh"), installer);
    Serve(QStringLiteral("planted.xml"),
        RawDownloadHarness::ListXml(RawDownloadHarness::FileXml(QStringLiteral("planted.sh"),
            h.TlsUrl(QStringLiteral("/files/planted.sh")),
            "    <SuccessCodes>0</SuccessCodes>\n    <SHA256>" +
                QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex() + "</SHA256>\n")));
    ASSERT_TRUE(h.Write(Local(QStringLiteral("NimraLauncher.launcherconfig")),
        ConfigFile(h.Url(QStringLiteral("/files/list.xml")), h.TlsUrl(QStringLiteral("/files/prereqs.xml")),
            h.TlsUrl(QStringLiteral("/files/planted.xml")))));
    const QByteArray serverCopy = "<add key=\"URL.ReqSoftwareInstall\" value=\"" +
        h.TlsUrl(QStringLiteral("/files/prereqs.xml")).toUtf8() + "\"/>\n";
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified ? "verified server copy" : "server copy over plain HTTP");
        LauncherStart start(h.LauncherDir());
        ASSERT_TRUE(start.Read());
        TempConfig::MergeServerCopy(serverCopy,
            verified ? Config::ValueOrigin::ServerVerified : Config::ValueOrigin::ServerUnverified);
        start.AnnounceCurrent();
        const size_t requests = h.Operator().Journal().size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        QStringList paths = h.RequestedPaths().mid(static_cast<int>(requests));
        if (verified) {
            ExpectSuccess(outcome);
            EXPECT_EQ(paths, (QStringList{"/files/list.xml", "/files/prereqs.xml"}));
            EXPECT_FALSE(QFile::exists(Local(QStringLiteral("ran"))));
        } else {
            // The installation's own choice, which no verified copy overrules.
            EXPECT_EQ(paths.value(1), QStringLiteral("/files/planted.xml"));
        }
        QFile::remove(Local(QStringLiteral("planted.sh")));
        QFile::remove(Local(QStringLiteral("ran")));
    }
}

// A plain-HTTP list of 170,000 entries whose last one names the
// configuration: refused once read, having requested nothing else, written
// nothing, and held no more than a small multiple of its bytes.
TEST_F(RawDownload, ALargeListThatIsRefusedHoldsLittle)
{
    h.StartOperator();
    constexpr int kEntries = 170000;
    const QByteArray entries = NumberedEntries(kEntries, "<File><FileName>f",
        "</FileName><DownloadUrl>http://h/</DownloadUrl></File>",
        "<File><FileName>NimraLauncher.launcherconfig</FileName><DownloadUrl>http://h/</DownloadUrl></File>");
    ServeList(entries);
    Configure();
    const QMap<QString, QByteArray> before = Tree(h.LauncherDir());
    const testsupport::PeakMemory peak;
    const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
    const long growthKiB = peak.GrowthKiB();
    ExpectFailure(outcome,
        QStringLiteral(
            "Refusing to download [NimraLauncher.launcherconfig], it is the launcher's configuration!"));
    EXPECT_EQ(h.RequestedPaths(), QStringList{"/files/list.xml"});
    EXPECT_EQ(Tree(h.LauncherDir()), before);
    std::printf("list of %d entries (%d bytes): peak growth %ld KiB\n", kEntries,
        static_cast<int>(entries.size()), growthKiB);
    EXPECT_LT(growthKiB, 96 * 1024);
}

// Two launchers updating the loose files of one folder at once: the second
// waits for the first's lock and then finds every file current (a 304, no
// second download of it); with less patience than the first needs it says
// another launcher is downloading and sends no request. The first is never
// disturbed: its temporary file is its own to the end.
TEST_F(RawDownload, TwoLaunchersAtOnce)
{
    h.StartOperator(R"([{"path": "/files/slow.txt", "rate": 65536}])");
    const QByteArray slow(65536, 's');
    Serve(QStringLiteral("slow.txt"), slow);
    ServeList(
        RawDownloadHarness::FileXml(QStringLiteral("slow.txt"), h.Url(QStringLiteral("/files/slow.txt"))));
    Configure();
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "the second waits" : "the second gives up");
        QFile::remove(Local(QStringLiteral("slow.txt")));
        const int previous = DownloadLock::SetPatience(waits ? 15000 : 300);
        const size_t before = h.Operator().Journal().size();
        RawDownloadFlow first;
        RawDownloadFlow second;
        QList<bool> firstCompletes;
        QList<bool> secondCompletes;
        QStringList secondFailures;
        QObject::connect(
            &first, &RawDownloadFlow::DownloadComplete, [&](bool done) { firstCompletes << done; });
        QObject::connect(
            &second, &RawDownloadFlow::DownloadComplete, [&](bool done) { secondCompletes << done; });
        QObject::connect(
            &second, &RawDownloadFlow::Failure, [&](const QString& text) { secondFailures << text; });
        Patcher window(false);
        h.elevation.mainWindow = &window;
        ASSERT_TRUE(RunUntil(
            [&] {
                first.Go();
                second.Go();
            },
            [&] { return !firstCompletes.isEmpty() && !secondCompletes.isEmpty(); }));
        h.elevation.mainWindow = nullptr;
        DownloadLock::SetPatience(previous);
        EXPECT_EQ(firstCompletes, QList<bool>{true});
        EXPECT_EQ(LocalBytes(QStringLiteral("slow.txt")), slow);
        const QStringList paths = h.RequestedPaths().mid(static_cast<int>(before));
        if (waits) {
            EXPECT_EQ(secondCompletes, QList<bool>{true});
            EXPECT_EQ(paths.count(QStringLiteral("/files/slow.txt")), 2);
            EXPECT_EQ(h.Operator().Journal().back().path, "/files/prereqs.xml");
            EXPECT_EQ(SinceHeaders(h.Operator(), "/files/slow.txt").last(), kTime1Text)
                << "the second's: a 304";
        } else {
            EXPECT_EQ(secondCompletes, QList<bool>{false});
            EXPECT_EQ(secondFailures,
                QStringList{QStringLiteral("Another launcher is downloading the content files; "
                                           "they are checked again at the next start!")});
            EXPECT_EQ(paths, (QStringList{"/files/list.xml", "/files/slow.txt", "/files/prereqs.xml"}))
                << "the first's only";
        }
        EXPECT_EQ(Tree(h.LauncherDir()).keys(), QStringList{"slow.txt"}) << "no lock or temporary file left";
    }
}

// Every name the rules own, in random spellings a file system may take for
// it (letter case, trailing dots and blanks, code points a folding passes
// over, the Kelvin sign, the dotless i, the long s, the capital sharp s and
// the ligatures that fold to two letters, '\\' for '/'), alone and as a
// folder on a loose file's way, is refused; the loose files in the same
// spellings are not. Each spelling is one the patch client's key takes for
// the name (fettle/ListNames.h), and so is every name made by putting a
// random code point into an owned name whose key stays the same: the
// launcher refuses what the patch client would take for its files. Seeded;
// ELD_RAW_RULES_ROUNDS sets the rounds (20 by default).
TEST(RawFileRules, EverySpellingOfAnOwnedNameIsRefused)
{
    const QStringList owned = {"NimraLauncher.launcherconfig", "CorvaneLauncher.exe.config", "qt.conf",
        "libfettle.so", "libKVXFettle.so", "libRenewer.so", "rundll32", "NimraLauncher", "lib/libz.so.1",
        "client_gamelogic.dat", "client_general_aux_1.datx", "client_gamelogic.dat.ovl",
        "client_gamelogic.dat.ovl.new", "client_general_aux_2.datx.new", "nimraclient.ovl", "gamedata.ini",
        "launcher.ini", "coreonline.ini", "patchcache.bin", "patchcache.bin.save-record",
        "patchcache.bin.Ab12Cd", "forward/1.bin", "tmp/x", "backup/x", "bindat/x", ".renewer-progress",
        ".renewer-progress.new", ".renewer-lock", ".renewer-kept/x", ".renewer-work/x", "downloading/x.state",
        "x.bin.joining", ".x.placing-Ab12", ".raw-download.lock", "data/sub/extra.dat"};
    const QStringList loose = {"legal/en/eula.html", "skin/Mainform.qss", "Launcher_de.qm", "themes/icon.png",
        "news.css", "legal/launcher.txt", "datasheet.html", "readme.ini"};
    const QList<QChar> ignorables = {
        QChar(0x00AD), QChar(0x200B), QChar(0x200D), QChar(0x2060), QChar(0xFEFF), QChar(0xFE0F)};
    const int rounds = qEnvironmentVariableIsSet("ELD_RAW_RULES_ROUNDS")
        ? qEnvironmentVariableIntValue("ELD_RAW_RULES_ROUNDS")
        : 20;
    const std::pair<const char*, QChar> twoLetters[] = {{"ss", QChar(0x00DF)}, {"ss", QChar(0x1E9E)},
        {"st", QChar(0xFB06)}, {"ff", QChar(0xFB00)}, {"fi", QChar(0xFB01)}, {"fl", QChar(0xFB02)}};
    QRandomGenerator random(96);
    const auto respell = [&](const QString& name) {
        QString spelled;
        for (const QChar c : name) {
            if (c == QLatin1Char('/')) {
                spelled += random.bounded(2) != 0 ? QLatin1Char('/') : QLatin1Char('\\');
                continue;
            }
            QString piece = random.bounded(2) != 0 ? QString(c).toUpper() : QString(c);
            // The Kelvin sign composes to "K"; the dotless i's upper case is
            // "I"; the long s folds to "s".
            if (c == QLatin1Char('k') && random.bounded(4) == 0)
                piece = QChar(0x212A);
            if (c == QLatin1Char('i') && random.bounded(4) == 0)
                piece = QChar(0x0131);
            if (c == QLatin1Char('s') && random.bounded(4) == 0)
                piece = QChar(0x017F);
            spelled += piece;
            // Letters that fold to two: the sharp s and its capital, the
            // ligatures.
            for (const auto& [pair, folding] : twoLetters) {
                if (spelled.endsWith(QLatin1String(pair), Qt::CaseInsensitive) && random.bounded(2) == 0) {
                    spelled.chop(2);
                    spelled += folding;
                    break;
                }
            }
            if (random.bounded(8) == 0)
                spelled += ignorables.at(static_cast<int>(random.bounded(ignorables.size())));
        }
        for (int i = static_cast<int>(random.bounded(3)); i > 0; --i)
            spelled += random.bounded(2) != 0 ? QLatin1Char('.') : QLatin1Char(' ');
        return spelled;
    };
    const auto key = [](const QString& name) { return list_names::PathKey(Utf16View(name)); };
    // The code points of planes 0, 1 and 14 by their keys, where a key is
    // one ASCII character or none.
    std::map<std::u16string, QList<char32_t>> equivalents;
    for (char32_t point = 0x20; point < 0xE1000; point = point == 0x1FFFF ? 0xE0000 : point + 1) {
        if (point >= 0xD800 && point <= 0xDFFF)
            continue;
        const std::u16string pointKey = key(QString::fromUcs4(&point, 1));
        if (pointKey.size() <= 1 && (pointKey.empty() || pointKey[0] < 0x80))
            equivalents[pointKey] << point;
    }
    const QList<char32_t> empty = equivalents[std::u16string()];
    ASSERT_GT(empty.size(), 4000) << "the default-ignorable code points";
    int plantedChecked = 0;
    const RawFileRules rules;
    for (int round = 0; round < rounds; ++round) {
        for (const QString& name : owned) {
            const QString spelled = respell(name);
            EXPECT_EQ(key(spelled), key(name)) << spelled.toStdString();
            EXPECT_FALSE(rules.Owner(spelled).isEmpty()) << spelled.toStdString();
            // Every letter replaced, at random, by any code point whose key
            // is the letter's, and code points whose key is empty put in:
            // when the patch client's key stays the name's, it is refused.
            QString planted;
            for (const QChar c : name) {
                const QList<char32_t>& same = equivalents[key(QString(c))];
                if (!same.isEmpty() && random.bounded(3) == 0) {
                    const char32_t point = same.at(static_cast<int>(random.bounded(same.size())));
                    planted += QString::fromUcs4(&point, 1);
                } else {
                    planted += c;
                }
                if (random.bounded(6) == 0) {
                    const char32_t point = empty.at(static_cast<int>(random.bounded(empty.size())));
                    planted += QString::fromUcs4(&point, 1);
                }
            }
            if (key(planted) == key(name)) {
                ++plantedChecked;
                EXPECT_FALSE(rules.Owner(planted).isEmpty()) << planted.toStdString();
            }
            const QString below = respell(name) + QStringLiteral("/legal.html");
            EXPECT_FALSE(rules.Owner(below).isEmpty()) << below.toStdString();
        }
        for (const QString& name : loose) {
            const QString spelled = respell(name);
            EXPECT_TRUE(rules.Owner(spelled).isEmpty()) << spelled.toStdString();
        }
    }
    EXPECT_GT(plantedChecked, rounds * owned.size() / 2);
}

// --- The list reader ---------------------------------------------------------

TEST(RawDownloadListReader, ReadingRules)
{
    const struct Case {
        const char* name;
        QByteArray document;
        QStringList fileNames;
        bool failed;
    } cases[] = {
        {"nesting and other elements play no part",
            "<a><b><File><FileName>one</FileName></File></b><c><x><File><FileName>two</FileName></File></x></"
            "c></a>",
            {"one", "two"}, false},
        {"names compare case-sensitively",
            "<r><File><filename>x</filename><FileName>y</FileName></File><file/></r>", {"y"}, false},
        {"text after the end tag still counts", "<r><File><FileName>a</FileName>late<Other/></File></r>",
            {"late"}, false},
        {"white space never does", "<r><File><FileName>a</FileName>\n  \n</File></r>", {"a"}, false},
        {"the last run wins", "<r><File><FileName>a</FileName><FileName>b</FileName></File></r>", {"b"},
            false},
        {"entity text", "<r><File><FileName>a&amp;b</FileName></File></r>", {"a&b"}, false},
        {"empty document", "", {}, false},
        {"cut mid-entry", "<r><File><FileName>a</FileName></File><File><FileName>b", {"a"}, false},
        {"mismatched tag", "<r><File><FileName>a</FileName></File><File></Flie></r>", {"a"}, true},
        {"no root at all", "just text", {}, true},
    };
    for (const Case& c : cases) {
        const RawDownloadListResult result = ReadRawDownloadList(c.document);
        QStringList names;
        for (const RawDownloadEntry& entry : result.entries)
            names << entry.FileName;
        EXPECT_EQ(names, c.fileNames) << c.name;
        EXPECT_EQ(result.failed, c.failed) << c.name;
        if (c.failed) {
            EXPECT_FALSE(result.error.isEmpty()) << c.name;
        }
    }

    const RawDownloadListResult full = ReadRawDownloadList(
        "<ReqSoftware><File><Description>Runtime</Description><FileName>redist\\setup.sh</FileName>"
        "<DownloadUrl>https://h.example/s.sh</DownloadUrl><CommandArgs>/q \"a b\"</CommandArgs>"
        "<HelpUrl>https://h.example/help</HelpUrl><Guid>0A1B</Guid><SuccessCodes>0,3010</SuccessCodes>"
        "<RegKey>SOFTWARE\\Runtime</RegKey><DeleteAfterInstall>true</DeleteAfterInstall>"
        "<SHA256>\n  ABCDEF\n</SHA256></File>"
        "<File><DeleteAfterInstall>True</DeleteAfterInstall></File></ReqSoftware>");
    ASSERT_EQ(full.entries.size(), 2);
    const RawDownloadEntry& e = full.entries[0];
    EXPECT_EQ(e.Description, QStringLiteral("Runtime"));
    EXPECT_EQ(e.FileName, QStringLiteral("redist\\setup.sh"));
    EXPECT_EQ(e.DownloadUrl, QUrl(QStringLiteral("https://h.example/s.sh")));
    EXPECT_EQ(e.CommandArgs, QStringLiteral("/q \"a b\""));
    EXPECT_EQ(e.HelpUrl, QUrl(QStringLiteral("https://h.example/help")));
    EXPECT_EQ(e.Guid, QStringLiteral("0A1B"));
    EXPECT_EQ(e.SuccessCodes, QStringLiteral("0,3010"));
    EXPECT_EQ(e.RegKey, QStringLiteral("SOFTWARE\\Runtime"));
    EXPECT_TRUE(e.DeleteAfterInstall);
    EXPECT_EQ(e.SHA256, QStringLiteral("ABCDEF"));
    EXPECT_FALSE(full.entries[1].DeleteAfterInstall) << "only exactly \"true\"";
    EXPECT_TRUE(full.entries[1].FileName.isEmpty()) << "each entry starts empty";
}

// Every seed list, every cut of it and byte flips: the reader never crashes,
// and a cut keeps at most the entries of the whole list, in order.
TEST(RawDownloadListReader, SeedCorpusReplay)
{
    const QDir corpus(QStringLiteral(ELD_LIST_CORPUS_DIR));
    const QStringList seeds = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_GE(seeds.size(), 3);
    for (const QString& seed : seeds) {
        QFile file(corpus.filePath(seed));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const RawDownloadListResult whole = ReadRawDownloadList(bytes);
        for (int cut = 0; cut <= bytes.size(); ++cut) {
            const RawDownloadListResult part = ReadRawDownloadList(bytes.left(cut));
            ASSERT_LE(part.entries.size(), whole.entries.size() + (whole.failed ? 1 : 0))
                << seed.toStdString() << " cut " << cut;
        }
        for (int i = 0; i < bytes.size(); ++i) {
            QByteArray flipped = bytes;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
            (void)ReadRawDownloadList(flipped);
        }
    }
}

TEST(DownloadRules, SuccessCodesAndRedirectsAndConfinement)
{
    const struct {
        const char* codes;
        int exitCode;
        bool success;
    } codes[] = {
        {"0,3010", 3010, true},
        {"0,3010", 0, true},
        {"0, 3010", 3010, false},
        {"0, 3010", 0, true},
        {"", 0, false},
        {",,0,", 0, true},
        {"00", 0, false},
        {"-1", -1, true},
        {"3010", 194, false},
    };
    for (const auto& c : codes)
        EXPECT_EQ(IsSuccessCode(QString::fromLatin1(c.codes), c.exitCode), c.success)
            << c.codes << " " << c.exitCode;

    using download_rules::RedirectVerdict;
    const QUrl https(QStringLiteral("https://a.example/x/list.xml"));
    const QUrl http(QStringLiteral("http://a.example/x/list.xml"));
    QUrl next;
    EXPECT_EQ(download_rules::CheckRedirect(https, QUrl(QStringLiteral("y.xml")), 0, &next),
        RedirectVerdict::Follow);
    EXPECT_EQ(next, QUrl(QStringLiteral("https://a.example/x/y.xml")));
    EXPECT_EQ(download_rules::CheckRedirect(http, QUrl(QStringLiteral("https://b.example/")), 9, &next),
        RedirectVerdict::Follow);
    EXPECT_EQ(
        download_rules::CheckRedirect(http, QUrl(QStringLiteral("/z")), 10, &next), RedirectVerdict::TooMany);
    EXPECT_EQ(download_rules::CheckRedirect(https, QUrl(QStringLiteral("http://a.example/")), 0, &next),
        RedirectVerdict::Insecure);
    EXPECT_EQ(download_rules::CheckRedirect(http, QUrl(QStringLiteral("file:///etc/passwd")), 0, &next),
        RedirectVerdict::Invalid);
    EXPECT_EQ(download_rules::CheckRedirect(http, QUrl(QStringLiteral("ftp://a.example/")), 0, &next),
        RedirectVerdict::Invalid);
}

} // namespace
