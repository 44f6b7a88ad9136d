// The multi-part downloader against the test operator on loopback: the part
// layout and its Range values, the request window (eight on the wire),
// retries and give-ups, replies that do not answer the range, pause and quit
// with the state file and its byte layout, state files that must be
// rejected, parts joined while later ones arrive and a resume after them,
// the digest test and its limit, joins that must leave nothing under the
// final name (and a joined file on disk before it takes that name), and
// stale part files. Also the joiner on its own (any order,
// a joined prefix, a cancel, the kernel copy and the block copy) and the
// state-file reader over its seed corpus.

#include "DownloadTestSupport.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "RawDownloadHarness.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "patching/DownloadFileMultiThreaded.h"
#include "patching/DownloadState.h"
#include "patching/FileConstructor.h"
#include "patching/FileDigest.h"
#include "patching/FileSync.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/TestOperator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using testsupport::OperatorRequest;

namespace {

constexpr qint64 M = DownloadFileMultiThreaded::kPartSize;
const QString kVersion = QStringLiteral("1.2.3");

// Deterministic content that differs at every offset of a part.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Be32(quint32 v)
{
    QByteArray b;
    for (int shift = 24; shift >= 0; shift -= 8)
        b.append(static_cast<char>((v >> shift) & 0xFF));
    return b;
}

QByteArray Be64(qint64 v)
{
    return Be32(static_cast<quint32>(static_cast<quint64>(v) >> 32)) + Be32(static_cast<quint32>(v));
}

// A QString as the Qt 4 stream writes it, built by hand.
QByteArray Utf16Field(const QString& text)
{
    QByteArray b = Be32(static_cast<quint32>(text.size() * 2));
    for (QChar c : text) {
        b.append(static_cast<char>(c.unicode() >> 8));
        b.append(static_cast<char>(c.unicode() & 0xFF));
    }
    return b;
}

QByteArray UrlField(const QUrl& url)
{
    const QByteArray encoded = url.toEncoded();
    return Be32(static_cast<quint32>(encoded.size())) + encoded;
}

class Multipart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.IsValid());
        RawDownloadHarness::SetValue(QStringLiteral("Game.Version"), kVersion);
    }

    // "/files/" over the operator's files folder with `faults`, "/big/"
    // with a generated 20 MiB + 1 body.
    void Start(const std::string& faults = "[]")
    {
        h.StartOperatorRoutes(R"([{"prefix": "/files/", "service": "static", "root": "files", "faults": )" +
            faults +
            R"(}, {"prefix": "/big/", "service": "generated", "files": {"game.bin": {"size": 20971521, "seed": 7}}}])");
    }
    void Serve(const QString& name, const QByteArray& content)
    {
        ASSERT_TRUE(h.Write(h.OperatorDir() + QStringLiteral("/files/") + name, content));
    }
    QString Target(const QString& name) const { return h.LauncherDir() + QLatin1Char('/') + name; }
    QString Downloading() const { return h.LauncherDir() + QStringLiteral("/downloading"); }
    QStringList DownloadingFiles() const
    {
        return QDir(Downloading()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    std::unique_ptr<DownloadFileMultiThreaded> Make(
        const QString& name, const QString& urlPath, qint64 size, const QString& md5)
    {
        auto download = std::make_unique<DownloadFileMultiThreaded>();
        download->SetSourceUrl(QUrl(h.Url(urlPath)));
        download->SetTargetFile(Target(name));
        download->SetFileSize(size);
        download->SetMD5(md5);
        download->SetRetryScheduler(scheduler.Get());
        QObject::connect(download.get(), &DownloadFileMultiThreaded::DownloadDone, [this] { ++done; });
        return download;
    }
    // Starts `download` and runs until it is done (or `until` holds).
    bool Run(
        DownloadFileMultiThreaded& download, const std::function<bool()>& until = {}, int timeoutMs = 20000)
    {
        const int before = done;
        return RunUntil([&] { (void)download.StartDownload(); },
            [&] { return until ? until() : done > before; }, timeoutMs);
    }
    // Runs the loop (the download already started) until `until` holds.
    bool Continue(const std::function<bool()>& until, int timeoutMs = 20000)
    {
        return RunUntil({}, until, timeoutMs);
    }
    // A state that fits the entry `name` of `size` bytes served at
    // "/files/<name>": its layout, every part waiting with no bytes.
    DownloadState FittingState(const QString& name, qint64 size)
    {
        const QUrl url(h.Url("/files/" + name));
        auto probe = Make(name, "/files/" + name, size, QString());
        DownloadState state;
        state.gameVersion = kVersion;
        state.targetPath = Target(name);
        state.sourceUrl = url;
        for (qint64 i = 0; i < DownloadFileMultiThreaded::GetNumParts(size); ++i) {
            DownloadPartState part;
            part.filePath = probe->GetPartFilePath(i);
            part.fileName = QFileInfo(part.filePath).fileName();
            part.url = url;
            part.first = i * M;
            part.last = std::min((i + 1) * M, size) - 1;
            state.parts.push_back(part);
        }
        return state;
    }
    // The Range header of each request since journal entry `before`, sorted.
    QStringList RangesSince(size_t before)
    {
        const std::vector<OperatorRequest> journal = h.Operator().Journal();
        QStringList ranges;
        for (size_t i = before; i < journal.size(); ++i)
            ranges << QString::fromStdString(journal[i].Header("Range").value_or("-"));
        ranges.sort();
        return ranges;
    }

    // Downloads "/files/<name>" (its digest that of `content`) to its end;
    // the Range values it asked for, sorted.
    QStringList RangesOfDownload(const QString& name, const QByteArray& content)
    {
        const size_t before = h.Operator().Journal().size();
        auto download = Make(name, "/files/" + name, content.size(), Md5Hex(content));
        EXPECT_TRUE(Run(*download));
        return RangesSince(before);
    }
    static QStringList Sorted(QStringList list)
    {
        list.sort();
        return list;
    }

    RawDownloadHarness h;
    RecordingScheduler scheduler;
    int done = 0;
};

TEST_F(Multipart, LayoutAndRangeValues)
{
    Start();
    const struct {
        qint64 size;
        QStringList ranges;
    } cases[] = {
        {1, {"bytes=0-0"}},
        {500, {"bytes=0-499"}},
        {M - 1, {"bytes=0-1048574"}},
        {M, {"bytes=0-1048575"}},
        {M + 1, {"bytes=0-1048575", "bytes=1048576-1048576"}},
        {2 * M, {"bytes=0-1048575", "bytes=1048576-2097151"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const QString name = QStringLiteral("f%1.bin").arg(index++);
        const QByteArray content = Pattern(c.size, index);
        Serve(name, content);
        auto download = Make(name, "/files/" + name, c.size, Md5Hex(content));
        EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(c.size), c.ranges.size());
        EXPECT_EQ(QFileInfo(download->GetPartFilePath(0)).fileName(), name + ".part000001");
        ASSERT_TRUE(Run(*download));
        QStringList ranges = RangesRequested(h.Operator(), ("/files/" + name).toStdString());
        ranges.sort();
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(ReadAll(Target(name)), content);
        EXPECT_TRUE(download->IsFinished());
    }
    EXPECT_TRUE(scheduler.delays.empty());
    EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(20 * M + 1), 21);
    EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(0), 1);
    // Near and past 4 GiB: the arithmetic is 64-bit.
    EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(4096 * M - 1), 4096);
    EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(4096 * M), 4096);
    EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(4096 * M + 1), 4097);
    EXPECT_EQ(DownloadFileMultiThreaded::GetNumParts(10240 * M), 10240);
}

TEST_F(Multipart, TwentyOnePartsKeepEightRequestsOnTheWireAndJoin)
{
    Start(R"([])");
    // Every reply of the big route slowed to about a second, so the requests
    // overlap even when a loaded machine starts them late.
    h.StartOperatorRoutes(R"([{"prefix": "/big/", "service": "generated", "faults": [{"rate": 1048576}],
        "files": {"game.bin": {"size": 20971521, "seed": 7}}}])");
    const GeneratedFile generated = ReadGenerated(h.OperatorDir() + "/generated", "game.bin");
    ASSERT_EQ(generated.size, 20 * M + 1);
    auto download = Make("game.bin", "/big/game.bin", generated.size, QString::fromLatin1(generated.md5));
    int firstActive = -1;
    int mostActive = 0;
    const int before = done;
    ASSERT_TRUE(RunUntil(
        [&] {
            (void)download->StartDownload();
            firstActive = download->GetActivePartCount();
        },
        [&] {
            mostActive = std::max(mostActive, download->GetActivePartCount());
            return done > before;
        }));
    EXPECT_EQ(firstActive, 8);
    EXPECT_EQ(mostActive, 8);
    QStringList ranges = RangesRequested(h.Operator(), "/big/game.bin");
    EXPECT_EQ(ranges.size(), 21) << "one request per part";
    EXPECT_EQ(QSet<QString>(ranges.begin(), ranges.end()).size(), 21);
    EXPECT_TRUE(ranges.contains("bytes=20971520-20971520"));
    // The operator answered eight at once, over connections of their own.
    int64_t inFlight = 0;
    std::set<int64_t> connections;
    for (const OperatorRequest& request : h.Operator().Journal()) {
        inFlight = std::max(inFlight, request.inFlight);
        connections.insert(request.connection);
    }
    EXPECT_GE(inFlight, 8);
    EXPECT_GE(connections.size(), 8u);
    const QByteArray joined = ReadAll(Target("game.bin"));
    EXPECT_EQ(joined, ReadAll(h.OperatorDir() + "/generated/game.bin"));
    EXPECT_EQ(QCryptographicHash::hash(joined, QCryptographicHash::Sha256).toHex(), generated.sha256);
    EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
    EXPECT_FALSE(QFile::exists(Target("game.bin.joining")));
    EXPECT_EQ(download->GetBytesDownloaded(), generated.size);
}

TEST_F(Multipart, JoinReportsPercentagesBelowHundred)
{
    const QString dir = h.LauncherDir() + "/join";
    QDir().mkpath(dir);
    QStringList parts;
    QByteArray whole;
    for (int i = 0; i < 3; ++i) {
        const QByteArray content = Pattern(i < 2 ? 10 : 3, i);
        whole += content;
        parts << dir + QStringLiteral("/p%1").arg(i);
        ASSERT_TRUE(h.Write(parts.last(), content));
    }
    FileConstructor joiner;
    QList<int> percents;
    QList<bool> results;
    QObject::connect(&joiner, &FileConstructor::ProgressInfo, [&](qint32 p) { percents << p; });
    QObject::connect(&joiner, &FileConstructor::ResultReady,
        [&](bool ok, const QString&, const QByteArray& md5, const QByteArray&) {
            results << ok;
            EXPECT_EQ(
                md5, ok ? QCryptographicHash::hash(whole, QCryptographicHash::Md5).toHex() : QByteArray());
        });
    joiner.ConstructFile(parts, dir + "/joined", 23, 10, FileDigest::kMd5);
    EXPECT_EQ(percents, (QList<int>{0, 33, 66}));
    EXPECT_EQ(results, QList<bool>{true});
    EXPECT_EQ(ReadAll(dir + "/joined"), whole);
    for (const QString& part : parts)
        EXPECT_FALSE(QFile::exists(part));

    // A part of the wrong length (one byte short, one too many) or missing:
    // failure, and the joined file is gone.
    for (qint64 size : {9, 11, -1}) {
        SCOPED_TRACE(size);
        results.clear();
        ASSERT_TRUE(h.Write(parts[0], Pattern(10)));
        if (size >= 0) {
            ASSERT_TRUE(h.Write(parts[1], Pattern(size)));
        } else {
            QFile::remove(parts[1]);
        }
        ASSERT_TRUE(h.Write(parts[2], Pattern(3)));
        joiner.ConstructFile(parts, dir + "/joined2", 23, 10, FileDigest::kMd5);
        EXPECT_EQ(results, QList<bool>{false});
        EXPECT_FALSE(QFile::exists(dir + "/joined2"));
    }
}

// The joiner on its own over real files: parts handed over in any order
// wait for their predecessors untouched; a join may keep the whole parts
// joined before (hashing them again) and refuses a prefix the joined file
// does not hold or that is no whole parts.
TEST_F(Multipart, JoinerTakesPartsInAnyOrderAndKeepsAJoinedPrefix)
{
    const QString dir = h.LauncherDir() + "/order";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString joined = dir + "/joined";
    const QByteArray whole = Pattern(23, 4);
    const QByteArray md5 = QCryptographicHash::hash(whole, QCryptographicHash::Md5).toHex();
    const QByteArray sha256 = QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex();
    const struct {
        const char* name;
        QByteArray before; // the joined file before the join (null: none)
        qint64 joinedBytes;
        std::vector<int> order;
        bool ok;
        QList<int> percents;
    } cases[] = {
        {"parts backwards", QByteArray(), 0, {2, 1, 0}, true, {0, 33, 66}},
        {"last part first", QByteArray(), 0, {2, 0, 1}, true, {0, 33, 66}},
        {"an old joined file is replaced", whole.left(20), 0, {0, 1, 2}, true, {0, 33, 66}},
        {"one part joined before", whole.left(10), 10, {2, 1}, true, {33, 66}},
        {"a part and a stray byte joined before", whole.left(11), 10, {1, 2}, true, {33, 66}},
        {"two parts joined before", whole.left(20), 20, {2}, true, {66}},
        {"everything joined before", whole, 23, {}, true, {}},
        {"joined file one byte short", whole.left(9), 10, {1, 2}, false, {}},
        {"no joined file", QByteArray(), 10, {1, 2}, false, {}},
        {"no whole parts", whole.left(15), 15, {2}, false, {}},
        {"more than the file", whole + "x", 24, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList parts;
        for (int i = 0; i < 3; ++i) {
            parts << dir + QStringLiteral("/p%1").arg(i);
            ASSERT_TRUE(h.Write(parts.last(), whole.mid(i * 10, 10)));
        }
        QFile::remove(joined);
        if (!c.before.isNull()) {
            ASSERT_TRUE(h.Write(joined, c.before));
        }
        FileConstructor joiner;
        QList<int> percents;
        QList<bool> results;
        QByteArray gotMd5;
        QByteArray gotSha256;
        QObject::connect(&joiner, &FileConstructor::ProgressInfo, [&](qint32 p) { percents << p; });
        QObject::connect(&joiner, &FileConstructor::ResultReady,
            [&](bool ok, const QString&, const QByteArray& m, const QByteArray& s) {
                results << ok;
                gotMd5 = m;
                gotSha256 = s;
            });
        joiner.Begin(joined, 23, 10, FileDigest::kMd5 | FileDigest::kSha256, c.joinedBytes);
        std::set<int> handed;
        for (int index : c.order) {
            joiner.AddPart(index, parts[index]);
            handed.insert(index);
            bool due = true;
            for (int before = static_cast<int>(c.joinedBytes / 10); before < index; ++before)
                due = due && handed.count(before) != 0;
            if (c.ok && !due) {
                EXPECT_TRUE(QFile::exists(parts[index])) << index << " waits for the parts before it";
            }
        }
        EXPECT_EQ(results, QList<bool>{c.ok});
        if (c.ok) {
            EXPECT_EQ(percents, c.percents);
            EXPECT_EQ(ReadAll(joined), whole);
            EXPECT_EQ(gotMd5, md5);
            EXPECT_EQ(gotSha256, sha256);
            for (int index : c.order)
                EXPECT_FALSE(QFile::exists(parts[index]));
        } else {
            EXPECT_TRUE(gotMd5.isEmpty() && gotSha256.isEmpty());
            EXPECT_FALSE(QFile::exists(joined));
        }
    }
}

// Once cancelled, a joiner opens, writes and deletes nothing and reports
// nothing, whatever it is handed.
TEST_F(Multipart, ACancelledJoinerTouchesNoFile)
{
    const QString dir = h.LauncherDir() + "/cancel";
    QStringList parts;
    for (int i = 0; i < 3; ++i) {
        parts << dir + QStringLiteral("/p%1").arg(i);
        ASSERT_TRUE(h.Write(parts.last(), Pattern(10, i)));
    }
    int signals_ = 0;
    FileConstructor joiner;
    QObject::connect(&joiner, &FileConstructor::ProgressInfo, [&] { ++signals_; });
    QObject::connect(&joiner, &FileConstructor::ResultReady, [&] { ++signals_; });
    joiner.Begin(dir + "/joined", 23, 10, FileDigest::kSha256, 0);
    joiner.AddPart(1, parts[1]);
    joiner.Cancel();
    joiner.AddPart(0, parts[0]);
    joiner.AddPart(2, parts[2]);
    EXPECT_EQ(signals_, 0);
    for (const QString& part : parts)
        EXPECT_TRUE(QFile::exists(part));
    EXPECT_EQ(QFileInfo(dir + "/joined").size(), 0);

    FileConstructor early;
    QObject::connect(&early, &FileConstructor::ResultReady, [&] { ++signals_; });
    early.Cancel();
    early.Begin(dir + "/joined2", 23, 10, FileDigest::kSha256, 0);
    early.AddPart(0, parts[0]);
    EXPECT_EQ(signals_, 0);
    EXPECT_FALSE(QFile::exists(dir + "/joined2"));
    EXPECT_TRUE(QFile::exists(parts[0]));
}

// Parts beside the joined file are appended by the kernel; parts on another
// file system (a tmpfs) cannot be, and go through the block copy, which
// hashes what it reads. Both give the same file and digest.
TEST_F(Multipart, JoinCopiesInTheKernelOrInBlocksToTheSameFile)
{
    const qint64 size = 2 * M + 12345;
    const QByteArray whole = Pattern(size, 12);
    const QByteArray sha256 = QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex();
    const QString joined = h.LauncherDir() + "/copy/joined";
    ASSERT_TRUE(QDir().mkpath(h.LauncherDir() + "/copy"));
    // The joiner reaches every file from the launcher folder, so the folder
    // on another file system is mounted inside it: a tmpfs bound there in a
    // mount namespace of this thread's own, which nothing else sees.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/eld-join-XXXXXX"));
    const QString mounted = h.LauncherDir() + "/other";
    ASSERT_TRUE(QDir().mkpath(mounted));
    const bool bound = elsewhere.isValid() && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(QFile::encodeName(elsewhere.path()).constData(), QFile::encodeName(mounted).constData(),
            nullptr, MS_BIND, nullptr) == 0;
    struct Unmount {
        bool bound;
        QByteArray path;
        ~Unmount()
        {
            if (bound)
                (void)umount2(path.constData(), MNT_DETACH);
        }
    } unmount{bound, QFile::encodeName(mounted)};
    struct stat here { };
    struct stat there { };
    const bool otherFileSystem = bound && stat(QFile::encodeName(h.LauncherDir()).constData(), &here) == 0 &&
        stat(QFile::encodeName(mounted).constData(), &there) == 0 && here.st_dev != there.st_dev;
    const struct {
        const char* name;
        QString folder;
        bool blocks;
    } cases[] = {
        {"same file system", h.LauncherDir() + "/copy", false},
        {"another file system", mounted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blocks && !otherFileSystem) {
            GTEST_SKIP()
                << "no second file system can be mounted here (needs /dev/shm and the right to mount)";
        }
        QStringList parts;
        for (qint64 i = 0; i < 3; ++i) {
            parts << c.folder + QStringLiteral("/part%1").arg(i);
            ASSERT_TRUE(h.Write(parts.last(), whole.mid(static_cast<int>(i * M), static_cast<int>(M))));
        }
        MessageRecorder messages;
        FileConstructor joiner;
        QList<bool> results;
        QByteArray got;
        QObject::connect(&joiner, &FileConstructor::ResultReady,
            [&](bool ok, const QString&, const QByteArray&, const QByteArray& s) {
                results << ok;
                got = s;
            });
        joiner.ConstructFile(parts, joined, size, M, FileDigest::kSha256);
        EXPECT_EQ(results, QList<bool>{true});
        EXPECT_EQ(got, sha256);
        EXPECT_TRUE(ReadAll(joined) == whole);
        const QStringList debug = messages.Texts(QtDebugMsg);
        EXPECT_EQ(std::any_of(debug.begin(), debug.end(),
                      [](const QString& line) { return line.contains("by block copy"); }),
            c.blocks)
            << debug.join(" | ").toStdString();
        for (const QString& part : parts)
            EXPECT_FALSE(QFile::exists(part));
    }
}

TEST_F(Multipart, RetriesAndGivingUp)
{
    const struct {
        const char* name;
        std::string faults;
        bool serve;
        std::vector<int> delays;
        bool arrives;
    } cases[] = {
        {"first two requests fail", R"([{"status": 503, "times": 2}])", true, {1000, 4000}, true},
        // (Dropped connections are not counted here: Qt sends a request
        // again by itself when a connection closes without a reply.)
        {"dropped connection", R"([{"drop": true, "times": 1}])", true, {}, true},
        {"404", "[]", false, {}, false},
        {"eleven failures", R"([{"status": 500, "times": 11}])", true,
            {1000, 4000, 9000, 16000, 25000, 36000, 49000, 64000, 81000, 100000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.faults);
        scheduler.delays.clear();
        QFile::remove(Target("one.bin"));
        const QByteArray content = Pattern(700);
        if (c.serve)
            Serve("one.bin", content);
        else
            QFile::remove(h.OperatorDir() + "/files/one.bin");
        auto download = Make("one.bin", "/files/one.bin", 700, Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        EXPECT_EQ(scheduler.delays, c.delays);
        EXPECT_TRUE(download->IsFinished());
        EXPECT_EQ(QFile::exists(Target("one.bin")), c.arrives);
        if (c.arrives) {
            EXPECT_EQ(ReadAll(Target("one.bin")), content);
        }
        EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
    }
}

TEST_F(Multipart, RepliesThatDoNotAnswerTheRangeAreFetchedAgain)
{
    // Each case its own file; "P" in a fault stands for its path.
    const struct {
        const char* name;
        std::vector<std::string> faults;
        int delays;
        qint64 size;
    } cases[] = {
        {"short range", {R"({"short_range": 1, "times": 1})"}, 1, M + 100},
        {"whole file for a range", {R"({"ignore_range": true, "times": 1})"}, 1, M + 100},
        {"both", {R"({"short_range": 1, "times": 1})", R"({"ignore_range": true, "times": 1})"}, 2, M + 100},
        {"Location that is no URL", {R"({"redirect": "http://", "times": 1})"}, 1, M + 100},
        // One part: ten redirects are followed, the eleventh is a failure.
        {"redirect loop", {R"({"redirect": "P", "times": 11})"}, 1, 1000},
        {"ten redirects", {R"({"redirect": "P", "times": 10})"}, 0, 1000},
        // A Content-Length other than the range's, whatever the body.
        {"Content-Length 0", {R"({"length": 0, "times": 1})"}, 1, 1000},
        {"Content-Length one short", {R"({"length": 999, "times": 1})"}, 1, 1000},
        {"Content-Length one over", {R"({"length": 1001, "times": 1})"}, 1, 1000},
        {"Content-Length past 4 GiB", {R"({"length": 4294968296, "times": 1})"}, 1, 1000},
        // No length: the range's bytes, then the end of the connection.
        {"no Content-Length", {R"({"length": "none", "times": 1})"}, 0, 1000},
    };
    std::string faults;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = "/files/c" + std::to_string(i) + ".bin";
        for (std::string fault : cases[i].faults) {
            if (const size_t at = fault.find("\"P\""); at != std::string::npos)
                fault.replace(at, 3, "\"" + path + "\"");
            faults += (faults.empty() ? "" : ", ") + fault.insert(1, R"("path": ")" + path + R"(", )");
        }
    }
    Start("[" + faults + "]");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        scheduler.delays.clear();
        const QString name = QStringLiteral("c%1.bin").arg(i);
        const QByteArray content = Pattern(c.size, 3);
        Serve(name, content);
        auto download = Make(name, "/files/" + name, c.size, Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        EXPECT_EQ(static_cast<int>(scheduler.delays.size()), c.delays);
        EXPECT_EQ(ReadAll(Target(name)), content);
    }
}

// Qt receives a reply into one buffer only when it is a 200 of known length:
// a one-part file answered with the whole file. That range reaches the
// joiner in memory (its part file empty); every 206 range reaches it through
// its part file, written as the body arrived.
TEST_F(Multipart, OnlyAWholeFileAnsweredWith200ReachesTheJoinerInMemory)
{
    Start(R"([{"path": "/files/one200.bin", "ignore_range": true}])");
    const struct {
        const char* name;
        qint64 size;
        qint64 partFileAtJoin; // the first part file's size when handed to the joiner
    } cases[] = {
        {"one200.bin", 5000, 0},
        {"one206.bin", 5000, 5000},
        {"two206.bin", M + 5000, M},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray content = Pattern(c.size, 17);
        Serve(c.name, content);
        auto download = Make(c.name, QStringLiteral("/files/") + c.name, c.size, Md5Hex(content));
        qint64 atJoin = -1;
        QObject::connect(
            download.get(), &DownloadFileMultiThreaded::JoinPart, [&](int index, const QString& path) {
                if (index == 0)
                    atJoin = QFileInfo(path).size();
            });
        ASSERT_TRUE(Run(*download));
        EXPECT_EQ(atJoin, c.partFileAtJoin);
        EXPECT_EQ(ReadAll(Target(c.name)), content);
        EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
    }
    EXPECT_EQ(RangesRequested(h.Operator(), "/files/one200.bin"), QStringList{"bytes=0-4999"});
}

// Pauses a slowed three-part download once every part holds some bytes.
class PausedDownload : public Multipart {
protected:
    void StartSlow(const QByteArray& content)
    {
        // Only the first three requests are slow.
        Start(R"([{"rate": 262144, "times": 3}])");
        Serve("slow.bin", content);
        download = Make("slow.bin", "/files/slow.bin", content.size(), Md5Hex(content));
    }
    bool EveryPartHasBytes() const
    {
        for (qint64 i = 0; i < 3; ++i) {
            if (QFileInfo(download->GetPartFilePath(i)).size() < 1000)
                return false;
        }
        return true;
    }
    std::unique_ptr<DownloadFileMultiThreaded> download;
};

TEST_F(PausedDownload, PauseWritesTheStateAndResumeContinuesFromTheBytesOnDisk)
{
    const QByteArray content = Pattern(3 * M - 5, 5);
    StartSlow(content);
    ASSERT_TRUE(Run(*download, [&] { return EveryPartHasBytes(); }));
    download->PauseDownload();
    QList<qint64> sizes;
    for (qint64 i = 0; i < 3; ++i) {
        ASSERT_TRUE(QFile::exists(download->GetPartFilePath(i)));
        sizes << QFileInfo(download->GetPartFilePath(i)).size();
    }
    const QByteArray state = ReadAll(download->GetStateFilePath());
    ASSERT_FALSE(state.isEmpty());

    // The bytes, by hand: header and first record.
    const QUrl url(h.Url("/files/slow.bin"));
    const QString part1 = download->GetPartFilePath(0);
    QByteArray expected = Be32(0x05590559) + Be32(1) + Utf16Field(kVersion) + Utf16Field(Target("slow.bin")) +
        UrlField(url) + Be32(3) + Utf16Field(part1) + Utf16Field("slow.bin.part000001") + UrlField(url) +
        Be64(0) + Be64(M - 1) + Be64(sizes[0]) + QByteArray("\x00\x01\x00", 3);
    EXPECT_EQ(state.left(expected.size()).toHex(), expected.toHex());

    // Field by field.
    const DownloadStateRead read = ReadDownloadState(state);
    ASSERT_EQ(read.verdict, DownloadStateVerdict::Ok);
    EXPECT_EQ(read.state.gameVersion, kVersion);
    EXPECT_EQ(read.state.targetPath, Target("slow.bin"));
    EXPECT_EQ(read.state.sourceUrl, url);
    ASSERT_EQ(read.state.parts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const DownloadPartState& part = read.state.parts[i];
        EXPECT_EQ(part.filePath, download->GetPartFilePath(static_cast<qint64>(i)));
        EXPECT_EQ(part.first, static_cast<qint64>(i) * M);
        EXPECT_EQ(part.last, std::min<qint64>((static_cast<qint64>(i) + 1) * M, 3 * M - 5) - 1);
        EXPECT_EQ(part.bytes, sizes[static_cast<int>(i)]);
        EXPECT_TRUE(part.started);
        EXPECT_FALSE(part.finished);
    }
    EXPECT_EQ(WriteDownloadState(read.state), state);

    // Resume: each part continues at its first byte plus its file's size.
    download->ResumeDownload();
    ASSERT_TRUE(Continue([&] { return done > 0; }));
    const QStringList ranges = RangesRequested(h.Operator(), "/files/slow.bin");
    ASSERT_EQ(ranges.size(), 6);
    QStringList resumed = ranges.mid(3);
    resumed.sort();
    QStringList expectedRanges{QStringLiteral("bytes=%1-1048575").arg(sizes[0]),
        QStringLiteral("bytes=%1-2097151").arg(M + sizes[1]),
        QStringLiteral("bytes=%1-3145722").arg(2 * M + sizes[2])};
    expectedRanges.sort();
    EXPECT_EQ(resumed, expectedRanges);
    EXPECT_EQ(ReadAll(Target("slow.bin")), content);
    EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
}

TEST_F(PausedDownload, QuitWritesTheStateAndANewDownloaderRestoresIt)
{
    const QByteArray content = Pattern(3 * M - 5, 6);
    StartSlow(content);
    // Ending the loop is the launcher quitting: aboutToQuit saves the state.
    ASSERT_TRUE(Run(*download, [&] { return EveryPartHasBytes(); }));
    ASSERT_TRUE(QFile::exists(download->GetStateFilePath()));
    QList<qint64> sizes;
    for (qint64 i = 0; i < 3; ++i)
        sizes << QFileInfo(download->GetPartFilePath(i)).size();
    download.reset();

    // A new downloader, slowed again: it asks only for the missing bytes.
    const QByteArray state = ReadAll(Downloading() + "/slow.bin.state");
    h.StartOperatorRoutes(R"([{"prefix": "/files/", "service": "static", "root": "files",
        "faults": [{"rate": 262144, "times": 3}]}])");
    auto second = Make("slow.bin", "/files/slow.bin", content.size(), Md5Hex(content));
    // The new operator listens elsewhere: the stored URL no longer fits, so
    // the state is kept only when written for this address.
    {
        DownloadStateRead read = ReadDownloadState(state);
        ASSERT_EQ(read.verdict, DownloadStateVerdict::Ok);
        read.state.sourceUrl = second->GetSourceUrl();
        ASSERT_TRUE(h.Write(Downloading() + "/slow.bin.state", WriteDownloadState(read.state)));
    }
    bool restoredHasBytes = false;
    ASSERT_TRUE(Run(*second, [&] {
        restoredHasBytes = true;
        for (qint64 i = 0; i < 3; ++i)
            restoredHasBytes = restoredHasBytes &&
                QFileInfo(second->GetPartFilePath(i)).size() > sizes[static_cast<int>(i)] + 1000;
        return restoredHasBytes;
    }));
    QStringList ranges = RangesRequested(h.Operator(), "/files/slow.bin");
    ranges.sort();
    QStringList expectedRanges{QStringLiteral("bytes=%1-1048575").arg(sizes[0]),
        QStringLiteral("bytes=%1-2097151").arg(M + sizes[1]),
        QStringLiteral("bytes=%1-3145722").arg(2 * M + sizes[2])};
    expectedRanges.sort();
    EXPECT_EQ(ranges, expectedRanges);
    // Quitting the restored download writes the state again.
    EXPECT_TRUE(QFile::exists(second->GetStateFilePath()));
    second.reset();

    // A third run finishes and leaves nothing behind.
    auto third = Make("slow.bin", "/files/slow.bin", content.size(), Md5Hex(content));
    ASSERT_TRUE(Run(*third));
    EXPECT_EQ(ReadAll(Target("slow.bin")), content);
    EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
}

// A state file that cannot be used (wrong bytes, another layout, or no
// regular file at all) removes only its own download's files: its state and
// its part files of any layout, never another download's parts, never what a
// link leads to.
TEST_F(Multipart, RejectedStateFilesRemoveOnlyTheirDownloadsFilesAndLayOutAfresh)
{
    Start();
    const QByteArray content = Pattern(2 * M + 7, 8);
    Serve("st.bin", content);
    // A state that fits the entry: part 1 finished, part 2 half, part 3 waiting.
    DownloadState good = FittingState("st.bin", content.size());
    for (qint64 i = 0; i < 3; ++i) {
        DownloadPartState& part = good.parts[static_cast<size_t>(i)];
        part.bytes = i == 0 ? M : i == 1 ? M / 2 : 0;
        part.finished = i == 0;
        part.successful = i == 0;
        part.started = i < 2;
    }
    const QByteArray goodBytes = WriteDownloadState(good);
    const auto changed = [&](const std::function<void(DownloadState&)>& change) {
        DownloadState state = good;
        change(state);
        return WriteDownloadState(state);
    };
    QByteArray wrongSignature = goodBytes;
    wrongSignature[0] = '\x12';
    QByteArray wrongVersion = goodBytes;
    wrongVersion[7] = 2;
    QByteArray hugeCount = changed([](DownloadState& s) { s.parts.clear(); });
    hugeCount.chop(4);
    hugeCount += Be32(0x7FFFFFFF);
    enum class Plant {
        Bytes,
        LinkToGoodState,
        Fifo
    };
    const struct {
        const char* name;
        QByteArray bytes;
        QString warning; // part of the warning
        Plant plant = Plant::Bytes;
    } cases[] = {
        {"wrong signature", wrongSignature, "(Found: 0x12590559)(Expected:0x05590559)"},
        {"wrong version", wrongVersion, "(Found: 2)(Expected:1)"},
        {"other Game.Version", changed([](DownloadState& s) { s.gameVersion = "1.2.4"; }),
            "(Found: \"1.2.4\")(Expected:\"1.2.3\")"},
        {"Game.Version with a trailing space", changed([](DownloadState& s) { s.gameVersion = "1.2.3 "; }),
            "installer version"},
        {"other target", changed([&](DownloadState& s) { s.targetPath = h.OutsideDir() + "/st.bin"; }),
            "does not describe"},
        {"other part path",
            changed([&](DownloadState& s) { s.parts[1].filePath = h.OutsideDir() + "/victim"; }),
            "does not describe"},
        {"other range", changed([](DownloadState& s) { s.parts[2].last += 1; }), "does not describe"},
        {"other URL", changed([](DownloadState& s) { s.sourceUrl = QUrl("http://127.0.0.1:1/x"); }),
            "does not describe"},
        {"too few parts", changed([](DownloadState& s) { s.parts.pop_back(); }), "does not describe"},
        {"cut short", goodBytes.left(goodBytes.size() - 1), "damaged"},
        {"count the bytes cannot hold", hugeCount, "damaged"},
        {"a link to a good state", goodBytes, "cannot be read", Plant::LinkToGoodState},
        {"a FIFO, which never ends", QByteArray(), "cannot be read", Plant::Fifo},
    };
    ASSERT_TRUE(h.Write(h.OutsideDir() + "/victim", "keep"));
    const QString statePath = Downloading() + "/st.bin.state";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageRecorder messages;
        const size_t before = h.Operator().Journal().size();
        QFile::remove(statePath);
        switch (c.plant) {
        case Plant::Bytes: ASSERT_TRUE(h.Write(statePath, c.bytes)); break;
        case Plant::LinkToGoodState:
            ASSERT_TRUE(h.Write(h.OutsideDir() + "/good.state", c.bytes));
            ASSERT_TRUE(QFile::link(h.OutsideDir() + "/good.state", statePath));
            break;
        case Plant::Fifo: ASSERT_EQ(mkfifo(QFile::encodeName(statePath).constData(), 0600), 0); break;
        }
        ASSERT_TRUE(h.Write(Downloading() + "/st.bin.part000001", Pattern(M, 8)));
        // A part file of an earlier, longer layout of this file.
        ASSERT_TRUE(h.Write(Downloading() + "/st.bin.part000009", "stale"));
        // Another download's parts, one named almost alike.
        ASSERT_TRUE(h.Write(Downloading() + "/other.bin.part000004", "other"));
        ASSERT_TRUE(h.Write(Downloading() + "/stxbin.part000001", "other"));
        auto download = Make("st.bin", "/files/st.bin", content.size(), Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        const QStringList warnings = messages.Texts(QtWarningMsg);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const QString& w) {
            return w.contains(download->GetStateFilePath()) && w.contains(c.warning);
        })) << warnings.join(" | ").toStdString();
        EXPECT_TRUE(messages.Contains(QtWarningMsg, "Deleting stale file: st.bin.part000009"));
        EXPECT_FALSE(messages.Contains(QtWarningMsg, "Deleting stale file: other.bin.part000004"));
        // Fresh layout: every part from its first byte.
        EXPECT_EQ(RangesSince(before),
            (QStringList{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2097158"}));
        EXPECT_EQ(ReadAll(Target("st.bin")), content);
        EXPECT_EQ(DownloadingFiles(), (QStringList{"other.bin.part000004", "stxbin.part000001"}));
        EXPECT_EQ(ReadAll(h.OutsideDir() + "/victim"), "keep");
        if (c.plant == Plant::LinkToGoodState) {
            EXPECT_EQ(ReadAll(h.OutsideDir() + "/good.state"), goodBytes);
        }
        QFile::remove(Target("st.bin"));
    }
    QFile::remove(Downloading() + "/other.bin.part000004");
    QFile::remove(Downloading() + "/stxbin.part000001");

    // The fitting state is used: part 1 is not fetched, part 2 continues.
    const size_t before = h.Operator().Journal().size();
    ASSERT_TRUE(h.Write(Downloading() + "/st.bin.state", goodBytes));
    ASSERT_TRUE(h.Write(Downloading() + "/st.bin.part000001", content.left(M)));
    ASSERT_TRUE(h.Write(Downloading() + "/st.bin.part000002", content.mid(M, 1000)));
    auto download = Make("st.bin", "/files/st.bin", content.size(), Md5Hex(content));
    ASSERT_TRUE(Run(*download));
    EXPECT_EQ(RangesSince(before), (QStringList{"bytes=1049576-2097151", "bytes=2097152-2097158"}));
    EXPECT_EQ(ReadAll(Target("st.bin")), content);
    EXPECT_TRUE(DownloadingFiles().isEmpty());
}

// With the last part slowed, the parts before it are joined (their part
// files gone, the joined file grown) while it still arrives. Quitting then
// keeps them: a new downloader asks only for the rest of the last part.
TEST_F(Multipart, PartsJoinedWhileLaterPartsArriveSurviveAQuit)
{
    const qint64 size = 3 * M + 512 * 1024;
    const QByteArray content = Pattern(size, 13);
    Start(R"([{"range": "bytes=3145728-)" + std::to_string(size - 1) + R"(", "rate": 131072}])");
    Serve("late.bin", content);
    auto download = Make("late.bin", "/files/late.bin", size, Md5Hex(content));
    ASSERT_TRUE(Run(*download, [&] {
        for (qint64 i = 0; i < 3; ++i) {
            if (QFile::exists(download->GetPartFilePath(i)))
                return false;
        }
        return QFileInfo(Target("late.bin.joining")).size() == 3 * M &&
            download->GetConstructorProgress() == 50 &&
            QFileInfo(download->GetPartFilePath(3)).size() > 20000;
    }));
    EXPECT_FALSE(download->IsFinished());
    EXPECT_FALSE(download->IsConstructing()) << "the last part is still on its way";
    ASSERT_TRUE(QFile::exists(download->GetStateFilePath()));
    download.reset();
    const qint64 lastBytes = QFileInfo(Downloading() + "/late.bin.part000004").size();
    ASSERT_GT(lastBytes, 20000);

    const size_t before = h.Operator().Journal().size();
    auto second = Make("late.bin", "/files/late.bin", size, Md5Hex(content));
    ASSERT_TRUE(Run(*second));
    EXPECT_EQ(
        RangesSince(before), QStringList{QStringLiteral("bytes=%1-%2").arg(3 * M + lastBytes).arg(size - 1)});
    EXPECT_EQ(ReadAll(Target("late.bin")), content);
    EXPECT_FALSE(QFile::exists(Target("late.bin.joining")));
    EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
}

// A state file whose first parts were joined before the pause: those parts
// count as done exactly when the joined file holds them, and are fetched
// again otherwise; the file comes out right either way.
TEST_F(Multipart, AResumeKeepsJoinedPartsOnlyWhenTheJoinedFileHoldsThem)
{
    Start();
    const qint64 size = 3 * M - 5;
    const QByteArray content = Pattern(size, 14);
    Serve("r.bin", content);
    // Parts 1 and 2 finished (and joined, or not), part 3 holding 1000 bytes.
    DownloadState state = FittingState("r.bin", size);
    for (qint64 i = 0; i < 3; ++i) {
        DownloadPartState& part = state.parts[static_cast<size_t>(i)];
        part.bytes = i < 2 ? M : 1000;
        part.finished = i < 2;
        part.successful = i < 2;
        part.started = true;
    }
    const QString statePath = Downloading() + "/r.bin.state";
    const auto partPath = [&](int i) { return state.parts[static_cast<size_t>(i)].filePath; };
    const QString first = QStringLiteral("bytes=0-1048575");
    const QString second = QStringLiteral("bytes=1048576-2097151");
    const QString rest = QStringLiteral("bytes=%1-%2").arg(2 * M + 1000).arg(size - 1);
    const struct {
        const char* name;
        QByteArray joined; // null: no joined file
        std::vector<int> partFiles; // complete part files present
        QStringList ranges;
    } cases[] = {
        {"both parts joined", content.left(2 * M), {}, {rest}},
        {"bytes after the joined parts", content.left(2 * M) + "stray", {}, {rest}},
        {"the second part copied, its part file not yet deleted", content.left(2 * M), {1}, {rest}},
        {"the first part joined, the second a part file", content.left(M), {1}, {rest}},
        {"joined file one byte short", content.left(2 * M - 1), {}, {first, second, rest}},
        {"no joined file", QByteArray(), {}, {first, second, rest}},
        {"a part file first, then a part missing", QByteArray(), {0}, {second, rest}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Target("r.bin.joining"));
        if (!c.joined.isNull()) {
            ASSERT_TRUE(h.Write(Target("r.bin.joining"), c.joined));
        }
        for (int i : c.partFiles)
            ASSERT_TRUE(h.Write(partPath(i), content.mid(static_cast<int>(i * M), static_cast<int>(M))));
        ASSERT_TRUE(h.Write(partPath(2), content.mid(static_cast<int>(2 * M), 1000)));
        ASSERT_TRUE(h.Write(statePath, WriteDownloadState(state)));
        EXPECT_EQ(RangesOfDownload("r.bin", content), Sorted(c.ranges));
        EXPECT_EQ(ReadAll(Target("r.bin")), content);
        EXPECT_FALSE(QFile::exists(Target("r.bin.joining")));
        EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
        QFile::remove(Target("r.bin"));
    }
}

TEST_F(Multipart, DigestMismatchLaysOutAfreshThreeTimesThenGivesUp)
{
    Start();
    const QByteArray content = Pattern(M + 3, 9);
    Serve("d.bin", content);
    {
        MessageRecorder messages;
        auto download = Make("d.bin", "/files/d.bin", content.size(), QString(32, QLatin1Char('0')));
        ASSERT_TRUE(Run(*download));
        EXPECT_EQ(RangesRequested(h.Operator(), "/files/d.bin").size(), 8) << "four downloads of two parts";
        EXPECT_FALSE(QFile::exists(Target("d.bin")));
        EXPECT_FALSE(QFile::exists(Target("d.bin.joining")));
        EXPECT_TRUE(DownloadingFiles().isEmpty());
        const QStringList criticals = messages.Texts(QtCriticalMsg);
        ASSERT_EQ(criticals.size(), 1);
        EXPECT_TRUE(criticals[0].contains("failed its digest check after 3 fresh downloads"));
    }
    // Upper-case digests match; a SHA-256 wins over a wrong MD5.
    const struct {
        const char* name;
        QString md5;
        QString sha256;
    } cases[] = {
        {"upper-case MD5", Md5Hex(content).toUpper(), QString()},
        {"SHA-256 preferred", QString(32, QLatin1Char('0')),
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())
                .toUpper()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = h.Operator().Journal().size();
        auto download = Make("d.bin", "/files/d.bin", content.size(), c.md5);
        download->SetSHA256(c.sha256);
        ASSERT_TRUE(Run(*download));
        EXPECT_EQ(h.Operator().Journal().size() - before, 2u);
        EXPECT_EQ(ReadAll(Target("d.bin")), content);
        QFile::remove(Target("d.bin"));
    }
}

TEST_F(Multipart, FailedJoinsLeaveNothingUnderTheFinalName)
{
    Start();
    const QByteArray content = Pattern(2 * M + 1, 10);
    Serve("j.bin", content);
    // A part file deleted once complete, before the joiner reads it.
    {
        auto download = Make("j.bin", "/files/j.bin", content.size(), Md5Hex(content));
        QObject::connect(
            download.get(), &DownloadFileMultiThreaded::JoinPart, [&](int index, const QString& path) {
                if (index == 1)
                    QFile::remove(path);
            });
        ASSERT_TRUE(Run(*download));
        EXPECT_FALSE(QFile::exists(Target("j.bin")));
        EXPECT_FALSE(QFile::exists(Target("j.bin.joining")));
        EXPECT_TRUE(DownloadingFiles().isEmpty());
    }
    // The last part given up (404) after the parts before it were joined.
    {
        Start(R"([{"range": "bytes=2097152-2097152", "status": 404}])");
        auto download = Make("j.bin", "/files/j.bin", content.size(), Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        EXPECT_FALSE(QFile::exists(Target("j.bin")));
        EXPECT_FALSE(QFile::exists(Target("j.bin.joining")));
        EXPECT_TRUE(DownloadingFiles().isEmpty());
        Start();
    }
    // A folder where the joined file goes: the join fails at once.
    {
        ASSERT_TRUE(QDir().mkpath(Target("j.bin.joining")));
        auto download = Make("j.bin", "/files/j.bin", content.size(), Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        EXPECT_FALSE(QFile::exists(Target("j.bin")));
        EXPECT_TRUE(DownloadingFiles().isEmpty());
        ASSERT_TRUE(QDir(Target("j.bin.joining")).removeRecursively());
    }
    // A folder where the target goes: the rename fails, the folder stays.
    {
        ASSERT_TRUE(QDir().mkpath(Target("j.bin")));
        auto download = Make("j.bin", "/files/j.bin", content.size(), Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        EXPECT_TRUE(QFileInfo(Target("j.bin")).isDir());
        EXPECT_FALSE(QFile::exists(Target("j.bin.joining")));
        EXPECT_TRUE(DownloadingFiles().isEmpty());
    }
}

// What the file-sync seam saw, from the joining thread and the GUI thread:
// each step with its path and the size the file had then.
struct SyncStep {
    FileSyncStep step;
    QString path;
    QString target;
    qint64 size;
};
std::mutex g_syncLock;
std::vector<SyncStep> g_syncSteps;

void RecordSyncStep(FileSyncStep step, const QString& path, const QString& target)
{
    const std::lock_guard<std::mutex> lock(g_syncLock);
    g_syncSteps.push_back({step, path, target, QFileInfo(path).size()});
}

std::vector<SyncStep> TakeSyncSteps()
{
    const std::lock_guard<std::mutex> lock(g_syncLock);
    return std::exchange(g_syncSteps, {});
}

// The whole joined file is synced before it is renamed to the final name; a
// file that fails its digest is synced but never renamed; an empty entry is
// synced too.
TEST_F(Multipart, TheJoinedFileIsOnDiskBeforeItTakesItsName)
{
    Start();
    const QByteArray content = Pattern(3 * M + 5, 12);
    Serve("d.bin", content);
    const FileSyncObserver previous = SetFileSyncObserver(RecordSyncStep);
    (void)TakeSyncSteps();
    const QString joined = Target("d.bin.joining");
    {
        auto download = Make("d.bin", "/files/d.bin", content.size(), Md5Hex(content));
        ASSERT_TRUE(Run(*download));
        ASSERT_EQ(ReadAll(Target("d.bin")), content);
        const std::vector<SyncStep> steps = TakeSyncSteps();
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0].step, FileSyncStep::Synced);
        EXPECT_EQ(steps[0].path, joined);
        EXPECT_EQ(steps[0].size, content.size());
        EXPECT_EQ(steps[1].step, FileSyncStep::Renamed);
        EXPECT_EQ(steps[1].path, joined);
        EXPECT_EQ(steps[1].target, Target("d.bin"));
    }
    {
        QFile::remove(Target("d.bin"));
        auto download = Make("d.bin", "/files/d.bin", content.size(), Md5Hex("another body"));
        ASSERT_TRUE(Run(*download));
        EXPECT_FALSE(QFile::exists(Target("d.bin")));
        const std::vector<SyncStep> steps = TakeSyncSteps();
        // The first layout and every fresh one: synced, tested, deleted.
        EXPECT_EQ(steps.size(), 1u + DownloadFileMultiThreaded::kMaxFreshLayouts);
        for (const SyncStep& step : steps)
            EXPECT_EQ(step.step, FileSyncStep::Synced);
    }
    {
        auto download = Make("e.bin", "/files/e.bin", 0, QString());
        ASSERT_TRUE(Run(*download));
        const std::vector<SyncStep> steps = TakeSyncSteps();
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0].step, FileSyncStep::Synced);
        EXPECT_EQ(steps[1].step, FileSyncStep::Renamed);
        EXPECT_EQ(steps[1].target, Target("e.bin"));
    }
    SetFileSyncObserver(previous);
}

TEST_F(Multipart, StalePartFilesOfAnEarlierLayoutAreReplaced)
{
    Start();
    const QByteArray content = Pattern(2 * M + 9, 11);
    Serve("s.bin", content);
    ASSERT_TRUE(h.Write(Downloading() + "/s.bin.part000001", Pattern(M, 99)));
    ASSERT_TRUE(h.Write(Downloading() + "/s.bin.part000002", Pattern(300, 98)));
    ASSERT_TRUE(h.Write(Downloading() + "/s.bin.part000003", Pattern(2 * M, 97)));
    auto download = Make("s.bin", "/files/s.bin", content.size(), Md5Hex(content));
    ASSERT_TRUE(Run(*download));
    EXPECT_EQ(RangesRequested(h.Operator(), "/files/s.bin").size(), 3);
    EXPECT_TRUE(scheduler.delays.empty());
    EXPECT_EQ(ReadAll(Target("s.bin")), content);
}

TEST_F(Multipart, EmptyEntryIsCreatedWithoutARequest)
{
    Start();
    for (const QString& md5 : {QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"), QStringLiteral("0")}) {
        SCOPED_TRACE(md5.toStdString());
        QFile::remove(Target("empty.bin"));
        auto download = Make("empty.bin", "/files/empty.bin", 0, md5);
        ASSERT_TRUE(Run(*download));
        EXPECT_EQ(QFile::exists(Target("empty.bin")), md5.size() == 32);
        EXPECT_EQ(QFileInfo(Target("empty.bin")).size(), 0);
    }
    EXPECT_TRUE(h.Operator().Journal().empty());
}

// ---- Replies longer than asked, measured in a child process ----

// The child's instructions: one download per entry, "url name size md5"
// separated by ';'. Set only for the child a test starts.
constexpr char kChildDownloads[] = "ELD_MULTIPART_CHILD_DOWNLOADS";

// Runs the downloads its parent names, one after another, in the folder it
// was started in, and prints for each whether it ended and the most body
// bytes Qt received for one of its failed replies, then how far the
// process's peak resident size rose over the downloads. Skipped in an
// ordinary test run.
TEST(MultipartChild, RunsTheDownloadsItsParentNames)
{
    const QByteArray spec = qgetenv(kChildDownloads);
    if (spec.isEmpty())
        GTEST_SKIP() << "run by the Multipart tests in a process of its own";
    TestApplication();
    TempConfig config;
    Config::SetValue(QStringLiteral("Game.Version"), kVersion, false, Config::ValueOrigin::Local);
    RecordingScheduler scheduler;
    const testsupport::PeakMemory peak;
    for (const QByteArray& entry : spec.split(';')) {
        const QList<QByteArray> field = entry.split(' ');
        ASSERT_EQ(field.size(), 4);
        DownloadFileMultiThreaded download;
        download.SetSourceUrl(QUrl(QString::fromLatin1(field[0])));
        download.SetTargetFile(QDir::currentPath() + QLatin1Char('/') + QString::fromLatin1(field[1]));
        download.SetFileSize(field[2].toLongLong());
        download.SetMD5(QString::fromLatin1(field[3]));
        download.SetRetryScheduler(scheduler.Get());
        bool done = false;
        qint64 mostRefused = 0;
        QObject watcher;
        const auto watch = [&](QNetworkReply* reply) {
            auto received = std::make_shared<qint64>(0);
            QObject::connect(reply, &QNetworkReply::downloadProgress, &watcher,
                [received](qint64 now, qint64) { *received = now; });
            QObject::connect(reply, &QNetworkReply::finished, &watcher, [&, received, reply] {
                if (reply->error() != QNetworkReply::NoError)
                    mostRefused = std::max(mostRefused, *received);
            });
        };
        QObject::connect(&download, &DownloadFileMultiThreaded::DownloadDone, [&] { done = true; });
        (void)RunUntil(
            [&] {
                (void)download.StartDownload();
                for (FilePartDownload* part : download.findChildren<FilePartDownload*>()) {
                    QObject::connect(part, &FilePartDownload::RequestIssued, &watcher, watch);
                    if (part->GetReply() != nullptr)
                        watch(part->GetReply());
                }
            },
            [&] { return done; });
        std::printf(
            "DOWNLOAD %s %d %lld\n", field[1].constData(), done ? 1 : 0, static_cast<long long>(mostRefused));
    }
    std::printf("PEAK %ld\n", peak.GrowthKiB());
    std::fflush(stdout);
}

struct ChildDownloadReport {
    bool done = false;
    qint64 mostRefused = -1; // body bytes Qt received for one reply that failed, at most
};

struct ChildReport {
    testsupport::ProcessResult process;
    std::map<std::string, ChildDownloadReport> downloads; // by file name
    qint64 peakGrowthKiB = -1;
};

ChildReport RunDownloadsInChild(const QString& folder, const QStringList& entries)
{
    testsupport::ProcessSetup setup;
    setup.workingFolder = folder.toStdString();
    setup.extraEnvironment = {std::string(kChildDownloads) + "=" + entries.join(';').toStdString()};
    ChildReport report;
    report.process =
        testsupport::RunProcess({std::filesystem::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=MultipartChild.RunsTheDownloadsItsParentNames"},
            setup, {}, std::chrono::seconds(60));
    std::istringstream lines(report.process.output);
    std::string word;
    while (lines >> word) {
        if (word == "DOWNLOAD") {
            std::string name;
            int done = 0;
            long long refused = -1;
            lines >> name >> done >> refused;
            report.downloads[name] = {done != 0, refused};
        } else if (word == "PEAK") {
            long long peak = -1;
            lines >> peak;
            report.peakGrowthKiB = peak;
        }
    }
    return report;
}

// What a download of a few parts may add to the peak resident size: Qt's
// eight connections with at most a range each in flight, the joiner, the
// allocator's share; far below what an unbounded reply brings in a second.
constexpr qint64 kDownloadPeakGrowthKiB = 40 * 1024;

// A range reply that brings more than its range (a Content-Length past it, a
// chunked or connection-ended body that never ends, a 200 with the whole of
// an endless file, an endless error page) is refused at its headers or once
// it passes the range: each fails within about a range of bytes, is fetched
// again and the file comes out right; served so every time, the file is given
// up. All of it in a process whose memory peak stays bounded.
TEST_F(Multipart, RepliesLongerThanTheRangeFailWithinARangeInBoundedMemory)
{
    // Two parts, both refused once; or one small part refused every time.
    const struct {
        const char* name;
        const char* fault;
        bool always;
        bool atHeaders; // refused before any body is kept
        qint64 size;
    } cases[] = {
        {"length.bin", R"("endless": "length")", false, true, M + 9},
        {"chunked.bin", R"("endless": "chunked")", false, false, M + 9},
        {"close.bin", R"("endless": "close")", false, false, M + 9},
        {"whole.bin", R"("ignore_range": true, "endless": "length")", false, true, M + 9},
        {"wholechunked.bin", R"("ignore_range": true, "endless": "chunked")", false, true, M + 9},
        {"errorpage.bin", R"("status": 503, "endless": "chunked")", false, false, M + 9},
        {"always.bin", R"("endless": "chunked")", true, false, 1000},
    };
    std::string faults = "[";
    for (const auto& c : cases) {
        faults += std::string(faults.size() > 1 ? ", " : "") + R"({"path": "/files/)" + c.name + R"(", )" +
            c.fault + (c.always ? "" : R"(, "times": 2)") + "}";
    }
    Start(faults + "]");
    QStringList entries;
    std::map<std::string, QByteArray> contents;
    int seed = 20;
    for (const auto& c : cases) {
        const QByteArray content = Pattern(c.size, seed++);
        contents[c.name] = content;
        Serve(c.name, content);
        entries << QStringLiteral("%1 %2 %3 %4")
                       .arg(h.Url(QStringLiteral("/files/") + c.name), c.name)
                       .arg(c.size)
                       .arg(Md5Hex(content));
    }
    const ChildReport report = RunDownloadsInChild(h.LauncherDir(), entries);
    ASSERT_EQ(report.process.exitStatus, 0) << report.process.output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(report.downloads.count(c.name), 1u) << report.process.output;
        const ChildDownloadReport& seen = report.downloads.at(c.name);
        EXPECT_TRUE(seen.done);
        // A refused reply brought at most what may be read of it (its range,
        // or an error page's allowance) and one read-ahead of Qt.
        const qint64 range = std::min(c.size, M);
        const qint64 allowed =
            c.name == std::string("errorpage.bin") ? FilePartDownload::kMaxDiscardedBytes : range;
        EXPECT_LE(seen.mostRefused, allowed + std::max(range, FilePartDownload::kMinReadAhead));
        if (c.atHeaders) {
            EXPECT_EQ(seen.mostRefused, 0) << "refused before any of its body was kept";
        }
        EXPECT_EQ(ReadAll(Target(c.name)), c.always ? QByteArray() : contents[c.name]);
        const QStringList ranges = RangesRequested(h.Operator(), std::string("/files/") + c.name);
        EXPECT_EQ(ranges.size(), c.always ? FilePartDownload::kMaxRetries + 1 : 2 + 2)
            << "each refused reply fetched once more, or up to the last retry";
    }
    EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
    EXPECT_GE(report.peakGrowthKiB, 0);
    EXPECT_LT(report.peakGrowthKiB, kDownloadPeakGrowthKiB);
}

// Links (symbolic and hard, and a FIFO) planted in the downloading folder and
// at the joined file are never written, cut or read through: whatever stands
// under such a name counts as nothing downloaded and is replaced by a file of
// the launcher's own. The outside files stay byte for byte, the download
// right.
TEST_F(Multipart, LinksPlantedAtPartAndJoinedFilesAreNeverWrittenThrough)
{
    Start();
    const qint64 size = 3 * M - 5;
    const QByteArray content = Pattern(size, 15);
    Serve("l.bin", content);
    const QString partTwo = Downloading() + "/l.bin.part000002";
    const QString partThree = Downloading() + "/l.bin.part000003";
    const QString joining = Target("l.bin.joining");
    ASSERT_TRUE(QDir().mkpath(Downloading()));
    // A paused download: parts 1 and 2 joined (no part files), part 3 at 1000
    // bytes; or parts 1 and 2 finished in their part files.
    const auto paused = [&](bool joined) {
        DownloadState state = FittingState("l.bin", size);
        for (size_t i = 0; i < 3; ++i) {
            DownloadPartState& part = state.parts[i];
            part.started = true;
            part.finished = part.successful = i < 2;
            part.bytes = i < 2 ? M : 1000;
        }
        EXPECT_TRUE(h.Write(Downloading() + "/l.bin.state", WriteDownloadState(state)));
        EXPECT_TRUE(h.Write(partThree, content.mid(static_cast<int>(2 * M), 1000)));
        if (!joined) {
            EXPECT_TRUE(h.Write(Downloading() + "/l.bin.part000001", content.left(M)));
            EXPECT_TRUE(h.Write(partTwo, content.mid(M, M)));
        }
    };
    const QString rest = QStringLiteral("bytes=%1-%2").arg(2 * M + 1000).arg(size - 1);
    const QString whole3 = QStringLiteral("bytes=%1-%2").arg(2 * M).arg(size - 1);
    const QStringList fresh{"bytes=0-1048575", "bytes=1048576-2097151", whole3};
    const struct {
        const char* name;
        int state; // 0: none, 1: parts 1 and 2 joined, 2: parts 1 and 2 in part files
        QString planted;
        QByteArray outside; // what the link leads to (null: a FIFO is planted)
        QStringList ranges;
        bool hard = false; // a second name of the outside file, not a symbolic link
    } cases[] = {
        {"a part file of a fresh download", 0, partTwo, Pattern(M, 70), fresh},
        {"the joined file of a fresh download", 0, joining, Pattern(M, 71), fresh},
        // The joined parts would pass as held by the link's target: it
        // would be cut to them and written after them.
        {"the joined file before a resume", 1, joining, content.left(2 * M) + "tail",
            {"bytes=0-1048575", "bytes=1048576-2097151", rest}},
        // Appended to, the link's target would grow by the rest of the range.
        {"the part file a resume appends to", 1, partThree, content.mid(static_cast<int>(2 * M), 1000),
            {"bytes=0-1048575", "bytes=1048576-2097151", whole3}},
        // A finished part's file: a link to the right bytes is no part file.
        {"a finished part file before a resume", 2, partTwo, content.mid(M, M),
            {"bytes=1048576-2097151", rest}},
        // Opened for writing, a FIFO would block the launcher.
        {"a FIFO at the part file a resume appends to", 1, partThree, QByteArray(),
            {"bytes=0-1048575", "bytes=1048576-2097151", whole3}},
        // A second name of a file elsewhere: appended to, the outside file
        // would grow by the rest of the range.
        {"a hard link at the part file a resume appends to", 1, partThree,
            content.mid(static_cast<int>(2 * M), 1000), {"bytes=0-1048575", "bytes=1048576-2097151", whole3},
            true},
        {"a hard link at the joined file before a resume", 1, joining, content.left(2 * M) + "tail",
            {"bytes=0-1048575", "bytes=1048576-2097151", rest}, true},
        {"a hard link at a finished part file before a resume", 2, partTwo, content.mid(M, M),
            {"bytes=1048576-2097151", rest}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString outside = h.OutsideDir() + "/target.bin";
        QFile::remove(joining);
        if (c.state != 0)
            paused(c.state == 1);
        QFile::remove(c.planted);
        if (c.outside.isNull()) {
            ASSERT_EQ(mkfifo(QFile::encodeName(c.planted).constData(), 0600), 0);
        } else {
            ASSERT_TRUE(h.Write(outside, c.outside));
            if (c.hard) {
                ASSERT_EQ(
                    link(QFile::encodeName(outside).constData(), QFile::encodeName(c.planted).constData()),
                    0);
            } else {
                ASSERT_TRUE(QFile::link(outside, c.planted));
            }
        }
        EXPECT_EQ(RangesOfDownload("l.bin", content), Sorted(c.ranges));
        EXPECT_EQ(ReadAll(Target("l.bin")), content);
        if (!c.outside.isNull()) {
            EXPECT_EQ(ReadAll(outside), c.outside) << "written through the link";
            struct stat st { };
            ASSERT_EQ(stat(QFile::encodeName(outside).constData(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u) << "the planted name is gone, the outside file alone";
        }
        EXPECT_FALSE(QFileInfo(c.planted).isSymLink());
        EXPECT_FALSE(QFile::exists(joining));
        EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
        QFile::remove(Target("l.bin"));
    }
}

// The downloading folder replaced by a link to a folder elsewhere: the
// download is refused at once (no request, no part or state file made, read
// or deleted there, no elevation asked for) and the folder the link leads to
// stays as it was, its stale files of this download included. With a folder
// of its own there again, the file downloads.
TEST_F(Multipart, ADownloadingFolderThatIsALinkIsRefusedAndWhatItLeadsToStaysUntouched)
{
    Start();
    const qint64 size = 2 * M + 3;
    const QByteArray content = Pattern(size, 16);
    Serve("d.bin", content);
    const QString elsewhere = h.OutsideDir() + "/elsewhere";
    // A paused download of d.bin and another download's part, as they would
    // stand in a downloading folder.
    const std::map<QString, QByteArray> planted = {
        {"d.bin.state", WriteDownloadState(FittingState("d.bin", size))},
        {"d.bin.part000001", content.left(1000)},
        {"d.bin.part000002", QByteArray("not this download's part yet")},
        {"other.bin.part000001", QByteArray("another download")},
    };
    for (const auto& [name, bytes] : planted)
        ASSERT_TRUE(h.Write(elsewhere + "/" + name, bytes));
    QDir(Downloading()).removeRecursively();
    ASSERT_TRUE(QFile::link(elsewhere, Downloading()));
    MessageRecorder messages;
    const size_t before = h.Operator().Journal().size();
    auto download = Make("d.bin", "/files/d.bin", size, Md5Hex(content));
    QObject::connect(download.get(), &DownloadFileMultiThreaded::RequestElevation,
        [] { ADD_FAILURE() << "elevation asked for"; });
    ASSERT_TRUE(Run(*download, {}, 5000));
    EXPECT_TRUE(download->IsFinished());
    EXPECT_EQ(h.Operator().Journal().size(), before) << "nothing was requested";
    EXPECT_FALSE(QFile::exists(Target("d.bin")));
    EXPECT_FALSE(messages.Texts(QtWarningMsg).filter(QStringLiteral("the downloading folder")).isEmpty());
    EXPECT_TRUE(QFileInfo(Downloading()).isSymLink());
    const QStringList names = QDir(elsewhere).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    EXPECT_EQ(names.size(), static_cast<int>(planted.size())) << names.join(", ").toStdString();
    for (const auto& [name, bytes] : planted)
        EXPECT_EQ(ReadAll(elsewhere + "/" + name), bytes) << name.toStdString();

    ASSERT_TRUE(QFile::remove(Downloading()));
    ASSERT_TRUE(QDir().mkpath(Downloading()));
    auto again = Make("d.bin", "/files/d.bin", size, Md5Hex(content));
    ASSERT_TRUE(Run(*again));
    EXPECT_EQ(ReadAll(Target("d.bin")), content);
}

// An entry larger than the largest file downloaded is refused at once: no
// part laid out, no request, no state file, whatever it is asked to do. One
// at the limit is laid out, and its state file is one the reader takes.
TEST_F(Multipart, AnEntryBeyondTheLargestFileIsRefusedAndOneAtItKeepsAReadableState)
{
    Start();
    constexpr qint64 kTiB = qint64{1} << 40;
    for (const qint64 size :
        {DownloadFileMultiThreaded::kMaxFileSize + 1, kTiB, qint64{-1}, std::numeric_limits<qint64>::max()}) {
        SCOPED_TRACE(size);
        MessageRecorder messages;
        auto download = Make("huge.bin", "/files/huge.bin", size, Md5Hex("x"));
        ASSERT_TRUE(Run(*download, {}, 2000));
        EXPECT_TRUE(download->IsFinished());
        download->PauseDownload();
        EXPECT_EQ(download->GetBytesDownloaded(), 0);
        const QStringList warnings = messages.Texts(QtWarningMsg);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const QString& w) {
            return w.startsWith("Refusing to download [" + Target("huge.bin") + "]: its size " +
                QString::number(size) + " is beyond");
        })) << warnings.join(" | ").toStdString();
    }
    EXPECT_TRUE(h.Operator().Journal().empty());
    EXPECT_TRUE(DownloadingFiles().isEmpty()) << DownloadingFiles().join(", ").toStdString();
    EXPECT_FALSE(QFile::exists(Target("huge.bin.joining")));

    // At the limit: laid out, paused at once (its requests never answered),
    // the state saved and read back whole.
    auto download = Make("max.bin", "/files/max.bin", DownloadFileMultiThreaded::kMaxFileSize, Md5Hex("x"));
    (void)download->StartDownload();
    download->PauseDownload();
    QFile state(download->GetStateFilePath());
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_LE(state.size(), kMaxDownloadStateBytes);
    const DownloadStateRead read = ReadDownloadState(state.readAll());
    ASSERT_EQ(read.verdict, DownloadStateVerdict::Ok);
    EXPECT_EQ(read.state.parts.size(), 65536u);
    EXPECT_EQ(read.state.parts.back().last, DownloadFileMultiThreaded::kMaxFileSize - 1);
    download.reset();
    // With paths of a few hundred characters, every record of a state at the
    // limit still fits.
    const QString folder = QStringLiteral("/") + QString(250, QLatin1Char('d'));
    DownloadState one = read.state;
    one.parts.resize(1);
    one.parts[0].filePath = folder + QLatin1Char('/') + one.parts[0].fileName;
    one.parts[0].url =
        QUrl(QStringLiteral("https://") + QString(200, QLatin1Char('h')) + QStringLiteral("/max.bin"));
    DownloadState none = one;
    none.parts.clear();
    const qint64 header = WriteDownloadState(none).size();
    EXPECT_LE(header + 65536 * (WriteDownloadState(one).size() - header), kMaxDownloadStateBytes);
}

// Ranges handed to the joiner in memory count against its limit from the
// hand-over, also while the joiner is busy (re-hashing a joined prefix):
// beyond the limit a range goes to its part file at once (a link planted
// there is replaced, not written through), and the joined file is right.
TEST_F(Multipart, RangesHandedToABusyJoinerAreHeldInMemoryOnlyUpToTheLimit)
{
    const QString dir = h.LauncherDir() + "/held";
    ASSERT_TRUE(QDir().mkpath(dir));
    constexpr int kParts = 256;
    constexpr qint64 kPart = 4096;
    const QByteArray whole = Pattern(kParts * kPart, 16);
    std::atomic<int> alive{0};
    int mostAlive = 0;
    const auto inMemory = [&](int index) {
        alive.fetch_add(1);
        QSharedPointer<char> data(new char[kPart], [&alive](char* bytes) {
            delete[] bytes;
            alive.fetch_sub(1);
        });
        std::memcpy(data.data(), whole.constData() + index * kPart, kPart);
        return data;
    };
    const QString linked = dir + "/p200";
    ASSERT_TRUE(h.Write(h.OutsideDir() + "/p200", "keep"));
    ASSERT_TRUE(QFile::link(h.OutsideDir() + "/p200", linked));

    QThread thread;
    thread.start();
    auto* joiner = new FileConstructor();
    joiner->moveToThread(&thread);
    QList<bool> results;
    QObject::connect(
        joiner, &FileConstructor::ResultReady, &thread,
        [&](bool ok, const QString&, const QByteArray&, const QByteArray&) { results << ok; },
        Qt::DirectConnection);
    QSemaphore busy;
    QSemaphore release;
    QMetaObject::invokeMethod(joiner, [&, joiner] {
        joiner->Begin(dir + "/joined", whole.size(), kPart, FileDigest::kSha256, 0);
        busy.release();
        release.acquire(); // the joiner is busy while the ranges are handed over
    });
    busy.acquire();
    for (int i = kParts - 1; i >= 0; --i) {
        ASSERT_TRUE(joiner->HandOver(i, dir + QStringLiteral("/p%1").arg(i), inMemory(i), kPart));
        mostAlive = std::max(mostAlive, alive.load());
    }
    EXPECT_EQ(mostAlive, FileConstructor::kMaxHeldParts);
    EXPECT_EQ(joiner->HeldInMemory(), FileConstructor::kMaxHeldParts);
    release.release();
    for (int turn = 0; turn < 500 && results.isEmpty(); ++turn)
        QThread::msleep(10);
    EXPECT_EQ(results, QList<bool>{true});
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(joiner->HeldInMemory(), 0);
    EXPECT_TRUE(ReadAll(dir + "/joined") == whole);
    EXPECT_EQ(ReadAll(h.OutsideDir() + "/p200"), "keep");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::System), QStringList{"joined"});
    thread.quit();
    thread.wait();
    delete joiner;
}

// The state-file reader over its seed corpus, every truncation and seeded
// mutations: a verdict, never a crash; what it accepts writes back the same.
TEST(DownloadStateReader, SeedCorpusReplay)
{
    const QDir corpus(QStringLiteral(ELD_STATE_CORPUS_DIR));
    const QStringList seeds = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_GE(seeds.size(), 3);
    quint32 x = 12345;
    for (const QString& seed : seeds) {
        SCOPED_TRACE(seed.toStdString());
        const QByteArray bytes = ReadAll(corpus.filePath(seed));
        const DownloadStateRead read = ReadDownloadState(bytes);
        EXPECT_EQ(read.verdict == DownloadStateVerdict::Ok, seed.startsWith("ok_"));
        if (read.verdict == DownloadStateVerdict::Ok) {
            EXPECT_EQ(WriteDownloadState(read.state), bytes);
        }
        for (int cut = 0; seed.startsWith("ok_") && cut < bytes.size(); ++cut)
            EXPECT_NE(ReadDownloadState(bytes.left(cut)).verdict, DownloadStateVerdict::Ok) << cut;
        for (int i = 0; i < 300 && !bytes.isEmpty(); ++i) {
            QByteArray mutated = bytes;
            x = x * 1103515245u + 12345u;
            mutated[static_cast<int>(x % static_cast<quint32>(mutated.size()))] = static_cast<char>(x >> 24);
            const DownloadStateRead again = ReadDownloadState(mutated);
            if (again.verdict == DownloadStateVerdict::Ok) {
                EXPECT_EQ(
                    ReadDownloadState(WriteDownloadState(again.state)).verdict, DownloadStateVerdict::Ok);
            }
        }
    }
}

} // namespace
