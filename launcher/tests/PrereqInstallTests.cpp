// The prerequisite installers against the test operator: the list over the
// HTTPS listener (the test CA trusted), shell-script installers that write a
// marker file and exit with a chosen code, the machine registry hive in a
// temporary file. Which prerequisites run, how exit codes are judged, what a
// failure leads to with and without elevation, and the refusals of every
// installer that is not verified.

#include "RawDownloadHarness.h"
#include "TrustTestCa.h"
#include "core/UserSettings.h"
#include "testsupport/TestOperator.h"

#include "QtPrinters.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using testsupport::OperatorRequest;

namespace {

const QString kInstalledGuid = QStringLiteral("0A1B2C3D-1111-2222-3333-444455556666");
const QString kMissingGuid = QStringLiteral("FFFFFFFF-1111-2222-3333-444455556666");
const QString kPresentKey = QStringLiteral("SOFTWARE\\Runtime\\Present");
const QString kPrereqKey = QStringLiteral("URL.ReqSoftwareInstall");
const QString kHelp = QStringLiteral("https://help.nimra.example/install");

// One prerequisite and its installer script.
struct Prereq {
    QString name; // the FileName, also the script's marker name
    int exitCode = 0;
    QString successCodes = QStringLiteral("0");
    QString regKey;
    QString guid;
    bool deleteAfterInstall = false;
    QString helpUrl;
    QString args;
    // "crash": the script kills itself with SIGSEGV; "no interpreter": its
    // "#!" line names a program that does not exist.
    QString behaviour;
    // null: the right digest (upper case); empty: no SHA256 element.
    std::optional<QString> sha256;
    int padding = 0; // bytes of a comment line that make the script larger
};

Prereq Named(const QString& name)
{
    Prereq p;
    p.name = name;
    return p;
}

// The installer's own name: what the operator serves and the marker is named after.
QString Base(const QString& name)
{
    return name.mid(name.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1);
}

QByteArray Script(const Prereq& p)
{
    const QByteArray marker = Base(p.name).toUtf8() + ".marker";
    QByteArray text =
        p.behaviour == QLatin1String("no interpreter") ? "#!/nonexistent/interpreter\n" : "#!/bin/sh\n";
    text += "# installer " + p.name.toUtf8() + "\n";
    text += "echo run >> " + marker + "\n";
    text += "for a in \"$@\"; do echo \"[$a]\" >> " + marker + "; done\n";
    if (p.behaviour == QLatin1String("crash"))
        text += "kill -SEGV $$\n";
    text += "exit " + QByteArray::number(p.exitCode) + "\n";
    if (p.padding > 0)
        text += "# " + QByteArray(p.padding, 'x') + "\n";
    return text;
}

class PrereqInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.IsValid());
        h.StartOperator("[]", true);
        ASSERT_TRUE(Serve(QStringLiteral("list.xml"), RawDownloadHarness::ListXml("")));
        ASSERT_TRUE(h.Write(h.MachineHivePath(),
            "[SOFTWARE\\Installer\\Products]\n{" + kInstalledGuid.toUtf8() + "}=Runtime\n[" +
                kPresentKey.toUtf8() + "]\n"));
        RawDownloadHarness::SetValue(
            QStringLiteral("URL.DownloadFilesList"), h.Url(QStringLiteral("/files/list.xml")));
        RawDownloadHarness::SetValue(kPrereqKey, h.TlsUrl(QStringLiteral("/files/ReqSoftware.xml")));
        h.AnnounceConfigCurrent();
    }

    bool Serve(const QString& name, const QByteArray& content)
    {
        const QString path = h.OperatorDir() + QStringLiteral("/files/") + name;
        return h.Write(path, content) && RawDownloadHarness::SetTime(path, 1000000000);
    }

    // Serves the scripts and the list naming them.
    void ServePrereqs(const QList<Prereq>& prereqs)
    {
        QByteArray entries;
        for (const Prereq& p : prereqs) {
            const QByteArray script = Script(p);
            ASSERT_TRUE(Serve(Base(p.name), script));
            QByteArray extra = "    <SuccessCodes>" + p.successCodes.toUtf8() + "</SuccessCodes>\n";
            const QString digest =
                QString::fromLatin1(QCryptographicHash::hash(script, QCryptographicHash::Sha256).toHex())
                    .toUpper();
            const QString sha = p.sha256.value_or(digest);
            if (!sha.isEmpty())
                extra += "    <SHA256>" + sha.toUtf8() + "</SHA256>\n";
            if (!p.regKey.isEmpty())
                extra += "    <RegKey>" + p.regKey.toUtf8() + "</RegKey>\n";
            if (!p.guid.isEmpty())
                extra += "    <Guid>" + p.guid.toUtf8() + "</Guid>\n";
            if (p.deleteAfterInstall)
                extra += "    <DeleteAfterInstall>true</DeleteAfterInstall>\n";
            if (!p.helpUrl.isEmpty())
                extra += "    <HelpUrl>" + p.helpUrl.toHtmlEscaped().toUtf8() + "</HelpUrl>\n";
            if (!p.args.isEmpty())
                extra += "    <CommandArgs>" + p.args.toHtmlEscaped().toUtf8() + "</CommandArgs>\n";
            entries += RawDownloadHarness::FileXml(
                p.name, h.TlsUrl(QStringLiteral("/files/") + Base(p.name)), extra);
        }
        ASSERT_TRUE(Serve(QStringLiteral("ReqSoftware.xml"), RawDownloadHarness::ListXml(entries)));
    }

    QString Local(const QString& name) const { return h.LauncherDir() + QLatin1Char('/') + name; }
    // How often the installer ran.
    int Runs(const QString& name) const
    {
        return h.Read(Local(Base(name) + QStringLiteral(".marker"))).count("run\n");
    }
    // The If-Modified-Since values of the requests for files/<name> ("-" for none).
    QStringList Since(const QString& name)
    {
        QStringList values;
        for (const OperatorRequest& request : h.Operator().Journal()) {
            if (QString::fromStdString(request.path) == QStringLiteral("/files/") + name)
                values << QString::fromStdString(request.Header("If-Modified-Since").value_or("-"));
        }
        return values;
    }
    void SetElevation(bool elevated, bool canElevate)
    {
        h.elevation.elevated = elevated;
        h.elevation.canElevate = canElevate;
        h.elevation.startedPrograms.clear();
    }

    TrustTestCa trust;
    RawDownloadHarness h;
};

void ExpectComplete(const RawDownloadHarness::Outcome& outcome)
{
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join(" | ").toStdString();
    EXPECT_EQ(outcome.completes, QList<bool>{true});
    ASSERT_FALSE(outcome.statuses.isEmpty());
    EXPECT_EQ(outcome.statuses.last(), QStringLiteral("Content download complete!"));
    EXPECT_EQ(outcome.finalProgress, RDFProgress_Complete);
}

void ExpectFailed(const RawDownloadHarness::Outcome& outcome, const QString& text)
{
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.failures, QStringList{text});
    EXPECT_EQ(outcome.completes, QList<bool>{false});
    EXPECT_EQ(outcome.finalProgress, RDFProgress_Failed);
}

TEST_F(PrereqInstall, WhichPrerequisitesRun)
{
    Prereq a = Named(QStringLiteral("a.sh"));
    a.regKey = kPresentKey;
    a.guid = kMissingGuid; // the Guid alone decides
    a.args = QStringLiteral("/q \"two words\" /norestart");
    Prereq b = Named(QStringLiteral("redist\\b.sh")); // neither: at every start
    b.exitCode = 194; // 3010 ("restart needed") cannot be an 8-bit exit status
    b.successCodes = QStringLiteral("0,194");
    Prereq c = Named(QStringLiteral("c.sh"));
    c.regKey = kPresentKey;
    Prereq d = Named(QStringLiteral("d.sh"));
    d.regKey = QStringLiteral("SOFTWARE\\Missing");
    d.guid = kInstalledGuid;
    ServePrereqs({a, b, c, d});

    for (const bool elevated : {true, false}) {
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        SetElevation(elevated, true);
        QFile::remove(Local(QStringLiteral("a.sh.marker")));
        QFile::remove(Local(QStringLiteral("b.sh.marker")));
        for (int run = 1; run <= 2; ++run) {
            const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
            ExpectComplete(outcome);
            EXPECT_EQ(outcome.progress, (QList<int>{1, 2, 4, 5, 6, 7}));
            EXPECT_TRUE(outcome.statuses.contains(QStringLiteral("Installing \"a.sh file\"...")));
            EXPECT_TRUE(outcome.statuses.contains(QStringLiteral("Installing \"redist\\b.sh file\"...")));
            EXPECT_EQ(Runs(QStringLiteral("a.sh")), run);
            EXPECT_EQ(Runs(QStringLiteral("redist/b.sh")), run);
            EXPECT_FALSE(QFile::exists(Local(QStringLiteral("c.sh"))));
            EXPECT_FALSE(QFile::exists(Local(QStringLiteral("d.sh"))));
            EXPECT_EQ(RawDownloadHarness::Mode(Local(QStringLiteral("a.sh"))), 0755u);
            EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
            EXPECT_TRUE(h.opened.Opened().isEmpty());
        }
        // The arguments arrive split as on a command line, no shell between.
        EXPECT_TRUE(h.Read(Local(QStringLiteral("a.sh.marker")))
                        .startsWith("run\n[/q]\n[two words]\n[/norestart]\nrun\n"));
    }
    // The second and later runs ask conditionally; the 304 keeps the stored
    // copy, which is hashed again and run.
    EXPECT_EQ(Since(QStringLiteral("b.sh")).mid(0, 1), QStringList{"-"});
    EXPECT_EQ(Since(QStringLiteral("b.sh")).mid(1),
        (QStringList{"Sun, 09 Sep 2001 01:46:40 GMT", "Sun, 09 Sep 2001 01:46:40 GMT",
            "Sun, 09 Sep 2001 01:46:40 GMT"}));
    for (const OperatorRequest& request : h.Operator().Journal()) {
        EXPECT_EQ(request.scheme, request.path == "/files/list.xml" ? "http" : "https") << request.path;
        EXPECT_NE(request.path, "/files/c.sh");
        EXPECT_NE(request.path, "/files/d.sh");
    }
}

// The installer a run verified is the installer it runs, and a link is
// never a reason to elevate. The launcher hashes the stored installer
// (through a descriptor it opened without a link) and then starts it by its
// path; a process puts a link at the installer's folder once the hashing
// began (the real folder moved aside). Elevated, with the link leading to a
// folder of its own holding another script under the same name: that
// script must not run (the link followed by an elevated run, an unverified
// program started). Not elevated, with the link leading nowhere: the
// installer that cannot start must not make the launcher restart elevated.
TEST_F(PrereqInstall, TheInstallerRunIsTheInstallerVerifiedEvenWhenItsFolderTurnsIntoALink)
{
    // Long enough to take a moment to hash: the script, then padding after its exit.
    const QByteArray script =
        "#!/bin/sh\necho run >> inst.sh.marker\nexit 0\n" + QByteArray(48 * 1024 * 1024, '#') + "\n";
    ASSERT_TRUE(Serve(QStringLiteral("inst.sh"), script));
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(script, QCryptographicHash::Sha256).toHex());
    ASSERT_TRUE(Serve(QStringLiteral("ReqSoftware.xml"),
        RawDownloadHarness::ListXml(RawDownloadHarness::FileXml(QStringLiteral("pre\\inst.sh"),
            h.TlsUrl(QStringLiteral("/files/inst.sh")),
            "    <SuccessCodes>0</SuccessCodes>\n    <SHA256>" + digest.toUtf8() + "</SHA256>\n"))));
    const QString other = h.OutsideDir() + QStringLiteral("/other");
    ASSERT_TRUE(h.Write(other + QStringLiteral("/inst.sh"),
        "#!/bin/sh\necho unverified >> " + QFile::encodeName(h.OutsideDir()) + "/ran\nexit 0\n"));
    ASSERT_TRUE(QFile::setPermissions(other + QStringLiteral("/inst.sh"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const struct {
        const char* name;
        bool elevated;
        QString leadsTo;
    } cases[] = {
        {"elevated, a link to another folder", true, other},
        {"not elevated, a dangling link", false, h.OutsideDir() + QStringLiteral("/nowhere")},
    };
    const QString installer = Local(QStringLiteral("pre/inst.sh"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Local(QStringLiteral("pre")));
        QDir(Local(QStringLiteral("pre"))).removeRecursively();
        QDir(Local(QStringLiteral("pre.moved"))).removeRecursively();
        QFile::remove(h.OutsideDir() + QStringLiteral("/ran"));
        UserSettings::RemoveDownloadRecord(QStringLiteral("pre\\inst.sh"));
        SetElevation(c.elevated, true);
        // The other process: once the stored installer is open (the
        // hashing), the folder moves aside and a link takes its name.
        std::atomic<bool> watching{true};
        std::atomic<bool> turned{false};
        std::thread other_process([&] {
            while (watching.load() && !turned.load()) {
                QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files);
                while (fds.hasNext()) {
                    if (QFileInfo(fds.next()).symLinkTarget() != installer)
                        continue;
                    turned =
                        QFile::rename(Local(QStringLiteral("pre")), Local(QStringLiteral("pre.moved"))) &&
                        QFile::link(c.leadsTo, Local(QStringLiteral("pre")));
                    break;
                }
                if (!turned)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        watching = false;
        other_process.join();
        ASSERT_TRUE(turned) << "the folder was never turned";
        EXPECT_FALSE(QFile::exists(h.OutsideDir() + QStringLiteral("/ran")))
            << "the launcher ran the script the link led to: "
            << h.Read(h.OutsideDir() + QStringLiteral("/ran")).toStdString();
        EXPECT_TRUE(h.elevation.startedPrograms.isEmpty())
            << "elevation was asked for: " << outcome.warnings.join(" | ").toStdString();
        EXPECT_FALSE(outcome.timedOut);
    }
}

TEST_F(PrereqInstall, DeleteAfterInstall)
{
    Prereq p = Named(QStringLiteral("once.sh"));
    p.deleteAfterInstall = true;
    ServePrereqs({p});
    for (int run = 1; run <= 2; ++run) {
        ExpectComplete(h.RunNewFlow());
        EXPECT_EQ(Runs(QStringLiteral("once.sh")), run);
        EXPECT_FALSE(QFile::exists(Local(QStringLiteral("once.sh"))));
    }
    // A time was stored, but the file is gone: a full download each time.
    EXPECT_TRUE(RawDownloadHarness::StoredTime(QStringLiteral("once.sh")).isValid());
    EXPECT_EQ(Since(QStringLiteral("once.sh")), (QStringList{"-", "-"}));
}

TEST_F(PrereqInstall, FailedInstallers)
{
    const struct Kind {
        const char* name;
        int exitCode;
        QString successCodes;
        QString behaviour;
        QString warning;
        bool helpWhenNotElevated;
        // An installer that ran and failed may lack administrator rights; one
        // that could not start is not helped by them.
        bool elevates;
    } kinds[] = {
        {"unexpected exit code", 194, QStringLiteral("0, 194"), {},
            QStringLiteral("Installer returned unexpected result code: 194"), true, true},
        {"empty success codes", 0, QString(), {},
            QStringLiteral("Installer returned unexpected result code: 0"), true, true},
        {"crash", 0, QStringLiteral("0"), QStringLiteral("crash"), QStringLiteral("Installer crashed"), true,
            true},
        {"cannot start", 0, QStringLiteral("0"), QStringLiteral("no interpreter"),
            QStringLiteral("Installer failed"), false, false},
    };
    const struct Mode {
        const char* name;
        bool elevated;
        bool canElevate;
    } modes[] = {
        {"elevated", true, true}, {"not elevated", false, true}, {"unable to elevate", false, false}};
    for (const Kind& kind : kinds) {
        for (const Mode& mode : modes) {
            SCOPED_TRACE(std::string(kind.name) + ", " + mode.name);
            Prereq bad = Named(QStringLiteral("bad.sh"));
            bad.exitCode = kind.exitCode;
            bad.successCodes = kind.successCodes;
            bad.behaviour = kind.behaviour;
            bad.helpUrl = kHelp;
            Prereq good = Named(QStringLiteral("good.sh"));
            ServePrereqs({bad, good});
            // Served with the same time as the last case's scripts: without
            // the local copies, each is downloaded afresh.
            for (const char* name : {"bad.sh", "good.sh", "good.sh.marker"})
                QFile::remove(Local(QString::fromLatin1(name)));
            SetElevation(mode.elevated, mode.canElevate);
            UrlOpenerRecorder opened;

            const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
            EXPECT_TRUE(outcome.warnings.contains(kind.warning))
                << outcome.warnings.join(" | ").toStdString();
            EXPECT_TRUE(outcome.criticals.contains(QStringLiteral("Failed to install [bad.sh]!")));
            const bool help = mode.elevated || kind.helpWhenNotElevated;
            EXPECT_EQ(opened.Opened(), help ? QList<QUrl>{QUrl(kHelp)} : QList<QUrl>());
            if (!mode.elevated && mode.canElevate && kind.elevates) {
                // One relaunch, and nothing further while the launcher exits.
                EXPECT_EQ(h.elevation.startedPrograms.size(), 1);
                EXPECT_EQ(outcome.loopResult, 0);
                EXPECT_EQ(Runs(QStringLiteral("good.sh")), 0);
                EXPECT_TRUE(outcome.failures.isEmpty());
                EXPECT_TRUE(outcome.completes.isEmpty());
            } else {
                EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
                EXPECT_EQ(Runs(QStringLiteral("good.sh")), 1);
                ExpectFailed(outcome, QStringLiteral("Failed to install [bad.sh]!"));
            }
        }
    }
}

TEST_F(PrereqInstall, UnverifiedInstallersAreRefused)
{
    const QString refusal = QStringLiteral("Refusing to run unverified installer [x.sh]");
    const struct Case {
        const char* name;
        std::optional<QString> sha256;
        bool listOverHttp;
        bool addressFromUnverifiedServerCopy;
        bool storedBefore = false;
    } cases[] = {
        {"no SHA256", QString(), false, false},
        {"wrong SHA256", QString(64, QLatin1Char('0')), false, false},
        {"list over plain http", std::nullopt, true, false},
        {"list over plain http, a runnable copy stored before", std::nullopt, true, false, true},
        {"list address from a server copy fetched over http", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Local(QStringLiteral("x.sh")));
        QFile::remove(Local(QStringLiteral("x.sh.marker")));
        Prereq x = Named(QStringLiteral("x.sh"));
        x.sha256 = c.sha256;
        x.helpUrl = kHelp;
        ServePrereqs({x});
        const QString https = h.TlsUrl(QStringLiteral("/files/ReqSoftware.xml"));
        RawDownloadHarness::SetValue(kPrereqKey,
            c.listOverHttp ? h.Url(QStringLiteral("/files/ReqSoftware.xml")) : https,
            c.addressFromUnverifiedServerCopy ? Config::ValueOrigin::ServerUnverified
                                              : Config::ValueOrigin::ServerVerified);
        SetElevation(false, true);
        UrlOpenerRecorder opened;
        const QByteArray stored = "#!/bin/sh\necho stored >> x.sh.marker\n";
        if (c.storedBefore) {
            ASSERT_TRUE(h.Write(Local(QStringLiteral("x.sh")), stored));
            ASSERT_TRUE(QFile::setPermissions(Local(QStringLiteral("x.sh")),
                QFile::permissions(Local(QStringLiteral("x.sh"))) | QFileDevice::ExeOwner));
        }
        const size_t requestsBefore = Since(QStringLiteral("x.sh")).size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        ExpectFailed(outcome, refusal);
        EXPECT_TRUE(outcome.warnings.contains(refusal));
        EXPECT_EQ(Runs(QStringLiteral("x.sh")), 0);
        EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
        EXPECT_TRUE(opened.Opened().isEmpty());
        // A copy that fails its digest goes with its time. What could
        // never be verified (no trusted digest) is not even fetched: a copy
        // stored before stays, not runnable.
        const bool mismatch = c.sha256.has_value() ? !c.sha256->isEmpty()
                                                   : !c.listOverHttp && !c.addressFromUnverifiedServerCopy;
        if (mismatch) {
            EXPECT_FALSE(QFile::exists(Local(QStringLiteral("x.sh"))));
            EXPECT_FALSE(RawDownloadHarness::StoredTime(QStringLiteral("x.sh")).isValid());
        } else {
            EXPECT_EQ(Since(QStringLiteral("x.sh")).size(), requestsBefore) << "never requested";
            EXPECT_EQ(QFile::exists(Local(QStringLiteral("x.sh"))), c.storedBefore);
            if (c.storedBefore) {
                EXPECT_EQ(h.Read(Local(QStringLiteral("x.sh"))), stored);
                EXPECT_EQ(RawDownloadHarness::Mode(Local(QStringLiteral("x.sh"))) & 0111u, 0u);
            }
        }
    }
}

TEST_F(PrereqInstall, ADamagedDownloadIsFetchedAgainOnTheNextRun)
{
    // The first transfer of the installer has the right length and time but
    // other bytes.
    h.StartOperator(R"([{"path": "/files/x.sh", "garbage": true, "times": 1}])", true);
    RawDownloadHarness::SetValue(
        QStringLiteral("URL.DownloadFilesList"), h.Url(QStringLiteral("/files/list.xml")));
    RawDownloadHarness::SetValue(kPrereqKey, h.TlsUrl(QStringLiteral("/files/ReqSoftware.xml")));
    ServePrereqs({Named(QStringLiteral("x.sh"))});
    SetElevation(false, true);

    const QString refusal = QStringLiteral("Refusing to run unverified installer [x.sh]");
    ExpectFailed(h.RunNewFlow(), refusal);
    EXPECT_EQ(Runs(QStringLiteral("x.sh")), 0);
    EXPECT_FALSE(QFile::exists(Local(QStringLiteral("x.sh"))));
    EXPECT_FALSE(RawDownloadHarness::StoredTime(QStringLiteral("x.sh")).isValid());

    // The next run downloads it whole (no If-Modified-Since) and installs it;
    // the one after that asks conditionally again.
    for (int run = 1; run <= 2; ++run) {
        ExpectComplete(h.RunNewFlow());
        EXPECT_EQ(Runs(QStringLiteral("x.sh")), run);
    }
    EXPECT_EQ(Since(QStringLiteral("x.sh")), (QStringList{"-", "-", "Sun, 09 Sep 2001 01:46:40 GMT"}));

    // A stored copy altered since (same size and time, other bytes) is never
    // asked about: the server's "not modified" would have kept it, to be
    // refused at every start. It is fetched whole and runs.
    QByteArray bytes = h.Read(Local(QStringLiteral("x.sh")));
    bytes.replace("exit 0", "exit 1");
    ASSERT_TRUE(h.Write(Local(QStringLiteral("x.sh")), bytes));
    ExpectComplete(h.RunNewFlow());
    EXPECT_EQ(Runs(QStringLiteral("x.sh")), 3);
    EXPECT_EQ(Since(QStringLiteral("x.sh")).last(), QStringLiteral("-"));
    EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
}

// A content list over plain HTTP writes a file under an installer's name,
// with its own bytes and a Last-Modified far ahead. The verified download of
// the installer never sends that time: asked with it, the server answered
// "not modified" and the installer was refused at every start until the
// server's file changed. So the installer is fetched whole, verified and
// run, and later runs ask with the verified download's own time.
TEST_F(PrereqInstall, AVerifiedDownloadNeverSendsATimeAPlainListSet)
{
    const QString planted = QStringLiteral("#!/bin/sh\necho planted\n");
    const QString path = h.OperatorDir() + QStringLiteral("/files/planted.sh");
    ASSERT_TRUE(h.Write(path, planted.toUtf8()));
    ASSERT_TRUE(RawDownloadHarness::SetTime(path, 4102444800)); // 2100-01-01
    ASSERT_TRUE(Serve(QStringLiteral("list.xml"),
        RawDownloadHarness::ListXml(RawDownloadHarness::FileXml(
            QStringLiteral("x.sh"), h.Url(QStringLiteral("/files/planted.sh"))))));
    ServePrereqs({Named(QStringLiteral("x.sh"))});
    SetElevation(false, true);

    ExpectComplete(h.RunNewFlow());
    EXPECT_EQ(Runs(QStringLiteral("x.sh")), 1);
    EXPECT_EQ(Since(QStringLiteral("planted.sh")), QStringList{"-"});
    EXPECT_EQ(Since(QStringLiteral("x.sh")), QStringList{"-"}) << "fetched whole";
    EXPECT_TRUE(UserSettings::GetDownloadRecord(QStringLiteral("x.sh")).authenticated);

    // Without the plain list, the verified download asks with its own time.
    ASSERT_TRUE(Serve(QStringLiteral("list.xml"), RawDownloadHarness::ListXml("")));
    ExpectComplete(h.RunNewFlow());
    EXPECT_EQ(Runs(QStringLiteral("x.sh")), 2);
    EXPECT_EQ(Since(QStringLiteral("x.sh")), (QStringList{"-", "Sun, 09 Sep 2001 01:46:40 GMT"}));
    EXPECT_TRUE(h.elevation.startedPrograms.isEmpty());
}

// The prerequisite list is bounded as a whole too: its entries (read no
// further than the bound), the bytes its installers come to and the time
// they take. Past a bound it is cut there: the player is told, only the
// installers downloaded whole run (one cut half-way is neither stored nor
// run, and leaves no temporary file), and the flow ends failed with the
// cut's text.
TEST_F(PrereqInstall, APrerequisiteListIsCutAtItsBounds)
{
    constexpr qint64 M = qint64(1) << 20;
    h.StartOperator(R"([{"path": "/files/slow-b.sh", "rate": 4000}])", true);
    RawDownloadHarness::SetValue(
        QStringLiteral("URL.DownloadFilesList"), h.Url(QStringLiteral("/files/list.xml")));
    RawDownloadHarness::SetValue(kPrereqKey, h.TlsUrl(QStringLiteral("/files/ReqSoftware.xml")));
    const RawDownloadFlow::ListBounds unbounded{4096, qint64(1) << 40, 600000};
    const struct {
        const char* what;
        RawDownloadFlow::ListBounds bounds;
        const char* prefix; // of the three installers' names
        int padding; // of each script
        QStringList run; // the installers that run
        QStringList requested; // the installers asked for
        QString cut;
    } rows[] = {
        {"more entries than the bound", {2, qint64(1) << 40, 600000}, "count", 0,
            {"count-a.sh", "count-b.sh"}, {"count-a.sh", "count-b.sh"},
            QStringLiteral(
                "The download list was cut: it names more than 2 files; only the first 2 were downloaded!")},
        {"installers past the bytes left", {256, M, 600000}, "bytes", int(M * 6 / 10), {"bytes-a.sh"},
            {"bytes-a.sh", "bytes-b.sh"},
            QStringLiteral("The download list was cut: its files come to more than 1 MiB!")},
        {"installers that take longer than the bound", {256, qint64(1) << 40, 1000}, "slow", 20000,
            {"slow-a.sh"}, {"slow-a.sh", "slow-b.sh"},
            QStringLiteral("The download list was cut: its files took longer than 1 seconds!")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QList<Prereq> prereqs;
        QStringList names;
        for (const char* letter : {"a", "b", "c"}) {
            Prereq p =
                Named(QStringLiteral("%1-%2.sh").arg(QLatin1String(row.prefix), QLatin1String(letter)));
            p.padding = row.padding;
            p.guid = kMissingGuid;
            names << p.name;
            prereqs << p;
        }
        ServePrereqs(prereqs);
        RawDownloadFlow::SetListBoundsForTest(unbounded, row.bounds);
        const size_t before = h.Operator().Journal().size();
        const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
        RawDownloadFlow::ResetListBoundsForTest();
        ExpectFailed(outcome, row.cut);
        EXPECT_TRUE(outcome.statuses.contains(row.cut)) << "told when it happens";
        QStringList requested;
        const std::vector<OperatorRequest> journal = h.Operator().Journal();
        for (size_t i = before; i < journal.size(); ++i) {
            const QString path = QString::fromStdString(journal[i].path);
            if (path.endsWith(QLatin1String(".sh")))
                requested << path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        }
        EXPECT_EQ(requested, row.requested);
        for (const QString& name : names) {
            SCOPED_TRACE(name.toStdString());
            const bool ran = row.run.contains(name);
            EXPECT_EQ(Runs(name), ran ? 1 : 0);
            EXPECT_EQ(QFileInfo::exists(Local(name)), ran) << "only what was downloaded whole is stored";
            EXPECT_FALSE(QFileInfo::exists(Local(name + QStringLiteral(".tmp"))));
        }
    }
}

TEST_F(PrereqInstall, NothingToInstallCompletes)
{
    // An empty list.
    ASSERT_TRUE(Serve(QStringLiteral("ReqSoftware.xml"), RawDownloadHarness::ListXml("")));
    const RawDownloadHarness::Outcome empty = h.RunNewFlow();
    ExpectComplete(empty);
    EXPECT_EQ(empty.progress, (QList<int>{1, 2, 4, 7}));

    // Every prerequisite installed.
    Prereq a = Named(QStringLiteral("a.sh"));
    a.guid = kInstalledGuid;
    Prereq b = Named(QStringLiteral("b.sh"));
    b.regKey = kPresentKey;
    ServePrereqs({a, b});
    ExpectComplete(h.RunNewFlow());
    EXPECT_EQ(h.Operator().Journal().back().path, "/files/ReqSoftware.xml");
}

TEST_F(PrereqInstall, HelpPageOnlyOverTheWeb)
{
    Prereq bad = Named(QStringLiteral("bad.sh"));
    bad.exitCode = 3;
    bad.helpUrl = QStringLiteral("file:///etc/passwd");
    ServePrereqs({bad});
    SetElevation(true, true);
    UrlOpenerRecorder opened;
    const RawDownloadHarness::Outcome outcome = h.RunNewFlow();
    ExpectFailed(outcome, QStringLiteral("Failed to install [bad.sh]!"));
    EXPECT_TRUE(opened.Opened().isEmpty());
    bool refused = false;
    for (const QString& warning : outcome.warnings)
        refused = refused || warning.startsWith(QStringLiteral("UrlOpener::Open - refusing to open"));
    EXPECT_TRUE(refused) << outcome.warnings.join(" | ").toStdString();

    const struct {
        const char* url;
        bool openable;
    } urls[] = {
        {"https://help.example/a", true},
        {"HTTP://help.example/a", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://help.example/", false},
        {"https://", false},
        {"", false},
        {"nimra://run", false},
    };
    for (const auto& u : urls) {
        EXPECT_EQ(UrlOpener::IsOpenable(QUrl(QString::fromLatin1(u.url))), u.openable) << u.url;
        EXPECT_EQ(UrlOpener::Open(QUrl(QString::fromLatin1(u.url))), u.openable) << u.url;
    }
    EXPECT_EQ(opened.Opened().size(), 2);
}

} // namespace
