// The whole patch run in one process: the main window built as the start-up
// builds it, the data-centre request to the test operator, a PatchFlow
// driving the built libfettle.so, which patches a temporary install's files
// from the operator's file routes (laid out by tests/operator/patchfixture.py)
// and its dat files through the stand-in dat library, and hands over to the
// stand-in self-patcher through rundll32. The install's libraries, each
// case's fixture and routes and the comparison with its trees come from
// PatchRunSetup (shared with the launcher end to end).
//
// The patch client library is loaded once per process and never unloaded,
// so every case of the suite shares one temporary install (made in
// SetUpTestSuite): each case empties it of everything but the launcher's
// own files and writes its own "before" tree. A variant with another dat
// library is a suite deriving from PatchRunE2E whose SetUpTestSuite sets
// s_datLibrary first; it runs in a test process of its own (a CTest entry
// with its --gtest_filter).

#include "DataPatchScenario.h"
#include "ElevationFake.h"
#include "MessageRecorder.h"
#include "PatchRunSetup.h"
#include "PatchRunWindow.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "core/Config.h"
#include "core/LauncherLog.h"
#include "core/LauncherUtils.h"
#include "core/UserSettings.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/PatchFlow.h"
#include "standins/StandInControl.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <online/ResultCodes.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;
using Tree = PatchRunSetup::Tree;

const std::string kDataCenterPath = "/GLS.DataCenterServer/Service.asmx";
const std::string kConfigPath = "/config/launcher.config";
// Far above what a run takes; a run that hangs fails here, not at CTest's
// time-out.
constexpr int kRunDeadlineMs = 30000;

// What one case serves: the generator's case (PatchRunScenario; its data
// checks empty: the suite's, PatchRunE2E::s_dataChecks) and the services
// around it.
struct E2EScenario : PatchRunScenario {
    // The data centre's patch server and the data-centre service's address.
    std::string patchServer = "{base}";
    std::string dataCenterHost; // empty: the operator itself
    std::string configServer = "{base}/config/launcher.config";
    // Proxy credentials: the run goes through the operator's recording proxy.
    std::string proxyUser;
    std::string proxyPassword;
};

class PatchRunE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestApplication();
        s_install = new TempInstall(TempInstall::Binary::None);
        ASSERT_TRUE(s_install->IsValid()) << s_install->Error().toStdString();
        ASSERT_NO_FATAL_FAILURE(PatchRunSetup::InstallLibraries(*s_install, s_datLibrary, &s_standIn));
    }
    static void TearDownTestSuite()
    {
        if (s_standIn != nullptr)
            s_standIn->JoinThreads();
        delete s_install;
        s_install = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_install, nullptr);
        m_case = s_install->Root() + QStringLiteral("/cases/%1").arg(++s_cases);
        ASSERT_NO_FATAL_FAILURE(EmptyInstall());
        // Beside the install: nothing a run does may touch these.
        ASSERT_TRUE(s_install->WriteFile(QStringLiteral("victim"), "victim\n"));
        ASSERT_TRUE(s_install->WriteFile(QStringLiteral("sentinel/keep.txt"), "sentinel\n"));
        m_sentinels = Sentinels();
        ASSERT_EQ(m_sentinels.size(), 2u) << PatchRunSetup::Names(m_sentinels);
        m_elevation.canElevate = false;
        qunsetenv("ELD_RENEWER_RECORD");
    }
    void TearDown() override
    {
        if (s_standIn != nullptr)
            s_standIn->JoinThreads();
        delete m_flow;
        m_flow = nullptr;
        m_window.reset();
        m_operator.reset();
        qunsetenv("ELD_RENEWER_RECORD");
        qunsetenv("CORVANE_PASSWORD");
        qInstallMessageHandler(nullptr);
        QLoggingCategory::setFilterRules(QString());
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    // Removes what an earlier case left in the install folder.
    static void EmptyInstall()
    {
        QDir install(s_install->InstallDir());
        for (const QFileInfo& entry :
            install.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (PatchRunSetup::kLauncherFiles.contains(entry.fileName()))
                continue;
            const bool removed =
                entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath());
            ASSERT_TRUE(removed) << entry.filePath().toStdString();
        }
    }

    // Runs the generator, writes the "before" tree, starts the operator with
    // the patch server, the file and iteration routes, the data centre and
    // the configuration, and scripts the stand-in dat library.
    void Generate(const E2EScenario& scenario = E2EScenario())
    {
        m_scenario = scenario;
        if (m_scenario.dataChecks.empty())
            m_scenario.dataChecks = s_dataChecks;
        std::string routes;
        ASSERT_NO_FATAL_FAILURE(PatchRunSetup::GenerateCase(m_case, m_scenario, &routes));
        ASSERT_NO_FATAL_FAILURE(PatchRunSetup::InstallBefore(*s_install, m_case));
        std::string json = "{";
        if (!scenario.proxyUser.empty()) {
            json += R"("proxy": {"user": )" + JsonValue::Quote(scenario.proxyUser) + R"(, "password": )" +
                JsonValue::Quote(scenario.proxyPassword) + "}, ";
        }
        json += R"("routes": [)" + routes + R"(, {"prefix": )" + JsonValue::Quote(kDataCenterPath) +
            R"(, "service": "datacenter"}, {"prefix": )" + JsonValue::Quote(kConfigPath) +
            R"(, "service": "launcher_config"}], "game": {"name": "NIMRA",
            "datacenters": [{"name": "Nimra", "patch_server": )" +
            JsonValue::Quote(scenario.patchServer) + R"(, "launcher_configuration_server": )" +
            JsonValue::Quote(scenario.configServer) + R"(, "worlds": [{"name": "Alpha"}]}],
            "launcher_config": {"DataCenter.DefaultCenter": "Nimra"}}})";
        m_operator = std::make_unique<TestOperator>(json);
        m_operatorDir = QString::fromStdString(m_operator->Dir().string());

        PatchRunSetup::ScriptOneIteration(s_standIn);
    }

    // The main window with the configuration naming the operator's data
    // centre, the player asked before downloads (and answering Yes), and
    // the proxy of the scenario.
    void StartWindow(QStringList arguments = {})
    {
        m_window = std::make_unique<PatchRunWindow>(*s_install);
        const std::string host =
            m_scenario.dataCenterHost.empty() ? m_operator->BaseUrl() : "http://" + m_scenario.dataCenterHost;
        m_window->AddConfigEntries(QByteArray::fromStdString(
            "    <add key=\"Launcher.DataCenterService.GLS\" value=\"" + host + kDataCenterPath + "\" />\n"));
        m_window->AddSettings("AskBeforeDownload=true\n");
        m_window->SetArguments(arguments);
        if (!m_scenario.proxyUser.empty()) {
            const uint16_t port = m_operator->Port();
            const QString user = QString::fromStdString(m_scenario.proxyUser);
            const QString password = QString::fromStdString(m_scenario.proxyPassword);
            m_window->BeforeWindow([port, user, password] {
                UserSettings::SetHttpProxyAccess(3);
                UserSettings::SetHttpProxy(QStringLiteral("127.0.0.1:%1").arg(port));
                UserSettings::SetHttpProxyAuthenticate(true);
                UserSettings::SetHttpProxyUsername(user);
                UserSettings::SetHttpProxyPassword(password);
            });
        }
        ASSERT_TRUE(m_window->Start()) << m_window->Error().toStdString();
        m_elevation.mainWindow = &m_window->Window();
    }

    // One patch run: a new PatchFlow (the window its parent) and Go, the
    // first one after the data-centre request; the loop's result.
    int RunPatch()
    {
        delete m_flow;
        m_flow = new PatchFlow(&m_window->Window());
        m_failures.clear();
        m_completes = 0;
        QObject::connect(
            m_flow, &PatchFlow::PatchingFailed, [this](const QString& text) { m_failures << text; });
        QObject::connect(m_flow, &PatchFlow::PatchingComplete, [this] { ++m_completes; });
        const bool first = !Config::ConfigIsUpToDate();
        Patcher& window = m_window->Window();
        return RunInEventLoop(
            [this, first, &window] {
                if (first)
                    Config::SetupGLSDataCenterUpdates(window.m_pDataCenterServer);
                m_flow->Go();
            },
            [this] { return m_completes > 0 || !m_failures.isEmpty(); }, kRunDeadlineMs);
    }

    // A case's first run with the suite's scenario: the fixture, the window,
    // "Yes" to the download question, and a run that ends with
    // PatchingComplete once.
    void FirstRunCompletes()
    {
        ASSERT_NO_FATAL_FAILURE(Generate());
        ASSERT_NO_FATAL_FAILURE(StartWindow());
        m_prompter.AnswerNextBox(QMessageBox::Yes);
        EXPECT_EQ(RunPatch(), kLoopNotEnded);
        ASSERT_TRUE(m_failures.isEmpty()) << Failures();
        EXPECT_EQ(m_completes, 1);
    }

    // The failures, and the client's log to tell why.
    std::string Failures() const
    {
        return m_failures.join(QLatin1Char('\n')).toStdString() + "\n--- Fettle.log:\n" +
            FettleLogText().toStdString();
    }
    static QByteArray FettleLogText()
    {
        return s_install->ReadFile(s_install->LogDir() + QStringLiteral("/Fettle.log"));
    }
    static QByteArray LauncherLogText()
    {
        return s_install->ReadFile(s_install->LogDir() + QStringLiteral("/NimraLauncher.log"));
    }

    // The install folder's patched files (the launcher's own and the
    // client's folders left out).
    static Tree Installed() { return PatchRunSetup::Installed(*s_install); }
    Tree Fixture(const QString& part) const { return PatchRunSetup::Fixture(m_case, part); }
    // Everything in the temporary folder but the install, HOME and the
    // cases' own folders.
    static Tree Sentinels()
    {
        return PatchRunSetup::ReadTree(
            s_install->Root(), {QStringLiteral("install"), QStringLiteral("home"), QStringLiteral("cases")});
    }

    std::vector<OperatorRequest> Journal() const { return m_operator->Journal(); }
    // The paths of the GETs below `prefix`, in journal order.
    std::vector<std::string> GetsUnder(const std::string& prefix) const
    {
        std::vector<std::string> paths;
        for (const OperatorRequest& r : Journal())
            if (r.method == "GET" && r.path.rfind(prefix, 0) == 0)
                paths.push_back(r.path);
        return paths;
    }
    // The requests of the file routes.
    std::vector<std::string> FileGets() const { return GetsUnder("/files0/"); }
    static const JsonValue* Message(const OperatorRequest& r)
    {
        const JsonValue* message = r.decoded.IsNull() ? nullptr : r.decoded.Find("message");
        return message != nullptr && !message->IsNull() ? message : nullptr;
    }
    bool JournalHasDataCheck() const
    {
        for (const OperatorRequest& r : Journal())
            if (const JsonValue* m = Message(r); m != nullptr && m->Find("data_check") != nullptr)
                return true;
        return false;
    }

    // The stand-in self-patcher's record: the whole file, once written.
    QByteArray RenewerRecord(int waitMs = 5000) const
    {
        const QString path = m_case + QStringLiteral("/renewer.record");
        QByteArray record;
        RunInEventLoop([] {}, [&] { return QFileInfo::exists(path); }, waitMs);
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            record = file.readAll();
        return record;
    }
    void RecordRenewer() const
    {
        qputenv("ELD_RENEWER_RECORD", QFile::encodeName(m_case + QStringLiteral("/renewer.record")));
    }

    static inline TempInstall* s_install = nullptr;
    // The dat library the install gets, and the data check's answers that
    // suit it: one iteration, then nothing to patch.
    static inline QString s_datLibrary = PatchRunSetup::StandInDatLibrary();
    static inline std::string s_dataChecks; // empty: PatchRunScenario::kStandInDataChecks
    static inline standin::Control* s_standIn = nullptr;
    static inline int s_cases = 0;

    QString m_case;
    Tree m_sentinels;
    E2EScenario m_scenario;
    std::unique_ptr<TestOperator> m_operator;
    QString m_operatorDir;
    ScriptedPrompter m_prompter;
    ElevationFake m_elevation;
    std::unique_ptr<PatchRunWindow> m_window;
    PatchFlow* m_flow = nullptr;
    QStringList m_failures;
    int m_completes = 0;
};

TEST_F(PatchRunE2E, WholeRunThenNothingToDo)
{
    ASSERT_NO_FATAL_FAILURE(FirstRunCompletes());
    EXPECT_EQ(m_flow->GetProgress(), PatchFlow::PatchFlow_Done);
    EXPECT_EQ(DownloadInfoProvider::GetCurrent(0), 9);
    EXPECT_TRUE(DownloadInfoProvider::IsComplete(0));
    EXPECT_EQ(DownloadInfoProvider::GetStatusText(0), QStringLiteral("Done!"));
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Download Updates?"));

    // The files: the "after" tree byte for byte, old versions in backup,
    // the emptied folder gone, nothing outside touched.
    const Tree installed = Installed();
    EXPECT_EQ(installed, Fixture(QStringLiteral("after"))) << PatchRunSetup::Names(installed);
    EXPECT_EQ(PatchRunSetup::ReadTree(s_install->InstallDir() + QStringLiteral("/backup")),
        Fixture(QStringLiteral("backup")));
    EXPECT_FALSE(QFileInfo::exists(s_install->InstallDir() + QStringLiteral("/gone")));
    EXPECT_EQ(Sentinels(), m_sentinels);

    // The journal, in order.
    const std::vector<OperatorRequest> journal = Journal();
    std::vector<std::string> steps;
    std::string blob;
    std::string language;
    std::vector<std::string> iterations;
    for (const OperatorRequest& r : journal) {
        const JsonValue* message = Message(r);
        if (r.path == kDataCenterPath) {
            const auto action = r.Header("SOAPAction");
            steps.push_back(action && action->find("GetDatacenters") != std::string::npos ? "GetDatacenters"
                                                                                          : "datacenter");
        } else if (r.path == kConfigPath && r.method == "GET") {
            steps.push_back("config GET");
        } else if (r.path.rfind("/stateless2", 0) == 0 && message != nullptr &&
            message->Find("file_check") != nullptr) {
            steps.push_back("file check");
            for (const JsonValue& parameter : (*message)["file_check"]["parameters"].AsArray())
                if (parameter[1].GetType() == JsonValue::Type::String && parameter[1].AsString() == "English")
                    language = parameter[1].AsString();
        } else if (r.path.rfind("/stateless2", 0) == 0 && message != nullptr &&
            message->Find("data_check") != nullptr) {
            steps.push_back("data check");
            blob = (*message)["data_check"]["data"].AsString();
        } else if (r.path.rfind("/stateless2", 0) == 0 && r.method == "POST") {
            if (steps.empty() || steps.back() != "connect POST")
                steps.push_back("connect POST");
        } else if (r.path.rfind("/files0/", 0) == 0 && r.method == "GET") {
            if (steps.empty() || steps.back() != "file GET")
                steps.push_back("file GET");
        } else if (r.path.rfind("/data/", 0) == 0) {
            if (steps.empty() || steps.back() != "iteration GET")
                steps.push_back("iteration GET");
            iterations.push_back(r.path);
        }
    }
    EXPECT_EQ(steps,
        (std::vector<std::string>{"GetDatacenters", "config GET", "connect POST", "file check", "file GET",
            "data check", "iteration GET"}));
    EXPECT_EQ(language, "English");
    // One GET per downloaded file (four downloads; the deletion downloads nothing).
    std::vector<std::string> gets = FileGets();
    EXPECT_EQ(gets.size(), 4u);
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(std::unique(gets.begin(), gets.end()), gets.end());
    if (s_standIn != nullptr) {
        EXPECT_EQ(blob, "01020300ff") << "the stand-in's blob, byte for byte";
        EXPECT_EQ(iterations, std::vector<std::string>{"/data/it/0001.bin"});
        std::vector<standin::Call> stores;
        for (const standin::Call& call : s_standIn->Snapshot().calls)
            if (call.slot == 10)
                stores.push_back(call);
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].text, "it/0001.bin");
        EXPECT_EQ(std::string(stores[0].bytes.begin(), stores[0].bytes.end()), "hello");
    }

    // A second run in the same process: nothing to download, and the data
    // check answers "nothing to patch".
    PatchRunSetup::ScriptNothingToPatch(s_standIn);
    const size_t getsBefore = FileGets().size();
    EXPECT_EQ(RunPatch(), kLoopNotEnded);
    EXPECT_TRUE(m_failures.isEmpty()) << Failures();
    EXPECT_EQ(m_completes, 1);
    EXPECT_EQ(FileGets().size(), getsBefore) << "nothing downloaded";
    // The stand-in answers "nothing to patch" (S_FALSE); a real dat library
    // answers S_OK without files outside forward mode, and the run patches
    // nothing.
    EXPECT_EQ(DownloadInfoProvider::GetStatusText(0),
        s_standIn != nullptr ? QStringLiteral("No patching needed") : QStringLiteral("Done!"));
    EXPECT_EQ(Installed(), installed);
}

// A player whose umask lets the group write (002), upgrading from a
// launcher that made the working folders 0777 less that umask, with a copy
// of an earlier run left in one: the launcher takes the group's write right
// from the folders and what they hold, and the patch client, which uses
// only a working folder no one else can write, patches the whole run.
// Folders made now are the player's alone.
TEST_F(PatchRunE2E, APlayerWhoseUmaskLetsTheGroupWritePatchesOverFoldersAnEarlierLauncherMade)
{
    struct Umask {
        mode_t old = ::umask(002);
        ~Umask() { ::umask(old); }
    } umask;
    const QString install = s_install->InstallDir();
    for (const char* name : {"tmp", "forward"}) {
        const QByteArray folder = QFile::encodeName(install + QLatin1Char('/') + QLatin1String(name));
        ASSERT_EQ(::mkdir(folder.constData(), 0777), 0);
    }
    ASSERT_TRUE(s_install->WriteFile(QStringLiteral("install/tmp/left/over.bin"), "left over\n"));
    ASSERT_NO_FATAL_FAILURE(FirstRunCompletes());
    EXPECT_EQ(Installed(), Fixture(QStringLiteral("after")));
    const auto mode = [&](const char* name) {
        struct stat st { };
        return ::lstat(
                   QFile::encodeName(install + QLatin1Char('/') + QLatin1String(name)).constData(), &st) == 0
            ? static_cast<int>(st.st_mode & 07777)
            : -1;
    };
    EXPECT_EQ(mode("tmp"), 0755) << "narrowed";
    EXPECT_EQ(mode("forward"), 0755) << "narrowed";
    EXPECT_EQ(mode("backup"), 0700) << "made";
    EXPECT_EQ(mode("tmp/left"), 0755);
    EXPECT_EQ(mode("tmp/left/over.bin"), 0644);
}

// One scenario each on the same harness. An unscripted "Download Updates?"
// box gets its first button, Yes.
TEST_F(PatchRunE2E, ServedBytesThatDoNotMatchTheirDigest)
{
    E2EScenario scenario;
    scenario.files = R"([{"name": "bad.txt", "content": "server copy\n", "old": "installed copy\n",
                          "corrupt": "served"}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    ASSERT_NO_FATAL_FAILURE(StartWindow());
    EXPECT_EQ(RunPatch(), kLoopNotEnded);
    EXPECT_EQ(m_failures, QStringList{HResultToUserText(PATCH_E_HASH)}) << Failures();
    EXPECT_EQ(m_completes, 0);
    EXPECT_EQ(s_install->ReadFile(s_install->InstallDir() + QStringLiteral("/bad.txt")),
        QByteArray("installed copy\n"));
    EXPECT_EQ(Sentinels(), m_sentinels);
}

TEST_F(PatchRunE2E, NamesOutsideTheInstallAreRefused)
{
    const QString outside = QDir::cleanPath(s_install->Root() + QStringLiteral("/../outside"));
    ASSERT_FALSE(QFileInfo::exists(outside)) << outside.toStdString();
    E2EScenario scenario;
    scenario.files = R"([{"name": "..\\..\\outside", "content": "escaped\n"},
                         {"name": "..\\victim", "mode": "delete"},
                         {"name": "inside.txt", "content": "inside\n", "old": "old inside\n"}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    ASSERT_NO_FATAL_FAILURE(StartWindow());
    EXPECT_EQ(RunPatch(), kLoopNotEnded);
    EXPECT_FALSE(m_failures.isEmpty());
    EXPECT_EQ(m_completes, 0);
    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_EQ(Sentinels(), m_sentinels);
}

TEST_F(PatchRunE2E, ABadKeyText)
{
    E2EScenario scenario;
    scenario.files = R"([{"name": "locked.bin", "content": "forward copy with a broken key\n",
                          "mode": "forward", "corrupt": "key"}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    ASSERT_NO_FATAL_FAILURE(StartWindow());
    EXPECT_EQ(RunPatch(), kLoopNotEnded);
    EXPECT_FALSE(m_failures.isEmpty());
    EXPECT_EQ(m_completes, 0);
    EXPECT_NE(DownloadInfoProvider::GetStatusText(0), QStringLiteral("Done!"));
    EXPECT_FALSE(QFileInfo::exists(s_install->InstallDir() + QStringLiteral("/locked.bin")));
}

TEST_F(PatchRunE2E, APatchedTranslationRestartsBeforeTheDatFiles)
{
    E2EScenario scenario;
    scenario.files = R"([{"name": "Launcher_de.qm", "content": "a new translation\n"}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    ASSERT_NO_FATAL_FAILURE(StartWindow());
    EXPECT_EQ(RunPatch(), kRestartExitCode);
    EXPECT_TRUE(m_failures.isEmpty()) << Failures();
    EXPECT_EQ(s_install->ReadFile(s_install->InstallDir() + QStringLiteral("/Launcher_de.qm")),
        QByteArray("a new translation\n"));
    EXPECT_FALSE(JournalHasDataCheck());
}

TEST_F(PatchRunE2E, AFileInUseHandsOverToTheSelfPatcher)
{
    E2EScenario scenario;
    scenario.files = R"([{"name": "locked.bin", "content": "new locked\n", "old": "old locked\n"},
                         {"name": "free.bin", "content": "new free version\n", "old": "old free\n"}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    ASSERT_NO_FATAL_FAILURE(StartWindow({QStringLiteral("-username"), QStringLiteral("bob"),
        QStringLiteral("-password"), QStringLiteral("Sw0rdfish-Xq"), QStringLiteral("/opt/My Games/x")}));
    testsupport::FileLockHolder lock((s_install->InstallDir() + QStringLiteral("/locked.bin")).toStdString());
    ASSERT_TRUE(lock.Locked());
    RecordRenewer();

    EXPECT_EQ(RunPatch(), 0);
    EXPECT_TRUE(m_failures.isEmpty()) << Failures();
    EXPECT_EQ(m_completes, 0);
    const QByteArray record = RenewerRecord();
    ASSERT_FALSE(record.isEmpty()) << "the self-patcher was not started";
    const QByteArray line = record.left(record.indexOf('\n'));
    const QByteArray command = "\"" + QCoreApplication::arguments().first().toUtf8() +
        "\" \"-nosplash\" \"-username\" \"bob\" \"/opt/My Games/x\" \"-nosplash\" \"-skiprawdownload\"";
    EXPECT_TRUE(line.endsWith(command)) << line.toStdString();
    EXPECT_TRUE(line.contains("\"locked.bin\"")) << line.toStdString();
    EXPECT_FALSE(record.contains("Sw0rdfish-Xq")) << record.toStdString();
    EXPECT_FALSE(JournalHasDataCheck());
}

TEST_F(PatchRunE2E, AnApplyLastFileHandsOverAfterTheDatFiles)
{
    E2EScenario scenario;
    scenario.files = R"([{"name": "late.bin", "content": "applied last\n", "old": "old late\n",
                          "applyLast": true}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    ASSERT_NO_FATAL_FAILURE(StartWindow());
    RecordRenewer();

    EXPECT_EQ(RunPatch(), 0);
    EXPECT_TRUE(m_failures.isEmpty()) << Failures();
    EXPECT_EQ(m_completes, 0);
    EXPECT_TRUE(JournalHasDataCheck());
    const QByteArray record = RenewerRecord();
    ASSERT_FALSE(record.isEmpty()) << "the self-patcher was not started";
    const QByteArray line = record.left(record.indexOf('\n'));
    EXPECT_TRUE(line.contains("/tmp/applylast\"")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"late.bin\"")) << line.toStdString();
}

TEST_F(PatchRunE2E, ThroughAnAuthenticatingProxy)
{
    const std::string password = "pr0xy-Secret";
    E2EScenario scenario;
    scenario.proxyUser = "proxy user";
    scenario.proxyPassword = password;
    scenario.dataCenterHost = "gls.invalid";
    scenario.configServer = "http://config.invalid/config/launcher.config";
    scenario.patchServer = "patch.invalid:80";
    scenario.fileServers = "http://files.invalid/files0/";
    scenario.dataChecks = R"([{"file_servers": "http://data.invalid/data", "data": "a0b1c2", "file_count": 1,
                               "byte_count": 5}])";
    ASSERT_NO_FATAL_FAILURE(Generate(scenario));
    // The launcher log in the temporary data folder, and every message of the
    // run, debug ones included.
    initLogOutput();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    MessageRecorder messages(MessageRecorder::Forward::Yes);
    ASSERT_NO_FATAL_FAILURE(StartWindow());

    EXPECT_EQ(RunPatch(), kLoopNotEnded);
    EXPECT_TRUE(m_failures.isEmpty()) << Failures();
    EXPECT_EQ(m_completes, 1);
    EXPECT_EQ(Installed(), Fixture(QStringLiteral("after")));

    // Every request the run's services took came through the proxy with the
    // credentials; Qt's side sends them once the proxy asked (407), and each
    // such challenge is followed by the same request with them. (The main
    // window's news feed, which no route serves, is not part of the run.)
    const std::string expected =
        "Basic " + QByteArray::fromStdString("proxy user:" + password).toBase64().toStdString();
    const std::vector<OperatorRequest> journal = Journal();
    std::set<std::string> hosts;
    for (size_t i = 0; i < journal.size(); ++i) {
        const OperatorRequest& r = journal[i];
        if (r.route.empty() && r.status != 407)
            continue;
        EXPECT_FALSE(r.proxy.empty()) << r.method << " " << r.target << " did not come through the proxy";
        if (r.status == 407) {
            const bool retried =
                std::any_of(journal.begin() + i + 1, journal.end(), [&](const OperatorRequest& later) {
                    return later.target == r.target && later.Header("Proxy-Authorization") == expected;
                });
            EXPECT_TRUE(retried || r.target.find("launcher-feed") != std::string::npos)
                << r.method << " " << r.target;
            continue;
        }
        hosts.insert(r.proxy.substr(0, r.proxy.find(':')));
        EXPECT_EQ(r.Header("Proxy-Authorization").value_or(""), expected) << r.method << " " << r.target;
    }
    EXPECT_EQ(hosts,
        (std::set<std::string>{
            "gls.invalid", "config.invalid", "patch.invalid", "files.invalid", "data.invalid"}));
    const QByteArray secret = QByteArray::fromStdString(password);
    EXPECT_FALSE(FettleLogText().isEmpty());
    EXPECT_FALSE(FettleLogText().contains(secret));
    EXPECT_FALSE(LauncherLogText().isEmpty());
    EXPECT_FALSE(LauncherLogText().contains(secret));
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
        for (const QString& text : messages.Texts(type))
            EXPECT_FALSE(text.toUtf8().contains(secret)) << text.toStdString();
}

// The whole run with the real dat library (launcher_e2e_patch_run_real_dat,
// a process of its own): the patch server answers the data check from the
// dats' reported iteration state (the data patch scenario of
// kvxfettle/tests/DataPatchScenario.h, items served from the case's folder).
class PatchRunRealDat : public PatchRunE2E {
protected:
    static bool Selected() { return std::getenv("ELD_PATCH_RUN_REAL_DAT") != nullptr; }
    static void SetUpTestSuite()
    {
        if (!Selected())
            return;
        s_datLibrary = QStringLiteral(KVXFETTLE_LIBRARY_PATH);
        s_standIn = nullptr;
        PatchRunE2E::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        if (Selected())
            PatchRunE2E::TearDownTestSuite();
    }
    void SetUp() override
    {
        if (!Selected())
            GTEST_SKIP() << "runs as launcher_e2e_patch_run_real_dat";
        ASSERT_NO_FATAL_FAILURE(PatchRunE2E::SetUp());
        ASSERT_EQ(s_standIn, nullptr) << "the real dat library has no stand-in control";
        // The dats and items of the scenario; every data check gets the
        // answer to its own state.
        ASSERT_NO_FATAL_FAILURE(m_dats.Build(s_install->InstallDir().toStdString(), m_case.toStdString()));
        s_dataChecks =
            R"([{"file_servers": "{base}/data", "dat_iterations": )" + m_dats.IterationsJson({}) + "}]";
    }

    // The item GETs (the iteration route).
    std::vector<std::string> ItemGets() const { return GetsUnder("/data/"); }

    kvxfettle_test::DataPatchScenario m_dats;
};

TEST_F(PatchRunRealDat, WholeRunThenNothingToPatch)
{
    ASSERT_NO_FATAL_FAILURE(FirstRunCompletes());
    EXPECT_EQ(Installed().count(QStringLiteral("changed.txt")), 1u);
    // The two items fetched once each; the dats hold the scenario's records
    // (the generated file check gives no product stamp).
    std::vector<std::string> gets = ItemGets();
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets,
        (std::vector<std::string>{std::string("/data/") + kvxfettle_test::DataPatchScenario::kGeneralItem,
            std::string("/data/") + kvxfettle_test::DataPatchScenario::kEnglishItem}));
    m_dats.ExpectPatched(false);

    // A second start: the state holds every iteration, nothing is fetched,
    // no dat file changes, and the run completes once.
    const auto image = m_dats.DatImage();
    const size_t before = ItemGets().size();
    EXPECT_EQ(RunPatch(), kLoopNotEnded);
    EXPECT_TRUE(m_failures.isEmpty()) << Failures();
    EXPECT_EQ(m_completes, 1);
    EXPECT_EQ(ItemGets().size(), before);
    EXPECT_TRUE(m_dats.DatImage() == image);
}

} // namespace
