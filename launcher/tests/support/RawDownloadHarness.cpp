/*
 * Builds a throwaway launcher environment for raw-download tests and drives one flow through Qt's
 * event loop. The constructor makes sure an application exists, creates the folders under the
 * temporary root, makes the launcher folder current and points both registry hives at files there.
 * The destructor undoes the settings, registry paths and current folder. StartOperator and
 * StartOperatorRoutes build a JSON scenario and replace any running operator; Url, TlsUrl and
 * RequestedPaths need one started first. Run hooks recorders to the flow's signals, starts it from
 * a zero-delay timer and returns when a timer ends the loop.
 */
#include "RawDownloadHarness.h"

#include "MessageRecorder.h"
#include "TestApplication.h"
#include "TrustTestCa.h"
#include "app/Patcher.h"
#include "core/UserSettings.h"
#include "platform/Registry.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <memory>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

// Exit codes for the settle and limit timers. Both differ from 0, which Outcome reads as the
// launcher asking to exit.
constexpr int kSettledResult = 1;
constexpr int kTimedOutResult = 2;

} // namespace

RawDownloadHarness::RawDownloadHarness()
{
    // Only the call's effect matters here; Run uses the returned object to run the loop.
    TestApplication();
    // On this early return m_valid stays false and m_oldCurrent stays empty, so the destructor
    // leaves the current folder alone.
    if (!m_install.IsValid() || !m_config.IsValid())
        return;
    m_oldCurrent = QDir::currentPath();
    const QDir root(Root());
    // The && chain stops at the first failed step, so m_valid is true only when all five folders
    // exist and the launcher folder became current.
    m_valid = root.mkpath(QStringLiteral("launcher")) && root.mkpath(QStringLiteral("outside")) &&
        root.mkpath(QStringLiteral("operator/files")) && root.mkpath(QStringLiteral("hklm")) &&
        root.mkpath(QStringLiteral("hkcu")) && QDir::setCurrent(LauncherDir());
    platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, MachineHivePath().toStdString());
    platform::SetRegistryFilePath(
        platform::RegistryHive::CurrentUser, (Root() + QStringLiteral("/hkcu/registry.ini")).toStdString());
    // The player settings of this HOME, opened on first use.
    UserSettings::ResetForTest();
}

RawDownloadHarness::~RawDownloadHarness()
{
    // Settings are reset before the hives are detached, and the current folder is restored only if
    // the constructor recorded one.
    UserSettings::ResetForTest();
    platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, "");
    platform::SetRegistryFilePath(platform::RegistryHive::CurrentUser, "");
    if (!m_oldCurrent.isEmpty())
        QDir::setCurrent(m_oldCurrent);
}

bool RawDownloadHarness::Write(const QString& path, const QByteArray& content) const
{
    const QString full = QDir(Root()).absoluteFilePath(path);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    // True only if the file opened and every byte was written; a short write returns false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray RawDownloadHarness::Read(const QString& path) const
{
    QFile file(QDir(Root()).absoluteFilePath(path));
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

unsigned RawDownloadHarness::Mode(const QString& path)
{
    struct stat st;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits, at most 4095. So 0xFFFF
    // (65535) can never be a real mode.
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

bool RawDownloadHarness::SetTime(const QString& path, qint64 secondsSinceEpoch)
{
    // utimes takes the access time first, then the modification time. Both get the same whole
    // second with zero microseconds.
    const struct timeval times[2] = {
        {static_cast<time_t>(secondsSinceEpoch), 0}, {static_cast<time_t>(secondsSinceEpoch), 0}};
    return utimes(QFile::encodeName(path).constData(), times) == 0;
}

testsupport::TestOperator& RawDownloadHarness::StartOperator(const std::string& faults, bool tls)
{
    // `faults` is spliced in as raw JSON, so it must be a valid JSON value, for example the
    // default "[]".
    return StartOperatorRoutes(R"([{"prefix": "/files/", "service": "static", "root": "files", "faults": )" +
            faults +
            R"(}, {"prefix": "/nolm/", "service": "static", "root": "files", "last_modified": false}])",
        tls);
}

testsupport::TestOperator& RawDownloadHarness::StartOperatorRoutes(const std::string& routes, bool tls)
{
    // The result is one object: {"tls": {...}, "routes": [...]}, with "tls" present only when
    // asked for.
    std::string scenario = "{";
    if (tls) {
        const std::string dir = TrustTestCa::FixtureDir().toStdString();
        scenario += R"("tls": {"cert": ")" + dir + R"(/server.pem", "key": ")" + dir + R"(/server.key"}, )";
    }
    scenario += R"("routes": )" + routes + "}";
    testsupport::TestOperator::Options options;
    options.dir = OperatorDir().toStdString();
    // The old operator is destroyed before the new one is built, so the two never run at once.
    m_operator.reset();
    m_operator = std::make_unique<testsupport::TestOperator>(scenario, options);
    return *m_operator;
}

QString RawDownloadHarness::Url(const QString& path) const
{
    // These need a started operator, because m_operator is dereferenced as it stands.
    return QString::fromStdString(m_operator->Url(path.toStdString()));
}

QString RawDownloadHarness::TlsUrl(const QString& path) const
{
    return QString::fromStdString(m_operator->TlsUrl(path.toStdString()));
}

QStringList RawDownloadHarness::RequestedPaths() const
{
    QStringList paths;
    for (const testsupport::OperatorRequest& request : m_operator->Journal())
        paths << QString::fromStdString(request.target);
    return paths;
}

QByteArray RawDownloadHarness::FileXml(const QString& fileName, const QString& url, const QByteArray& extra)
{
    // Name and URL are HTML-escaped, so '&' or '<' in them keep the XML intact. `extra` goes in
    // unescaped and must already be well-formed elements.
    return "  <File>\n    <Description>" + fileName.toHtmlEscaped().toUtf8() + " file</Description>\n" +
        "    <FileName>" + fileName.toHtmlEscaped().toUtf8() + "</FileName>\n    <DownloadUrl>" +
        url.toHtmlEscaped().toUtf8() + "</DownloadUrl>\n" + extra + "  </File>\n";
}

QByteArray RawDownloadHarness::ListXml(const QByteArray& entries)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Files>\n" + entries + "</Files>\n";
}

QDateTime RawDownloadHarness::StoredTime(const QString& name)
{
    return UserSettings::GetDownloadRecord(name).time;
}

void RawDownloadHarness::StoreRecord(
    const QString& name, const QByteArray& bytes, const QDateTime& time, bool authenticated)
{
    UserSettings::DownloadRecord record;
    record.time = time;
    record.size = bytes.size();
    record.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    record.authenticated = authenticated;
    UserSettings::SetDownloadRecord(name, record);
}

void RawDownloadHarness::SetValue(const QString& key, const QString& value, Config::ValueOrigin origin)
{
    Config::SetValue(key, value, false, origin);
}

void RawDownloadHarness::AnnounceConfigCurrent()
{
    m_config.Get().onDataCenterUpdated(nullptr);
}

RawDownloadHarness::Outcome RawDownloadHarness::Run(RawDownloadFlow& flow, const std::function<void()>& start)
{
    Outcome outcome;
    // A new Patcher for each run becomes the elevation fake's main window. It is destroyed when
    // Run returns.
    auto window = std::make_unique<Patcher>(false);
    elevation.mainWindow = window.get();
    MessageRecorder messages;

    QTimer settle;
    settle.setSingleShot(true);
    // settle ends the loop shortly after a completion, limit ends it after 20 s, and begin starts
    // the flow once the loop runs.
    QObject::connect(&settle, &QTimer::timeout, [] { QCoreApplication::exit(kSettledResult); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(kTimedOutResult); });
    QTimer begin;
    begin.setSingleShot(true);
    // Starting from a zero-delay timer runs Go (or `start`) inside exec(). Signals it emits at
    // once are recorded, and an exit it asks for reaches a running loop.
    QObject::connect(&begin, &QTimer::timeout, [&] {
        if (start)
            start();
        else
            flow.Go();
    });

    // `context` as receiver drops these connections when Run returns, so a flow that lives on
    // cannot write into the dead `outcome`.
    QObject context;
    QObject::connect(&flow, &RawDownloadFlow::StatusMessageUpdate, &context,
        [&](const QString& text) { outcome.statuses << text; });
    QObject::connect(
        &flow, &RawDownloadFlow::Failure, &context, [&](const QString& text) { outcome.failures << text; });
    QObject::connect(&flow, &RawDownloadFlow::ProgressUpdate, &context,
        [&](RawDownloadFlowProgress progress) { outcome.progress << progress; });
    // Each completion restarts the settle timer, so a second DownloadComplete within settleMs is
    // recorded and delays the exit.
    QObject::connect(&flow, &RawDownloadFlow::DownloadComplete, &context, [&](bool success) {
        outcome.completes << success;
        settle.start(settleMs);
    });

    begin.start(0);
    limit.start(20000);
    // Returns 1 after settling, 2 on timeout, or the code of any other exit call, such as 0.
    outcome.loopResult = TestApplication().exec();
    outcome.timedOut = outcome.loopResult == kTimedOutResult;
    outcome.finalProgress = flow.GetProgress();
    outcome.criticals = messages.Texts(QtCriticalMsg);
    outcome.warnings = messages.Texts(QtWarningMsg);
    // Cleared while `window` still exists, so the fake never points at a destroyed Patcher.
    elevation.mainWindow = nullptr;
    return outcome;
}

RawDownloadHarness::Outcome RawDownloadHarness::RunNewFlow()
{
    RawDownloadFlow flow;
    return Run(flow);
}
