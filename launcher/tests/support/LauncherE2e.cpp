/*
 * Runs the launcher inside the test process against a temporary install and a test operator. The
 * constructor writes four empty download lists, starts the operator with a static route to them,
 * then writes the local configuration and player settings; any failure is stored in m_error and
 * stops construction there. RunUntil builds argv and LauncherSeams whose hooks record each phase
 * change and exit the event loop once the wanted phase is current or the safety timer fires.
 */
#include "LauncherE2e.h"

#include "TrustTestCa.h"
#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/UserSettings.h"
#include "testsupport/JsonValue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

const QString LauncherE2e::kGameVersion = QStringLiteral("1.0.0");

namespace {

// One body for all four lists: a valid document with no file entries.
const QByteArray kEmptyList = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Files>\n</Files>\n";

// Sends this process's stderr to a file until destroyed.
class StderrToFile {
public:
    // Flushes first so earlier output reaches the old target, and keeps a duplicate of descriptor
    // 2 for the restore; if the duplicate or the open fails, stderr is left untouched.
    explicit StderrToFile(const QString& path)
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (m_saved >= 0 && fd >= 0)
            ::dup2(fd, 2);
        // After dup2 the file stays open through descriptor 2, so this descriptor can be closed.
        if (fd >= 0)
            ::close(fd);
    }
    // Flushes again so output buffered during the redirect lands in the file before descriptor 2
    // is put back.
    ~StderrToFile()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, 2);
            ::close(m_saved);
        }
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int m_saved = -1;
};

} // namespace

LauncherE2e::LauncherE2e(GameServicesScenario scenario)
    : m_dataCenterOverTls(scenario.dataCenterOverTls),
      m_localConfig(QByteArray::fromStdString(scenario.localConfig))
{
    UserSettings::ResetForTest();
    // On failure the rest is skipped and m_operator stays null, so Operator() and JournalSummary()
    // must not be used unless Ready().
    if (!m_install.IsValid()) {
        m_error = m_install.Error();
        return;
    }
    // The lists the download flows ask for, each naming nothing to fetch.
    const QString files = FilesDir();
    for (const QString& name : {kGameVersion + QStringLiteral("/en_lowres_download_list.xml"),
             kGameVersion + QStringLiteral("/en_highres_download_list.xml"), QStringLiteral("raw_files.xml"),
             QStringLiteral("prerequisites.xml")}) {
        if (!m_install.WriteFile(files + QLatin1Char('/') + name, kEmptyList)) {
            m_error = QStringLiteral("cannot write ") + name;
            return;
        }
    }
    // Each addition begins with a comma, joining it after the scenario's own entries; the version
    // key matches the folder the full-client list was written under.
    scenario.launcherConfig += R"(, "URL.AkamaiDownloadURL": "{base}/cdn", "Game.Version": )" +
        JsonValue::Quote(kGameVersion.toStdString()) +
        R"(, "URL.DownloadFilesList": "{base}/cdn/raw_files.xml",)"
        R"( "URL.ReqSoftwareInstall": "{base}/cdn/prerequisites.xml")";
    scenario.extraRoutes += R"(, {"prefix": "/cdn/", "service": "static", "root": )" +
        JsonValue::Quote(files.toStdString()) + "}";
    try {
        m_operator = std::make_unique<TestOperator>(
            GameServicesScenarioJson(scenario, TrustTestCa::FixtureDir().toStdString()));
    } catch (const std::exception& e) {
        m_error = QStringLiteral("the operator did not start: ") + QString::fromUtf8(e.what());
        return;
    }
    // One locale folder, so the language (and the lists' names) is "en".
    if (!QDir().mkpath(ProgramDir() + QStringLiteral("/en")) || !WriteLocalConfig() || !SeedSettings())
        m_error = QStringLiteral("cannot write the install's configuration or settings");
}

LauncherE2e::~LauncherE2e()
{
    UserSettings::ResetForTest();
}

bool LauncherE2e::WriteLocalConfig(const QByteArray& extraEntries) const
{
    const QByteArray service = QByteArray::fromStdString(m_dataCenterOverTls
            ? m_operator->TlsUrl(GameServicesFixture::kDataCenterPath)
            : m_operator->Url(GameServicesFixture::kDataCenterPath));
    // The file is rebuilt whole on each call, so extraEntries from an earlier call are dropped;
    // m_localConfig and extraEntries are pasted in verbatim and must be well-formed XML.
    return m_install.WriteFile(ProgramDir() + QStringLiteral("/NimraLauncher.launcherconfig"),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <appSettings>\n"
        "    <add key=\"DataCenter.GameName\" value=\"" +
            GameServicesFixture::kGameName.toUtf8() +
            "\" />\n"
            "    <add key=\"DataCenter.DefaultCenter\" value=\"Nimra\" />\n"
            "    <add key=\"Launcher.DataCenterService.GLS\" value=\"" +
            service +
            "\" />\n"
            "    <add key=\"Launcher.SupportedLocaleList\" value=\"en\" />\n" +
            kTestNewsFeedEntry + m_localConfig + extraEntries + "\n  </appSettings>\n</configuration>\n");
}

bool LauncherE2e::SeedSettings(const QByteArray& extraLines) const
{
    UserSettings::ResetForTest();
    const bool written = m_install.WriteFile(m_install.SettingsPath(),
        "[Launcher]\nFirstRun=false\nLastLocale=en\nPreCache=false\nAllowMultipleInstances=true\n" +
            extraLines);
    // False when either the write or the permission change fails; the file ends up readable and
    // writable by its owner only.
    return written && QFile::setPermissions(m_install.SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
}

LauncherE2e::Run LauncherE2e::RunUntil(
    PhaseType wanted, const QStringList& arguments, const ReadyHook& ready, int safetyMs)
{
    Run run;
    UserSettings::ResetForTest();
    // storage owns the bytes argv points into and outlives the LauncherMain call.
    std::vector<QByteArray> storage{QFile::encodeName(ProgramDir() + QStringLiteral("/NimraLauncher"))};
    if (!m_splash)
        storage.push_back(QByteArrayLiteral("-nosplash"));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : storage)
        argv.push_back(argument.data());
    // argv ends with a null pointer as main's does; argc counts only the real arguments.
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    LauncherSeams seams;
    seams.programFolder = ProgramDir();
    // A restart would start a real process: none leaves the test.
    seams.startDetached = [](const QString&, const QStringList&, const QProcessEnvironment&) {
        return false;
    };
    // loopResult stays -1 when this hook is never called.
    seams.loopEnded = [&run](int result) { run.loopResult = result; };
    seams.patcherReady = [&](Patcher& patcher) {
        PhaseManager* manager = patcher.m_pPhaseManager;
        UIFlow* flow = patcher.m_pUI->swFlow;
        // Each phase that becomes current, with the last page it showed.
        auto record = [&run, manager, flow] {
            const PhaseType current = manager->GetCurrentPhaseType();
            if (run.steps.isEmpty() || run.steps.last().phase != current)
                run.steps.append(Step{current, flow->currentIndex()});
            else
                run.steps.last().page = flow->currentIndex();
        };
        // A phase passed over without a page of its own shows up once the
        // advance that made it current has returned.
        auto check = [&run, record, manager, wanted] {
            record();
            // reached keeps a second queued check from calling exit again once the wanted phase
            // was seen.
            if (!run.reached && manager->GetCurrentPhaseType() == wanted) {
                run.reached = true;
                QCoreApplication::exit(0);
            }
        };
        // Records at once, then queues the check to run after this signal's handlers return.
        QObject::connect(flow, &QStackedWidget::currentChanged, &patcher, [record, check, &patcher] {
            record();
            QMetaObject::invokeMethod(&patcher, check, Qt::QueuedConnection);
        });
        // A phase passed over without a page change is recorded as well.
        QObject::connect(manager, &PhaseManager::CurrentPhaseChanged, &patcher, [record, check, &patcher] {
            record();
            QMetaObject::invokeMethod(&patcher, check, Qt::QueuedConnection);
        });
        // The wanted phase may already be current before any signal fires.
        check();
        // Only a stuck run meets this limit; no step waits for it.
        QTimer::singleShot(safetyMs, &patcher, [&run] {
            run.timedOut = true;
            QCoreApplication::exit(3);
        });
        if (ready)
            ready(patcher);
    };
    const QString stderrPath = m_install.Root() + QStringLiteral("/stderr.txt");
    {
        // Scoped so stderr is restored before the file is read back.
        StderrToFile redirect(stderrPath);
        (void)LauncherMain(argc, argv.data(), seams); // always 0; the run says how it went
    }
    run.stderrText = QString::fromUtf8(m_install.ReadFile(stderrPath));
    return run;
}

QStringList LauncherE2e::JournalSummary() const
{
    QStringList lines;
    for (const OperatorRequest& request : m_operator->Journal())
        lines << QString::fromStdString(request.method + " " + request.path);
    return lines;
}

QStringList LauncherE2e::SecretForms(const QString& secret)
{
    // Percent-encodes every byte outside the unreserved set, a space as %20; the plus form swaps
    // those for '+', as form encoding writes spaces.
    const QString percent = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    QString plus = percent;
    plus.replace(QStringLiteral("%20"), QStringLiteral("+"));
    return {secret, secret.toHtmlEscaped(), percent, plus};
}
