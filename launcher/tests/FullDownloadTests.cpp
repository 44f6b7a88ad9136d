// The full-client download against the test operator on loopback: the list
// address, the refusals of unauthenticated lists and undigested entries,
// orphan clean-up, the selection and target confinement, a whole run of
// three files with the question before the first request, progress texts,
// pause and resume, skipped files, Reset, the list's failures and the
// elevation of a part that cannot be written.

#include "DownloadTestSupport.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "RawDownloadHarness.h"
#include "ScriptedPrompter.h"
#include "ShortRequestTimeouts.h"
#include "TrustTestCa.h"
#include "UserFileRights.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/LocaleManager.h"
#include "core/RequestBounds.h"
#include "core/UserSettings.h"
#include "patching/DownloadFileMultiThreaded.h"
#include "patching/DownloadFlow.h"
#include "patching/DownloadLock.h"
#include "patching/FileConstructor.h"
#include "patching/FileSync.h"
#include "patching/RawDownloadFlow.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/PrivateShm.h"
#include "testsupport/TestOperator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::OperatorRequest;

namespace {

constexpr qint64 M = DownloadFileMultiThreaded::kPartSize;
const QString kBaseKey = QStringLiteral("URL.AkamaiDownloadURL");
const QString kVersion = QStringLiteral("1.2.3");
const QString kComplete = QStringLiteral("Download complete!");

QByteArray Entry(const QString& from, const QString& to, qint64 size, const QString& md5)
{
    QByteArray xml = "  <File>\n    <From>" + from.toHtmlEscaped().toUtf8() + "</From>\n    <To>" +
        to.toHtmlEscaped().toUtf8() + "</To>\n    <Size>" + QByteArray::number(size) + "</Size>\n";
    if (!md5.isEmpty())
        xml += "    <MD5>" + md5.toUtf8() + "</MD5>\n";
    return xml + "  </File>\n";
}

QMap<QString, QByteArray> Tree(const QString& folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        tree.insert(
            QDir(folder).relativeFilePath(path), file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    return tree;
}

// Records the journal's length whenever a box is shown, and does what a
// test asks while the box is open.
class JournalPrompter : public ScriptedPrompter {
public:
    std::function<size_t()> journalSize;
    std::vector<size_t> journalAtBox;
    std::function<void()> whileOpen;
    QMessageBox::StandardButton ShowBox(const Box& box) override
    {
        journalAtBox.push_back(journalSize ? journalSize() : 0);
        if (whileOpen)
            whileOpen();
        return ScriptedPrompter::ShowBox(box);
    }
};

class FullDownload : public ::testing::Test {
public:
    struct Outcome {
        QStringList statuses;
        QStringList failures;
        QList<bool> completes;
        QList<int> progress;
        QStringList criticals;
        bool ended = false;
        qint32 finalProgress = 0;
    };

protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.IsValid());
        RawDownloadHarness::SetValue(QStringLiteral("Game.Version"), kVersion);
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        // The window holds the locale manager.
        LocaleManager::SetCurrentLocale(QLocale(QLocale::German, QLocale::Germany));
        m_patcher->m_pUI->swFlow->SetPatcher(m_patcher.get());
        m_patcher->m_pPhaseManager = new PhaseManager(
            m_patcher.get(), [](PhaseManager*, Patcher*, PhaseType) -> Phase* { return nullptr; });
        h.elevation.mainWindow = m_patcher.get();
        prompter.journalSize = [this] { return h.Operator().Journal().size(); };
        h.AnnounceConfigCurrent();
    }
    void TearDown() override { h.elevation.mainWindow = nullptr; }

    // "/cdn/" over the operator's files folder with `faults`, and the
    // generated 20 MiB + 1 body under the list folder's "big/".
    void Start(const std::string& faults = "[]", bool tls = false)
    {
        h.StartOperatorRoutes(R"([{"prefix": "/cdn/", "service": "static", "root": "files", "faults": )" +
                faults +
                R"(}, {"prefix": "/cdn/1.2.3/big/", "service": "generated",
                "files": {"game.bin": {"size": 20971521, "seed": 7}}}])",
            tls);
    }
    void Serve(const QString& name, const QByteArray& content)
    {
        ASSERT_TRUE(h.Write(h.OperatorDir() + "/files/1.2.3/" + name, content));
    }
    void ServeList(const QByteArray& entries, const QString& name = "de_highres_download_list.xml")
    {
        Serve(name, "<?xml version=\"1.0\"?>\n<Files>\n" + entries + "</Files>\n");
    }
    void Configure(bool tls, Config::ValueOrigin origin = Config::ValueOrigin::Local)
    {
        RawDownloadHarness::SetValue(kBaseKey, tls ? h.TlsUrl("/cdn") : h.Url("/cdn"), origin);
        UserSettings::SetUseHighResolutionGameData(true);
        h.AnnounceConfigCurrent();
    }
    QString Local(const QString& name) const { return h.LauncherDir() + QLatin1Char('/') + name; }
    QStringList FileRequests()
    {
        QStringList paths;
        for (const OperatorRequest& request : h.Operator().Journal()) {
            if (!QString::fromStdString(request.path).endsWith("download_list.xml"))
                paths << QString::fromStdString(request.path);
        }
        return paths;
    }

    // Runs `flow` (Go, then `afterStart`) until it completes or `until` holds.
    Outcome Run(DownloadFlow& flow, const std::function<bool()>& until = {},
        const std::function<void()>& afterStart = {}, int timeoutMs = 20000)
    {
        Outcome outcome;
        MessageRecorder messages;
        QObject context;
        QObject::connect(&flow, &DownloadFlow::StatusMessageUpdate, &context,
            [&](const QString& t) { outcome.statuses << t; });
        QObject::connect(
            &flow, &DownloadFlow::Failure, &context, [&](const QString& t) { outcome.failures << t; });
        QObject::connect(
            &flow, &DownloadFlow::DownloadComplete, &context, [&](bool ok) { outcome.completes << ok; });
        QObject::connect(&flow, &DownloadFlow::ProgressUpdate, &context,
            [&](DownloadFlowProgress p) { outcome.progress << p; });
        QObject::connect(&flow, &DownloadFlow::DownloaderCreated, &context,
            [&](DownloadFileMultiThreaded* d) { d->SetRetryScheduler(scheduler.Get()); });
        int settle = 0;
        outcome.ended = RunUntil(
            [&] {
                flow.Go();
                if (afterStart)
                    afterStart();
            },
            [&] {
                if (until)
                    return until();
                // A few more turns after the first completion, so a second
                // report would be seen.
                return !outcome.completes.isEmpty() && ++settle > 20;
            },
            timeoutMs);
        outcome.criticals = messages.Texts(QtCriticalMsg);
        outcome.finalProgress = flow.GetProgress();
        return outcome;
    }

    RawDownloadHarness h;
    RecordingScheduler scheduler;
    JournalPrompter prompter;
    std::unique_ptr<Patcher> m_patcher;
};

void ExpectComplete(const FullDownload::Outcome& outcome)
{
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join(" | ").toStdString();
    EXPECT_EQ(outcome.completes, QList<bool>{true});
    EXPECT_EQ(outcome.finalProgress, DFProgress_Complete);
    ASSERT_FALSE(outcome.statuses.isEmpty());
    EXPECT_EQ(outcome.statuses.last(), kComplete);
}

void ExpectFailure(const FullDownload::Outcome& outcome, const QString& text)
{
    EXPECT_TRUE(outcome.ended);
    ASSERT_FALSE(outcome.failures.isEmpty());
    EXPECT_EQ(outcome.failures.last(), text);
    ASSERT_FALSE(outcome.completes.isEmpty());
    EXPECT_FALSE(outcome.completes.last());
    EXPECT_EQ(outcome.finalProgress, DFProgress_Failed);
}

// The end of a flow that gave up on files: the message names each (as the
// list names it, with why), and the result says so.
QString Incomplete(const QStringList& filesAndWhy)
{
    return "Download incomplete! Not downloaded: " + filesAndWhy.join(", ") +
        ". They are downloaded at the next start.";
}

void ExpectIncomplete(const FullDownload::Outcome& outcome, const QStringList& filesAndWhy)
{
    ExpectFailure(outcome, Incomplete(filesAndWhy));
    EXPECT_EQ(outcome.failures.size(), 1);
    EXPECT_EQ(outcome.completes, QList<bool>{false});
    EXPECT_FALSE(outcome.statuses.contains(kComplete));
}

TEST_F(FullDownload, ListAddress)
{
    Start();
    ServeList("");
    ServeList("", "de_lowres_download_list.xml");
    const struct {
        bool highres;
        QString base;
        std::string path;
    } cases[] = {
        {true, "/cdn", "/cdn/1.2.3/de_highres_download_list.xml"},
        {false, "/cdn", "/cdn/1.2.3/de_lowres_download_list.xml"},
        {true, "/cdn/", "/cdn/1.2.3/de_highres_download_list.xml"},
        {true, "/cdn//", "/cdn/1.2.3/de_highres_download_list.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.base.toStdString());
        RawDownloadHarness::SetValue(kBaseKey, h.Url(c.base));
        UserSettings::SetUseHighResolutionGameData(c.highres);
        const size_t before = h.Operator().Journal().size();
        DownloadFlow flow;
        const Outcome outcome = Run(flow);
        ExpectComplete(outcome);
        EXPECT_EQ(outcome.progress, (QList<int>{2, 4}));
        EXPECT_EQ(outcome.statuses.first(), "Retrieving content list from Akamai...");
        ASSERT_EQ(h.Operator().Journal().size(), before + 1);
        EXPECT_EQ(h.Operator().Journal().back().path, c.path);
    }
}

TEST_F(FullDownload, UnauthenticatedListsAndUndigestedEntriesAreRefused)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray content = Pattern(1000, 1);
    Serve("a.bin", content);
    ServeList(Entry("a.bin", "a.bin", 1000, Md5Hex(content)));
    const struct {
        const char* name;
        bool tls;
        Config::ValueOrigin origin;
        Config::ValueOrigin versionOrigin = Config::ValueOrigin::Local;
    } refused[] = {
        {"list over plain http", false, Config::ValueOrigin::Local},
        {"address from a server copy over http", true, Config::ValueOrigin::ServerUnverified},
        // The version folder names the list as surely as the address.
        {"version folder from a server copy over http", true, Config::ValueOrigin::ServerVerified,
            Config::ValueOrigin::ServerUnverified},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Configure(c.tls, c.origin);
        RawDownloadHarness::SetValue(QStringLiteral("Game.Version"), kVersion, c.versionOrigin);
        DownloadFlow flow;
        const Outcome outcome = Run(flow);
        const QString list =
            (c.tls ? h.TlsUrl("/cdn") : h.Url("/cdn")) + "/1.2.3/de_highres_download_list.xml";
        ExpectFailure(outcome, "Refusing to download game files from an unauthenticated list [" + list + "]");
        EXPECT_TRUE(FileRequests().isEmpty());
        EXPECT_FALSE(QFile::exists(Local("a.bin")));
    }
    // Every target present: complete, whatever the transport.
    ASSERT_TRUE(h.Write(Local("a.bin"), content));
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Configure(c.tls, c.origin);
        RawDownloadHarness::SetValue(QStringLiteral("Game.Version"), kVersion, c.versionOrigin);
        DownloadFlow flow;
        ExpectComplete(Run(flow));
    }
    EXPECT_TRUE(FileRequests().isEmpty());
    RawDownloadHarness::SetValue(QStringLiteral("Game.Version"), kVersion);

    // An authenticated list with an entry left to download that has no digest.
    QFile::remove(Local("a.bin"));
    ServeList(
        Entry("a.bin", "a.bin", 1000, Md5Hex(content)) + Entry("b\\nodigest.bin", "b.bin", 5, QString()));
    Configure(true);
    DownloadFlow flow;
    ExpectFailure(Run(flow), "Refusing to download [b\\nodigest.bin], the list gives no digest for it!");
    EXPECT_TRUE(FileRequests().isEmpty());
}

TEST_F(FullDownload, OrphanedDatxFilesAndSelection)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray right = Pattern(700, 2);
    const QByteArray fresh = Pattern(M + 5, 3);
    const QByteArray deep = Pattern(50, 4);
    Serve("right.bin", right);
    Serve("fresh.bin", fresh);
    Serve("deep.bin", deep);
    ASSERT_TRUE(h.Write(Local("x_aux_3.datx"), "orphan"));
    ASSERT_TRUE(h.Write(Local("y_aux_3.datx"), "kept"));
    ASSERT_TRUE(h.Write(Local("y.dat"), "base"));
    ASSERT_TRUE(h.Write(Local("x_aux_12.datx"), "never"));
    ASSERT_TRUE(h.Write(Local("right.bin"), Pattern(700, 99))); // right size: skipped unhashed
    ASSERT_TRUE(h.Write(Local("fresh.bin"), "old, another size"));
    ServeList(Entry("right.bin", "right.bin", 700, Md5Hex(right)) +
        Entry("fresh.bin", "fresh.bin", M + 5, Md5Hex(fresh)) +
        Entry("deep.bin", "data\\sub\\f.bin", 50, Md5Hex(deep)) +
        // A size that is no number counts as 0: the target is made empty, no request.
        "  <File><From>empty.bin</From><To>empty.bin</To><Size>many</Size>"
        "<MD5>D41D8CD98F00B204E9800998ECF8427E</MD5></File>\n");
    Configure(true);
    DownloadFlow flow;
    ExpectComplete(Run(flow));
    EXPECT_FALSE(QFile::exists(Local("x_aux_3.datx")));
    EXPECT_TRUE(QFile::exists(Local("y_aux_3.datx")));
    EXPECT_TRUE(QFile::exists(Local("x_aux_12.datx")));
    EXPECT_EQ(h.Read(Local("right.bin")), Pattern(700, 99));
    EXPECT_EQ(h.Read(Local("fresh.bin")), fresh);
    EXPECT_EQ(h.Read(Local("data/sub/f.bin")), deep);
    EXPECT_FALSE(FileRequests().contains("/cdn/1.2.3/right.bin"));
    EXPECT_FALSE(FileRequests().contains("/cdn/1.2.3/empty.bin"));
    EXPECT_TRUE(QFileInfo(Local("empty.bin")).isFile());
    EXPECT_EQ(QFileInfo(Local("empty.bin")).size(), 0);
}

TEST_F(FullDownload, TargetsOutsideTheLauncherFolderFailTheFlow)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray content = Pattern(10, 5);
    Serve("x", content);
    ASSERT_TRUE(h.Write(h.OutsideDir() + "/sentinel", "untouched"));
    const QMap<QString, QByteArray> before = Tree(h.Root() + "/outside");
    for (const QString& to : {QStringLiteral("..\\outside\\x"), h.OutsideDir() + "/x", QStringLiteral("")}) {
        SCOPED_TRACE(to.toStdString());
        ServeList(Entry("x", "ok.bin", 10, Md5Hex(content)) + Entry("x", to, 10, Md5Hex(content)));
        Configure(true);
        DownloadFlow flow;
        const Outcome outcome = Run(flow);
        ExpectFailure(outcome,
            "Refusing to download [" + to + "], the file name is not allowed (not a safe relative path)!");
        EXPECT_TRUE(FileRequests().isEmpty());
        EXPECT_EQ(Tree(h.Root() + "/outside"), before);
        EXPECT_FALSE(QFile::exists(Local("ok.bin")));
    }
}

TEST_F(FullDownload, ThreeFilesInListOrderAfterTheQuestion)
{
    TrustTestCa trust;
    Start("[]", true);
    const GeneratedFile big = ReadGenerated(h.OperatorDir() + "/generated", "game.bin");
    ASSERT_EQ(big.size, 20 * M + 1);
    const QByteArray a = Pattern(3000, 6);
    const QByteArray c = Pattern(2 * M, 7);
    Serve("a.bin", a);
    Serve("c.bin", c);
    ServeList(Entry("a.bin", "a.bin", 3000, Md5Hex(a)) +
        Entry("big\\game.bin", "client\\game.bin", big.size, QString::fromLatin1(big.md5).toUpper()) +
        Entry("c.bin", "c.bin", 2 * M, Md5Hex(c)));
    Configure(true);
    UserSettings::SetAskBeforeDownload(true);
    prompter.AnswerNextBox(QMessageBox::Yes);
    DownloadFlow flow;
    const Outcome outcome = Run(flow);
    ExpectComplete(outcome);
    EXPECT_EQ(outcome.progress, (QList<int>{2, 3, 4}));
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_EQ(prompter.Boxes()[0].title, "Download Updates?");
    EXPECT_EQ(prompter.journalAtBox, std::vector<size_t>{1}) << "asked after the list, before any file";
    // List order: every request of a file before the next file's.
    QStringList order;
    for (const QString& path : FileRequests()) {
        if (order.isEmpty() || order.last() != path)
            order << path;
    }
    EXPECT_EQ(order, (QStringList{"/cdn/1.2.3/a.bin", "/cdn/1.2.3/big/game.bin", "/cdn/1.2.3/c.bin"}));
    EXPECT_EQ(h.Read(Local("a.bin")), a);
    EXPECT_EQ(h.Read(Local("client/game.bin")), h.Read(h.OperatorDir() + "/generated/game.bin"));
    EXPECT_EQ(h.Read(Local("c.bin")), c);
    EXPECT_TRUE(QDir(Local("downloading")).entryList(QDir::Files).isEmpty());
}

TEST_F(FullDownload, ProgressTextsPauseAndResume)
{
    TrustTestCa trust;
    Start(R"([{"path": "/cdn/1.2.3/a.bin", "rate": 1048576, "times": 2}])", true);
    const QByteArray a = Pattern(2 * M + 100, 8);
    const QByteArray b = Pattern(100, 9);
    Serve("a.bin", a);
    Serve("b.bin", b);
    ServeList(Entry("a.bin", "a.bin", a.size(), Md5Hex(a)) + Entry("b.bin", "b.bin", 100, Md5Hex(b)));
    Configure(true);
    DownloadFlow flow;
    EXPECT_FALSE(flow.PauseOrResumeDownload()) << "no current file";

    QList<QPair<int, int>> percents;
    QList<QPair<QString, QString>> lines;
    QObject::connect(
        &flow, &DownloadFlow::DownloadProgress, [&](int f, int t) { percents << qMakePair(f, t); });
    QObject::connect(&flow, &DownloadFlow::ProgressMessageUpdate,
        [&](const QString& f, const QString& t) { lines << qMakePair(f, t); });
    bool paused = false;
    qint64 pausedAt = -1;
    const Outcome paused1 = Run(flow, [&] {
        DownloadFileMultiThreaded* current = flow.GetCurrentDownload();
        if (current == nullptr || current->GetBytesDownloaded() < 300000)
            return false;
        paused = flow.PauseOrResumeDownload();
        pausedAt = current->GetBytesDownloaded();
        flow.CheckDownloadProgress();
        return true;
    });
    ASSERT_TRUE(paused1.ended);
    EXPECT_TRUE(paused);
    ASSERT_FALSE(lines.isEmpty());
    const qint64 total = a.size() + 100;
    EXPECT_EQ(percents.last(), qMakePair(int(pausedAt * 100 / a.size()), int(pausedAt * 100 / total)));
    EXPECT_EQ(lines.last().first,
        QStringLiteral("Downloading a.bin - %1 of 2.0 megabytes")
            .arg(QString::number(pausedAt / 1048576.0, 'f', 1)));
    EXPECT_EQ(lines.last().second,
        QStringLiteral("Downloaded %1 of 2.0 megabytes").arg(QString::number(pausedAt / 1048576.0, 'f', 1)));

    // Resume; the file ends while paused again during its join (the file
    // line then names the join), and the next file waits for the resume.
    EXPECT_FALSE(flow.PauseOrResumeDownload());
    DownloadFileMultiThreaded* first = flow.GetCurrentDownload();
    QObject::connect(first, &DownloadFileMultiThreaded::JoinPart, [&] {
        if (!first->IsConstructing())
            return;
        flow.CheckDownloadProgress();
        EXPECT_TRUE(flow.PauseOrResumeDownload());
    });
    int turns = 0;
    ASSERT_TRUE(RunUntil({}, [&] { return first->IsFinished() && ++turns > 20; }));
    // The percentage counts the parts joined while the others arrived.
    const QRegularExpression finalizing(QStringLiteral("^Finalizing a\\.bin \\((0|33|66)%\\)$"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
        [&](const QPair<QString, QString>& l) { return finalizing.match(l.first).hasMatch(); }));
    EXPECT_EQ(h.Read(Local("a.bin")), a);
    EXPECT_FALSE(FileRequests().contains("/cdn/1.2.3/b.bin"));
    EXPECT_EQ(flow.GetProgress(), DFProgress_Downloading);
    ASSERT_TRUE(RunUntil([&] { EXPECT_FALSE(flow.PauseOrResumeDownload()); },
        [&] { return flow.GetProgress() == DFProgress_Complete; }));
    EXPECT_EQ(h.Read(Local("b.bin")), b);
}

TEST_F(FullDownload, MissingFilesAreSkippedAndResetStopsTheDownload)
{
    TrustTestCa trust;
    Start(R"([{"path": "/cdn/1.2.3/slow.bin", "rate": 262144}])", true);
    const QByteArray b = Pattern(100, 10);
    Serve("b.bin", b);
    ServeList(
        Entry("gone.bin", "gone.bin", 10, Md5Hex("0123456789")) + Entry("b.bin", "b.bin", 100, Md5Hex(b)));
    Configure(true);
    {
        DownloadFlow flow;
        ExpectIncomplete(Run(flow), {"gone.bin (the server answered 404 Not Found)"});
        EXPECT_FALSE(QFile::exists(Local("gone.bin")));
        EXPECT_EQ(h.Read(Local("b.bin")), b);
        EXPECT_TRUE(scheduler.delays.empty()) << "a 404 is not retried";
    }

    // Reset during a slow download: -1, the state saved, nothing more.
    const QByteArray slow = Pattern(2 * M, 11);
    Serve("slow.bin", slow);
    ServeList(Entry("slow.bin", "slow.bin", slow.size(), Md5Hex(slow)) +
        Entry("b.bin", "after.bin", 100, Md5Hex(b)));
    DownloadFlow flow;
    QList<int> progress;
    QObject::connect(&flow, &DownloadFlow::ProgressUpdate, [&](DownloadFlowProgress p) { progress << p; });
    size_t journalAtReset = 0;
    const Outcome outcome = Run(flow, [&] {
        DownloadFileMultiThreaded* current = flow.GetCurrentDownload();
        if (current == nullptr || current->GetBytesDownloaded() < 50000)
            return false;
        flow.Reset();
        journalAtReset = h.Operator().Journal().size();
        return true;
    });
    EXPECT_EQ(flow.GetProgress(), DFProgress_Failed);
    EXPECT_EQ(progress.last(), -1);
    EXPECT_TRUE(QFile::exists(Local("downloading/slow.bin.state")));
    int turns = 0;
    ASSERT_TRUE(RunUntil({}, [&] { return ++turns > 200; }));
    EXPECT_EQ(h.Operator().Journal().size(), journalAtReset);
    EXPECT_TRUE(outcome.completes.isEmpty());
    EXPECT_FALSE(QFile::exists(Local("slow.bin")));
    EXPECT_FALSE(QFile::exists(Local("after.bin")));
}

TEST_F(FullDownload, ListFailures)
{
    {
        DownloadFlow flow;
        ExpectFailure(Run(flow), "Missing required configuration value for [URL.AkamaiDownloadURL]!");
    }
    Start(R"([{"path": "/cdn/1.2.3/de_highres_download_list.xml", "drop": true},
              {"path": "/loop/1.2.3/de_highres_download_list.xml", "redirect": "/loop/1.2.3/de_highres_download_list.xml"}])");
    Configure(false);
    {
        // Reported once, when the reply ends, with its reason.
        DownloadFlow flow;
        const Outcome outcome = Run(flow);
        ASSERT_EQ(outcome.failures.size(), 1) << outcome.failures.join(" | ").toStdString();
        EXPECT_TRUE(outcome.failures[0].startsWith("Network request failed, reason ["));
        EXPECT_EQ(outcome.completes, QList<bool>{false});
    }
    h.StartOperatorRoutes(R"([{"prefix": "/cdn/", "service": "static", "root": "files"},
        {"prefix": "/loop/", "service": "static", "root": "files",
         "faults": [{"redirect": "/loop/1.2.3/de_highres_download_list.xml"}]}])");
    Serve("de_highres_download_list.xml", "<Files>\n<File><From>a</From>\n</Wrong>\n");
    Configure(false);
    {
        DownloadFlow flow;
        const Outcome outcome = Run(flow);
        ASSERT_FALSE(outcome.failures.isEmpty());
        EXPECT_TRUE(outcome.failures.last().startsWith("Failed to parse download list file, line [3], ["))
            << outcome.failures.last().toStdString();
    }
    RawDownloadHarness::SetValue(kBaseKey, h.Url("/loop"));
    {
        const size_t before = h.Operator().Journal().size();
        DownloadFlow flow;
        ExpectFailure(Run(flow), "Network request failed, too many redirections!");
        EXPECT_EQ(h.Operator().Journal().size() - before, 11u) << "the request and ten redirects";
    }
}

// A list entry of 1 TiB is refused without being laid out (no request, no
// part, no state file, no pause at quit), and the flow goes on to the next
// file and completes.
TEST_F(FullDownload, AnEntryOfATebibyteIsRefusedAndTheNextFileArrives)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray b = Pattern(5000, 14);
    Serve("b.bin", b);
    ServeList(Entry("huge.bin", "huge.bin", qint64{1} << 40, Md5Hex("x")) +
        Entry("b.bin", "b.bin", 5000, Md5Hex(b)));
    Configure(true);
    MessageRecorder messages;
    DownloadFlow flow;
    ExpectIncomplete(Run(flow), {"huge.bin (its size 1099511627776 is beyond the largest file downloaded)"});
    EXPECT_EQ(FileRequests(), QStringList{"/cdn/1.2.3/b.bin"});
    EXPECT_EQ(h.Read(Local("b.bin")), b);
    EXPECT_FALSE(QFile::exists(Local("huge.bin")));
    EXPECT_TRUE(QDir(Local("downloading")).entryList(QDir::Files | QDir::Hidden).isEmpty());
    const QStringList warnings = messages.Texts(QtWarningMsg);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const QString& w) {
        return w.startsWith(
            "Refusing to download [" + Local("huge.bin") + "]: its size 1099511627776 is beyond");
    })) << warnings.join(" | ").toStdString();
}

// A link put on the way to a download's files after its list was read and
// checked: at a target's folder, at the downloading folder, or at the
// downloading folder's parent, the launcher folder itself (renamed, a link
// left in its place), either while the player is asked whether to download
// (after the list, before any file) or while the file's request is in
// flight; and a dangling link at the downloading folder from the start.
// Through the real full-client and raw downloads: nothing is made where the
// link leads, the download fails once with a message saying why, and no
// elevation is asked for (an elevated run would not follow the link either).
TEST_F(FullDownload, ALinkPutOnTheWayAfterTheListWasReadFailsTheDownloadWithAMessage)
{
    TrustTestCa trust;
    const QString release = h.Root() + "/release";
    Start(R"([{"path": "/cdn/1.2.3/a.bin", "hold_until": )" +
            testsupport::JsonValue::Quote(release.toStdString()) +
            R"(}, {"path": "/cdn/1.2.3/r.txt", "hold_until": )" +
            testsupport::JsonValue::Quote(release.toStdString()) + "}]",
        true);
    const QByteArray a = Pattern(500, 21);
    Serve("a.bin", a);
    Serve("r.txt", "raw file");
    ServeList(Entry("a.bin", "data\\a.bin", 500, Md5Hex(a)));
    Serve("raw.xml",
        RawDownloadHarness::ListXml(RawDownloadHarness::FileXml(
            QStringLiteral("sub\\r.txt"), h.TlsUrl(QStringLiteral("/cdn/1.2.3/r.txt")))));
    Serve("prereqs.xml", RawDownloadHarness::ListXml(QByteArray()));
    RawDownloadHarness::SetValue(QStringLiteral("URL.DownloadFilesList"), h.TlsUrl("/cdn/1.2.3/raw.xml"));
    RawDownloadHarness::SetValue(
        QStringLiteral("URL.ReqSoftwareInstall"), h.TlsUrl("/cdn/1.2.3/prereqs.xml"));
    Configure(true);
    UserSettings::SetAskBeforeDownload(true);
    const QString launcher = h.LauncherDir();
    const QString elsewhere = h.OutsideDir() + "/elsewhere";
    ASSERT_TRUE(h.Write(elsewhere + "/sentinel", "untouched"));
    const QMap<QString, QByteArray> outside = Tree(h.OutsideDir());

    enum class Flow {
        FullClient,
        Raw
    };
    enum class When {
        Before,
        AtTheQuestion,
        InFlight
    };
    const struct {
        const char* name;
        Flow flow;
        QString where; // the folder a link replaces ("": the launcher folder)
        When when;
        QString why; // what the failure says
    } cases[] = {
        {"full client, downloading (a dangling link), from the start", Flow::FullClient, "downloading",
            When::Before, "the downloading folder [" + launcher + "/downloading] is a link or no folder!"},
        {"full client, target's folder, at the question", Flow::FullClient, "data", When::AtTheQuestion,
            "[" + launcher + "/data] is a link!"},
        {"full client, downloading, at the question", Flow::FullClient, "downloading", When::AtTheQuestion,
            "the downloading folder [" + launcher + "/downloading] is a link or no folder!"},
        {"full client, launcher folder, at the question", Flow::FullClient, "", When::AtTheQuestion,
            "does not lie in the launcher folder"},
        {"full client, target's folder, range in flight", Flow::FullClient, "data", When::InFlight,
            "[" + launcher + "/data] is a link!"},
        {"full client, downloading, range in flight", Flow::FullClient, "downloading", When::InFlight,
            "[" + launcher + "/downloading] is a link!"},
        {"full client, launcher folder, range in flight", Flow::FullClient, "", When::InFlight,
            "does not lie in the launcher folder"},
        {"raw file, target's folder, in flight", Flow::Raw, "sub", When::InFlight,
            "[" + launcher + "/sub] is a link!"},
        {"raw file, launcher folder, in flight", Flow::Raw, "", When::InFlight,
            "does not lie in the launcher folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(release);
        ASSERT_TRUE(QDir().mkpath(launcher + "/data"));
        ASSERT_TRUE(QDir().mkpath(launcher + "/sub"));
        ASSERT_TRUE(QDir(launcher + "/downloading").removeRecursively());
        const QString swapped = c.where.isEmpty() ? launcher : launcher + "/" + c.where;
        bool linked = false;
        // The real folder moves aside, a link to a folder elsewhere takes
        // its name; the launcher keeps running in the launcher folder itself.
        const auto putLink = [&] {
            linked = QFile::rename(swapped, swapped + ".moved") && QFile::link(elsewhere, swapped);
            EXPECT_TRUE(linked);
            EXPECT_TRUE(QFile(release).open(QIODevice::WriteOnly));
        };
        if (c.when == When::Before) {
            ASSERT_TRUE(QFile::link(elsewhere + "/nowhere", swapped));
            linked = true;
        }
        m_patcher->m_bAskedToDownload = false;
        prompter.whileOpen = c.when == When::AtTheQuestion ? std::function<void()>(putLink) : nullptr;
        if (c.flow == Flow::FullClient)
            prompter.AnswerNextBox(QMessageBox::Yes);
        // In flight: once the file's request is in.
        const std::string heldPath = c.flow == Flow::Raw ? "/cdn/1.2.3/r.txt" : "/cdn/1.2.3/a.bin";
        const size_t before = h.Operator().Journal().size();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            const std::vector<OperatorRequest> journal = h.Operator().Journal();
            if (c.when == When::InFlight && !linked &&
                std::any_of(journal.begin() + static_cast<std::ptrdiff_t>(before), journal.end(),
                    [&](const OperatorRequest& r) { return r.path == heldPath; }))
                putLink();
        });
        watch.start(5);
        h.elevation.startedPrograms.clear();
        QStringList failures;
        QList<bool> completes;
        if (c.flow == Flow::FullClient) {
            DownloadFlow flow;
            const Outcome outcome = Run(flow);
            EXPECT_TRUE(outcome.ended);
            failures = outcome.failures;
            completes = outcome.completes;
        } else {
            RawDownloadFlow flow;
            const RawDownloadHarness::Outcome outcome = h.Run(flow);
            EXPECT_FALSE(outcome.timedOut);
            failures = outcome.failures;
            completes = outcome.completes;
            h.elevation.mainWindow = m_patcher.get();
        }
        watch.stop();
        prompter.whileOpen = nullptr;
        EXPECT_TRUE(linked) << "the link was never put";
        EXPECT_TRUE(h.elevation.startedPrograms.isEmpty()) << "elevation was asked for";
        EXPECT_EQ(Tree(h.OutsideDir()), outside) << "written where the link leads";
        EXPECT_EQ(failures.size(), 1) << failures.join(" | ").toStdString();
        const QString failure = failures.value(0);
        EXPECT_TRUE(failure.startsWith("Refusing to download [") && failure.contains(c.why))
            << failure.toStdString();
        EXPECT_EQ(completes, QList<bool>{false});
        if (linked) {
            ASSERT_TRUE(QFile::remove(swapped));
            ASSERT_TRUE(c.when == When::Before || QFile::rename(swapped + ".moved", swapped));
        }
        QDir(elsewhere).removeRecursively();
        ASSERT_TRUE(h.Write(elsewhere + "/sentinel", "untouched"));
        EXPECT_EQ(QDir::currentPath(), launcher);
        EXPECT_FALSE(QFile::exists(Local("data/a.bin")));
        EXPECT_FALSE(QFile::exists(Local("sub/r.txt")));
        QDir(swapped + ".moved").removeRecursively();
    }
}

// A link put at a name on the way while a part file is made: a process
// that keeps putting a link at the part's name (between the removal of what
// stood there and the new file's exclusive creation), or one that keeps
// turning the downloading folder between itself and a link to a folder
// elsewhere (so the open meets the link and the look that follows meets
// the folder). Whichever way the race goes, a link is never a reason to
// ask for elevation: the download is refused, or goes on, or fails, but the
// launcher never restarts itself elevated. Each race is run a few times.
TEST_F(FullDownload, ALinkRacingThePartFilesOpenNeverAsksForElevation)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray a = Pattern(500, 31);
    Serve("a.bin", a);
    ServeList(Entry("a.bin", "a.bin", 500, Md5Hex(a)));
    Configure(true);
    const QString elsewhere = h.OutsideDir() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QByteArray part = QFile::encodeName(Local("downloading/a.bin.part000001"));
    const QByteArray target = QFile::encodeName(elsewhere + "/planted");
    const QByteArray downloading = QFile::encodeName(Local("downloading"));
    const QByteArray turned = QFile::encodeName(Local("downloading.turned"));
    const struct {
        const char* name;
        std::function<void()> race; // one round of the racing process
    } cases[] = {
        {"a link kept at the part's name", [&] { (void)::symlink(target.constData(), part.constData()); }},
        {"the downloading folder turned to a link and back",
            [&] {
                (void)::renameat2(
                    AT_FDCWD, downloading.constData(), AT_FDCWD, turned.constData(), RENAME_EXCHANGE);
            }},
    };
    constexpr int kRuns = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int elevatedRuns = 0;
        int refusedRuns = 0;
        for (int run = 0; run < kRuns; ++run) {
            QFile::remove(Local("a.bin"));
            QFile::remove(Local("downloading.turned"));
            QDir(Local("downloading")).removeRecursively();
            QFile::remove(Local("downloading"));
            ASSERT_TRUE(QDir().mkpath(Local("downloading")));
            ASSERT_TRUE(QFile::link(elsewhere, Local("downloading.turned")));
            m_patcher->m_bQuitting = false;
            h.elevation.elevated = false;
            h.elevation.canElevate = true;
            h.elevation.startedPrograms.clear();
            std::atomic<bool> racing{true};
            std::thread racer([&] {
                while (racing.load(std::memory_order_relaxed))
                    c.race();
            });
            QList<bool> completes;
            DownloadFlow flow;
            QObject::connect(&flow, &DownloadFlow::DownloadComplete, [&](bool ok) { completes << ok; });
            const Outcome outcome = Run(
                flow, [&] { return !h.elevation.startedPrograms.isEmpty() || !completes.isEmpty(); }, {},
                10000);
            racing = false;
            racer.join();
            elevatedRuns += h.elevation.startedPrograms.isEmpty() ? 0 : 1;
            refusedRuns += outcome.failures.isEmpty() ? 0 : 1;
            // Put the folder back where it belongs.
            if (QFileInfo(Local("downloading")).isSymLink())
                (void)::renameat2(
                    AT_FDCWD, downloading.constData(), AT_FDCWD, turned.constData(), RENAME_EXCHANGE);
        }
        EXPECT_EQ(elevatedRuns, 0) << "of " << kRuns << " runs (" << refusedRuns << " refused)";
    }
}

// What a test does the moment the joined file is synced, on the joiner's
// thread, just before the downloader checks and places it.
std::function<void(const QString& joined)> g_atJoinedSync;

void AtTheJoinedSync(FileSyncStep step, const QString& path, const QString&)
{
    if (step == FileSyncStep::Synced && path.endsWith(QLatin1String(".joining")) && g_atJoinedSync)
        std::exchange(g_atJoinedSync, nullptr)(path);
}

// Another name put on the way the moment the joined file is whole and
// synced, before it is placed: at the target's folder (the folder moved
// aside, a link to a folder elsewhere in its place), at the joined file's
// name, at the target's name, a second name of the joined file made
// elsewhere. Nothing is written where a link leads, no elevation is asked
// for, and the flow ends once.
TEST_F(FullDownload, ALinkPutOnTheWayWhenTheJoinedFileIsWholeIsNeverFollowed)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray a = Pattern(3 * M + 7, 41);
    Serve("a.bin", a);
    ServeList(Entry("a.bin", "data\\a.bin", a.size(), Md5Hex(a)));
    Configure(true);
    const QString elsewhere = h.OutsideDir() + "/elsewhere";
    const struct {
        const char* name;
        std::function<bool(const QString& joined)> plant;
        bool placed; // the download still reaches its target
    } cases[] = {
        {"a link at the target's folder",
            [&](const QString&) {
                return QFile::rename(Local("data"), Local("data.moved")) &&
                    QFile::link(elsewhere, Local("data"));
            },
            false},
        {"a link at the joined file's name",
            [&](const QString& joined) {
                return QFile::remove(joined) && QFile::link(elsewhere + "/j", joined);
            },
            false},
        {"a link at the target's name",
            [&](const QString&) { return QFile::link(elsewhere + "/victim", Local("data/a.bin")); }, true},
        {"a second name of the joined file elsewhere",
            [&](const QString& joined) {
                return ::link(QFile::encodeName(joined).constData(),
                           QFile::encodeName(elsewhere + "/second").constData()) == 0;
            },
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(elsewhere).removeRecursively();
        ASSERT_TRUE(h.Write(elsewhere + "/victim", "outside"));
        QFile::remove(Local("data"));
        QDir(Local("data")).removeRecursively();
        QDir(Local("data.moved")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Local("data")));
        const QMap<QString, QByteArray> before = Tree(elsewhere);
        bool planted = false;
        g_atJoinedSync = [&](const QString& joined) { planted = c.plant(joined); };
        h.elevation.startedPrograms.clear();
        const FileSyncObserver previous = SetFileSyncObserver(AtTheJoinedSync);
        DownloadFlow flow;
        const Outcome outcome = Run(flow);
        SetFileSyncObserver(previous);
        g_atJoinedSync = nullptr;
        EXPECT_TRUE(planted);
        EXPECT_TRUE(outcome.ended);
        EXPECT_TRUE(h.elevation.startedPrograms.isEmpty()) << "elevation was asked for";
        QMap<QString, QByteArray> after = Tree(elsewhere);
        after.remove("second"); // the test's own second name
        EXPECT_EQ(after, before) << "written where a link leads";
        EXPECT_EQ(outcome.completes.size(), 1) << outcome.failures.join(" | ").toStdString();
        EXPECT_EQ(QFileInfo(Local("data/a.bin")).isFile() && !QFileInfo(Local("data/a.bin")).isSymLink() &&
                h.Read(Local("data/a.bin")) == a,
            c.placed)
            << outcome.statuses.join(" | ").toStdString() << " / "
            << outcome.failures.join(" | ").toStdString();
    }
}

// A list request ended by each fault the operator can make, through the
// full-client download and the raw-file download (its list and its
// prerequisite list): reported once, with one DownloadComplete(false).
TEST_F(FullDownload, AListEndedByAnyFaultIsReportedOnce)
{
    const ShortRequestTimeouts timeouts(800, 1500);
    request_bounds::SetMaxBytesForTests(request_bounds::RequestKind::DownloadList, 64 * 1024);
    const struct {
        const char* name;
        std::string fault;
    } faults[] = {
        {"dropped", R"("drop": true)"},
        {"reset", R"("reset": true)"},
        {"status 500", R"("status": 500)"},
        {"silent", R"("silent": true)"},
        {"trickling past the deadline", R"("endless": "chunked", "rate": 300)"},
        {"endless at full speed", R"("endless": "length")"},
        {"too large, declared", R"("pad": 200000)"},
        {"compressed", R"("gzip_bomb": 100000000)"},
        {"cut short", R"("truncate": 3)"},
    };
    Serve("raw.xml", RawDownloadHarness::ListXml(QByteArray()));
    ServeList("");
    for (const auto& f : faults) {
        for (const std::string& path : {std::string("/cdn/1.2.3/de_highres_download_list.xml"),
                 std::string("/cdn/1.2.3/raw.xml"), std::string("/cdn/1.2.3/prereqs.xml")}) {
            SCOPED_TRACE(std::string(f.name) + " " + path);
            Serve("prereqs.xml", RawDownloadHarness::ListXml(QByteArray()));
            Start(R"([{"path": ")" + path + "\", " + f.fault + "}]");
            Configure(false);
            RawDownloadHarness::SetValue(
                QStringLiteral("URL.DownloadFilesList"), h.Url("/cdn/1.2.3/raw.xml"));
            RawDownloadHarness::SetValue(
                QStringLiteral("URL.ReqSoftwareInstall"), h.Url("/cdn/1.2.3/prereqs.xml"));
            QStringList failures;
            QList<bool> completes;
            if (path.find("download_list") != std::string::npos) {
                DownloadFlow flow;
                const Outcome outcome = Run(flow);
                failures = outcome.failures;
                completes = outcome.completes;
            } else {
                RawDownloadFlow flow;
                const RawDownloadHarness::Outcome outcome = h.Run(flow);
                h.elevation.mainWindow = m_patcher.get();
                failures = outcome.failures;
                completes = outcome.completes;
            }
            EXPECT_EQ(failures.size(), 1) << failures.join(" | ").toStdString();
            EXPECT_EQ(completes, QList<bool>{false});
        }
    }
    request_bounds::ResetForTests();
}

// A part file that cannot be made for a permission error (a downloading
// folder the launcher may not write in: a real EACCES, with the thread's
// rights lowered to a user's) asks for elevation; anything else in its way
// (a folder under the part's name) refuses the download with a message and
// never asks for it.
TEST_F(FullDownload, APartFileThatCannotBeWrittenAsksForElevation)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray a = Pattern(500, 12);
    const QByteArray b = Pattern(50, 13);
    Serve("a.bin", a);
    Serve("b.bin", b);
    ServeList(Entry("a.bin", "a.bin", 500, Md5Hex(a)) + Entry("b.bin", "b.bin", 50, Md5Hex(b)));
    Configure(true);
    ASSERT_TRUE(QDir().mkpath(Local("downloading")));
    const QByteArray downloading = QFile::encodeName(Local("downloading"));
    const auto run = [&](DownloadFlow& flow, std::function<bool()> until = {}) {
        ::chmod(downloading.constData(), 0555);
        const UserFileRights user;
        EXPECT_TRUE(user.Ok());
        const Outcome outcome = Run(flow, std::move(until));
        ::chmod(downloading.constData(), 0755);
        return outcome;
    };

    // Not elevated: one relaunch, which ends the loop (the launcher quits).
    h.elevation.elevated = false;
    h.elevation.canElevate = true;
    {
        DownloadFlow flow;
        const Outcome outcome = run(flow, [&] { return !h.elevation.startedPrograms.isEmpty(); });
        EXPECT_EQ(h.elevation.startedPrograms.size(), 1);
    }
    // Elevated: each failed open is a retry, then the part is given up and
    // the flow goes on with the next file (which meets the same folder).
    m_patcher->m_bQuitting = false;
    h.elevation.elevated = true;
    scheduler.delays.clear();
    {
        DownloadFlow flow;
        const QString why = "its part file could not be written (Permission denied)";
        ExpectIncomplete(run(flow), {"a.bin (" + why + ")", "b.bin (" + why + ")"});
    }
    EXPECT_EQ(scheduler.delays.size(), 20u);
    EXPECT_EQ(h.elevation.startedPrograms.size(), 1);
    EXPECT_FALSE(QFile::exists(Local("a.bin")));
    EXPECT_FALSE(QFile::exists(Local("b.bin")));

    // A folder under the part's name: refused, never a reason to elevate.
    h.elevation.elevated = false;
    h.elevation.startedPrograms.clear();
    ASSERT_TRUE(QDir().mkpath(Local("downloading/a.bin.part000001")));
    DownloadFlow flow;
    ExpectFailure(Run(flow),
        "Refusing to download [" + QDir::toNativeSeparators(Local("a.bin")) +
            "]: Something else stands under its name!");
    EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
    EXPECT_FALSE(QFile::exists(Local("a.bin")));
    EXPECT_TRUE(QFileInfo(Local("downloading/a.bin.part000001")).isDir());
}

// A small file system for the join's full disk; where none can be mounted
// (not root, no mount namespace), the join's writes into that folder fail
// as a full disk through the test seam.
class SmallJoinFileSystem {
public:
    SmallJoinFileSystem(const QString& folder, qint64 bytes) : m_mount(folder, bytes)
    {
        if (!m_mount.Mounted())
            SetJoinWriteFaultForTest(QDir::fromNativeSeparators(folder), ENOSPC);
    }
    ~SmallJoinFileSystem() { Remove(); }
    void Remove()
    {
        m_mount.Remove();
        SetJoinWriteFaultForTest(QString(), 0);
    }

private:
    SmallFileSystem m_mount;
};

// The limit on the size of a file this process writes, for its lifetime.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_previous) == 0;
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    void Lift()
    {
        if (m_ok)
            (void)::setrlimit(RLIMIT_FSIZE, &m_previous);
        m_ok = false;
    }
    bool Ok() const { return m_ok; }

private:
    rlimit m_previous{};
    bool m_ok = false;
};

// Every way a file is given up, in one run of the real flow over real
// sockets: a folder at the target, bytes that fail their digest every time,
// a 404, a folder the player cannot write (elevated already: no relaunch),
// a full disk at the join (a 1 MiB file system), the file-size limit
// (ulimit -f: an error of that file, not the launcher's death). The flow goes
// on with the next file each time, downloads the one good file, and ends
// with one message naming each file given up and why, and a result that
// says so. Once the causes are gone, the next run downloads them all.
TEST_F(FullDownload, EachFileGivenUpIsNamedAndTheNextRunDownloadsIt)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray bad = Pattern(300, 21);
    const QByteArray gone = Pattern(200, 22);
    const QByteArray ro = Pattern(400, 23);
    const QByteArray full = Pattern(2 * M + 10, 24);
    const QByteArray big = Pattern(3 * M + 10, 25);
    const QByteArray ok = Pattern(500, 26);
    const QByteArray dir = Pattern(100, 27);
    Serve("dir.bin", dir);
    Serve("bad.bin", Pattern(300, 99));
    Serve("ro.bin", ro);
    Serve("full.bin", full);
    Serve("big.bin", big);
    Serve("ok.bin", ok);
    ServeList(Entry("dir.bin", "dir.bin", dir.size(), Md5Hex(dir)) +
        Entry("bad.bin", "bad.bin", bad.size(), Md5Hex(bad)) +
        Entry("gone.bin", "gone.bin", gone.size(), Md5Hex(gone)) +
        Entry("ro.bin", "ro\\x.bin", ro.size(), Md5Hex(ro)) +
        Entry("full.bin", "small/full.bin", full.size(), Md5Hex(full)) +
        Entry("big.bin", "big.bin", big.size(), Md5Hex(big)) +
        Entry("ok.bin", "ok.bin", ok.size(), Md5Hex(ok)));
    Configure(true);
    ASSERT_TRUE(QDir().mkpath(Local("dir.bin")));
    ASSERT_TRUE(QDir().mkpath(Local("ro")));
    const QByteArray roFolder = QFile::encodeName(Local("ro"));
    ASSERT_EQ(::chmod(roFolder.constData(), 0555), 0);
    SmallJoinFileSystem small(Local("small"), M);
    h.elevation.elevated = true;

    Outcome outcome;
    {
        FileSizeLimit limit(5 * M / 2);
        ASSERT_TRUE(limit.Ok());
        const UserFileRights user;
        ASSERT_TRUE(user.Ok());
        DownloadFlow flow;
        outcome = Run(flow);
    }
    ExpectIncomplete(outcome,
        {"dir.bin (a folder stands at its name)", "bad.bin (its bytes were wrong 4 times)",
            "gone.bin (the server answered 404 Not Found)",
            "ro\\x.bin (it could not be written (Permission denied))",
            "small/full.bin (it could not be written (No space left on device))",
            "big.bin (it could not be written (File too large))"});
    EXPECT_EQ(h.Read(Local("ok.bin")), ok);
    for (const char* name : {"bad.bin", "gone.bin", "ro/x.bin", "small/full.bin", "big.bin"})
        EXPECT_FALSE(QFile::exists(Local(name))) << name;
    EXPECT_TRUE(QFileInfo(Local("dir.bin")).isDir());
    EXPECT_FALSE(FileRequests().contains("/cdn/1.2.3/dir.bin"))
        << "not a byte for a file that cannot be placed";
    EXPECT_EQ(FileRequests().count("/cdn/1.2.3/bad.bin"), 4);
    EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
    QStringList left = QDir(Local("downloading")).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();

    // The causes gone, the next run downloads every one of them.
    small.Remove();
    ASSERT_EQ(::chmod(roFolder.constData(), 0755), 0);
    ASSERT_TRUE(QDir(Local("dir.bin")).removeRecursively());
    Serve("bad.bin", bad);
    Serve("gone.bin", gone);
    {
        DownloadFlow flow;
        ExpectComplete(Run(flow));
    }
    EXPECT_EQ(h.Read(Local("dir.bin")), dir);
    EXPECT_EQ(h.Read(Local("bad.bin")), bad);
    EXPECT_EQ(h.Read(Local("gone.bin")), gone);
    EXPECT_EQ(h.Read(Local("ro/x.bin")), ro);
    EXPECT_EQ(h.Read(Local("small/full.bin")), full);
    EXPECT_EQ(h.Read(Local("big.bin")), big);
}

// A folder the player cannot write where the target goes asks for
// elevation, as a part file that cannot be written does: one relaunch.
TEST_F(FullDownload, ATargetFolderThatCannotBeWrittenAsksForElevation)
{
    TrustTestCa trust;
    Start("[]", true);
    const QByteArray ro = Pattern(400, 23);
    Serve("ro.bin", ro);
    ServeList(Entry("ro.bin", "ro/x.bin", ro.size(), Md5Hex(ro)));
    Configure(true);
    ASSERT_TRUE(QDir().mkpath(Local("ro")));
    const QByteArray roFolder = QFile::encodeName(Local("ro"));
    ASSERT_EQ(::chmod(roFolder.constData(), 0555), 0);
    h.elevation.elevated = false;
    h.elevation.canElevate = true;
    {
        const UserFileRights user;
        ASSERT_TRUE(user.Ok());
        DownloadFlow flow;
        (void)Run(flow, [&] { return !h.elevation.startedPrograms.isEmpty(); });
    }
    ::chmod(roFolder.constData(), 0755);
    EXPECT_EQ(h.elevation.startedPrograms.size(), 1);
    EXPECT_FALSE(QFile::exists(Local("ro/x.bin")));
}

// Run as root on a player's installation (the elevated relaunch), what the
// full-client download makes there is the player's from the instant it
// exists: the downloading folder, each download's lock, part and state
// files, the joined file and the target's folders. Looked at while the
// download runs (what stands only for a moment included), after a quit
// half-way (the state file) and at the end.
TEST_F(FullDownload, AnElevatedDownloadMakesNothingOfRootsInAPlayersInstallation)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TrustTestCa trust;
    Start(R"([{"path": "/cdn/1.2.3/a.bin", "rate": 400000, "times": 2}])", true);
    const QByteArray a = Pattern(3 * M + 10, 41);
    const QByteArray b = Pattern(500, 42);
    Serve("a.bin", a);
    Serve("b.bin", b);
    ServeList(Entry("a.bin", "game\\data\\a.bin", a.size(), Md5Hex(a)) +
        Entry("b.bin", "b.bin", b.size(), Md5Hex(b)));
    Configure(true);
    const QByteArray launcher = QFile::encodeName(h.LauncherDir());
    ASSERT_EQ(::chown(launcher.constData(), testsupport::kPlanter, testsupport::kPlanter), 0);
    h.elevation.elevated = true;
    QSet<QString> foreign;
    QSet<QString> seen;
    const auto look = [&] {
        for (const QString& name : EntriesNotOwnedBy(h.LauncherDir(), testsupport::kPlanter))
            foreign.insert(name);
        QDirIterator it(h.LauncherDir(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            seen.insert(QDir(h.LauncherDir()).relativeFilePath(it.next()));
    };
    {
        // Quit while the first ranges trickle in: the state file is written.
        DownloadFlow flow;
        (void)Run(flow, [&] {
            look();
            return QFileInfo(Local("downloading/a.bin.part000001")).size() > 0;
        });
    }
    look();
    {
        DownloadFlow flow;
        bool complete = false;
        QObject::connect(&flow, &DownloadFlow::DownloadComplete, [&complete](bool ok) { complete = ok; });
        (void)Run(flow, [&] {
            look();
            return complete;
        });
        EXPECT_TRUE(complete);
    }
    look();
    ASSERT_EQ(::chown(launcher.constData(), 0, 0), 0);
    EXPECT_TRUE(foreign.isEmpty()) << QStringList(foreign.values()).join(' ').toStdString();
    EXPECT_EQ(h.Read(Local("game/data/a.bin")), a);
    EXPECT_EQ(h.Read(Local("b.bin")), b);
    for (const char* made : {"downloading", "downloading/a.bin.state", "downloading/a.bin.part000001", "game",
             "game/data", "game/data/a.bin"})
        EXPECT_TRUE(seen.contains(QString::fromLatin1(made))) << made << " never seen";
}

// A plain-HTTP list of 170,000 entries whose every target but the last's is
// there: refused once it meets the file it would download, holding no more
// than a small multiple of its bytes (a downloader was made for every entry
// before the list was judged: 668 MB).
TEST_F(FullDownload, ALargeUnauthenticatedListIsRefusedHoldingLittle)
{
    Start();
    constexpr int kEntries = 170000;
    const QByteArray entries =
        NumberedEntries(kEntries, "<File><From>a", "</From><To>a.bin</To><Size>5</Size><MD5>0</MD5></File>",
            "<File><From>b</From><To>b.bin</To><Size>5</Size><MD5>0</MD5></File>");
    ServeList(entries);
    ASSERT_TRUE(h.Write(Local("a.bin"), "12345"));
    Configure(false);
    // A debug line per entry skipped: not formatted, not kept by the test.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const testsupport::PeakMemory peak;
    DownloadFlow flow;
    const Outcome outcome = Run(flow);
    const long growthKiB = peak.GrowthKiB();
    QLoggingCategory::setFilterRules(QString());
    ExpectFailure(outcome,
        "Refusing to download game files from an unauthenticated list [" + h.Url("/cdn") +
            "/1.2.3/de_highres_download_list.xml]");
    EXPECT_TRUE(FileRequests().isEmpty());
    std::printf("list of %d entries (%d bytes): peak growth %ld KiB\n", kEntries,
        static_cast<int>(entries.size()), growthKiB);
    EXPECT_LT(growthKiB, 96 * 1024);
}

// Two launchers downloading the same file into one folder: the second waits
// for the first's lock and then finds the file in place (nothing fetched
// twice); with less patience than the first needs it says another launcher
// is downloading it, and touches none of the first one's files. Either way
// the first downloads the file whole.
TEST_F(FullDownload, TwoLaunchersOnOneDownload)
{
    TrustTestCa trust;
    Start(R"([{"path": "/cdn/1.2.3/slow.bin", "rate": 1048576}])", true);
    const QByteArray slow = Pattern(M + M / 2, 31);
    Serve("slow.bin", slow);
    ServeList(Entry("slow.bin", "slow.bin", slow.size(), Md5Hex(slow)));
    Configure(true);
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "the second waits" : "the second gives up");
        QFile::remove(Local("slow.bin"));
        const int previous = DownloadLock::SetPatience(waits ? 15000 : 300);
        const size_t before = h.Operator().Journal().size();
        DownloadFlow first;
        DownloadFlow second;
        QList<bool> firstCompletes;
        QList<bool> secondCompletes;
        QStringList secondFailures;
        QObject::connect(&first, &DownloadFlow::DownloadComplete, [&](bool done) { firstCompletes << done; });
        QObject::connect(
            &second, &DownloadFlow::DownloadComplete, [&](bool done) { secondCompletes << done; });
        QObject::connect(
            &second, &DownloadFlow::Failure, [&](const QString& text) { secondFailures << text; });
        for (DownloadFlow* flow : {&first, &second}) {
            QObject::connect(flow, &DownloadFlow::DownloaderCreated,
                [&](DownloadFileMultiThreaded* d) { d->SetRetryScheduler(scheduler.Get()); });
        }
        bool secondStarted = false;
        ASSERT_TRUE(RunUntil([&] { first.Go(); },
            [&] {
                // The second starts once the first is under way.
                if (!secondStarted && first.GetCurrentDownload() != nullptr &&
                    first.GetCurrentDownload()->GetBytesDownloaded() > 0) {
                    secondStarted = true;
                    second.Go();
                }
                return !firstCompletes.isEmpty() && !secondCompletes.isEmpty();
            }));
        DownloadLock::SetPatience(previous);
        EXPECT_EQ(firstCompletes, QList<bool>{true});
        EXPECT_EQ(h.Read(Local("slow.bin")), slow);
        if (waits) {
            EXPECT_EQ(secondCompletes, QList<bool>{true});
            EXPECT_TRUE(secondFailures.isEmpty()) << secondFailures.join(" | ").toStdString();
        } else {
            EXPECT_EQ(secondCompletes, QList<bool>{false});
            EXPECT_EQ(
                secondFailures, QStringList{Incomplete({"slow.bin (another launcher is downloading it)"})});
        }
        size_t fileRequests = 0;
        for (size_t i = before; i < h.Operator().Journal().size(); ++i)
            fileRequests += h.Operator().Journal()[i].path == "/cdn/1.2.3/slow.bin" ? 1 : 0;
        EXPECT_EQ(fileRequests, 2u) << "its two parts, once";
        EXPECT_TRUE(QDir(Local("downloading")).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

} // namespace
