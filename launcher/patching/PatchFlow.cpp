/*
 * Drives one patch run as a chain of reactions to the patch client's asynchronous results.
 * OnDataCenterUpdated loads, initialises and connects the client, and each result slot either
 * starts the next step (check product, patch product, self-patch check, check dat files, patch dat
 * files) or ends the run through AdmitFailure. Every step writes its state into the "Overall"
 * record the provider holds at m_nOverallIndex, so InitConnectionStatusProgress must run before
 * any UpdatePatchFlowStatus. While the product files are patched, OnPatchEnd records whether a
 * launcher file changed, and OnPatchProductResult reads that flag afterwards. A QBasicTimer bounds
 * the wait between the connect request and its result.
 */
#include "patching/PatchFlow.h"

#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LaunchCredentials.h"
#include "core/LauncherConstants.h"
#include "core/LauncherUtils.h"
#include "core/LauncherWindow.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/DownloadMetaData.h"
#include "patching/FettleSinkSignalers.h"

#include <online/ResultCodes.h>
#include <platform/CommandLine.h>

#include <QCoreApplication>
#include <QTimerEvent>
#include <QUrl>
#include <QtDebug>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultConnectionTimeoutMs = 10000;
// Shared by every PatchFlow in the process. It is read only when a run starts its connect, so a
// change affects later connections, not a timer that is already running.
int g_connectionTimeoutMs = kDefaultConnectionTimeoutMs;

// The patched files that need a restart of the launcher: its style sheets,
// images, icons, configuration and translations.
const char* const kRestartEndings[] = {".qss", ".png", ".jpg", ".bmp", ".ico", ".exe.config", ".qm"};

// The command the self-patcher runs once it is done: this launcher again,
// with its arguments less any secret (the password travels in the
// environment instead), plus "-nosplash" and "-skiprawdownload", each quoted
// for the self-patcher's command-line grammar. False when an argument cannot
// be written in that grammar.
bool BuildPostPatchCommand(const QStringList& arguments, QString& command)
{
    // The arguments are narrowed with toStdString for the platform helpers. The two fixed flags
    // are appended after the secrets are dropped, so the filter never sees or removes them.
    std::vector<std::string> narrow;
    for (const QString& argument : arguments)
        narrow.push_back(argument.toStdString());
    std::vector<std::string> kept = platform::WithoutSecrets(narrow);
    kept.emplace_back("-nosplash");
    kept.emplace_back("-skiprawdownload");
    std::string line;
    // On failure `command` is left as the caller passed it, and the caller must not use it.
    if (!platform::JoinQuotedArguments(kept, line))
        return false;
    command = QString::fromStdString(line);
    return true;
}

// The failed patch step as an errno for ElevateProcess: the patch client
// reports a refused access (EACCES, EPERM) as E_ACCESSDENIED; whatever else
// it reports is no reason to elevate.
int StepErrorOf(HRESULT hr)
{
    return hr == E_ACCESSDENIED ? EACCES : 0;
}

} // namespace

PatchFlow::PatchFlow(QObject* parent) : QObject(parent), m_pFettle(std::make_unique<FettleDLL>())
{
    // The queued connections made in OnDataCenterUpdated deliver their arguments through Qt's
    // meta-type system, so the registration happens here, before any such connection exists.
    RegisterFettleMetaTypes();
}

PatchFlow::~PatchFlow()
{
    // The client first: it may still call the sinks while it stops.
    m_pFettle.reset();
    if (m_connectionTimeout.isActive())
        m_connectionTimeout.stop();
}

void PatchFlow::SetConnectionTimeoutMs(int ms)
{
    // There is no check on the value. It takes effect at the next m_connectionTimeout.start in
    // OnDataCenterUpdated.
    g_connectionTimeoutMs = ms;
}

int PatchFlow::ConnectionTimeoutMs()
{
    return g_connectionTimeoutMs;
}

QString PatchFlow::GetStatusName(qint32 status)
{
    // For example, 3 gives "PatchFlow_ConnectToPatchServer", and 42 or -2 gives "UNKNOWN".
    switch (status) {
    case PatchFlow_Failure: return QStringLiteral("PatchFlow_Failure");
    case PatchFlow_Init: return QStringLiteral("PatchFlow_Init");
    case PatchFlow_ReadConfig: return QStringLiteral("PatchFlow_ReadConfig");
    case PatchFlow_QueryDataCenter: return QStringLiteral("PatchFlow_QueryDataCenter");
    case PatchFlow_ConnectToPatchServer: return QStringLiteral("PatchFlow_ConnectToPatchServer");
    case PatchFlow_CheckProduct: return QStringLiteral("PatchFlow_CheckProduct");
    case PatchFlow_PatchProduct: return QStringLiteral("PatchFlow_PatchProduct");
    case PatchFlow_Renewer: return QStringLiteral("PatchFlow_Renewer");
    case PatchFlow_CheckDatFiles: return QStringLiteral("PatchFlow_CheckDatFiles");
    case PatchFlow_PatchDatFiles: return QStringLiteral("PatchFlow_PatchDatFiles");
    case PatchFlow_Done: return QStringLiteral("PatchFlow_Done");
    default: return QStringLiteral("UNKNOWN");
    }
}

LauncherWindow* PatchFlow::MainWindow()
{
    return LauncherWindow::Current();
}

void PatchFlow::Go()
{
    InitConnectionStatusProgress();
    // With the configuration already current, the client is started synchronously inside Go.
    // Otherwise Qt::UniqueConnection keeps a second Go from making a second connection, which
    // would start the client twice.
    if (Config::ConfigIsUpToDate()) {
        OnDataCenterUpdated();
        return;
    }
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &PatchFlow::OnDataCenterUpdated,
        Qt::UniqueConnection);
}

bool PatchFlow::Disconnect()
{
    return m_pFettle->Disconnect();
}

void PatchFlow::InitConnectionStatusProgress()
{
    // The records of any earlier run are dropped first, so the new "Overall" record is the only
    // one the task list shows.
    DownloadInfoProvider::ClearInfos();
    // The provider never deletes a record and may still show this one after
    // the flow is gone: it owns it.
    m_nOverallIndex = DownloadInfoProvider::AddInfo(
        new DownloadMetaData(tr("Overall"), kOverallTotal, DownloadInfoProvider::Instance()));
    // On a new flow m_nProgress is PatchFlow_Init (0), so the bar starts at 0 of kOverallTotal
    // (9).
    DownloadInfoProvider::SetCurrent(m_nOverallIndex, m_nProgress);
}

void PatchFlow::UpdatePatchFlowStatus(qint32 status, const QString& text)
{
    // The state doubles as the record's current count. For example, PatchFlow_CheckDatFiles puts
    // it at 7 of 9, and PatchFlow_Failure puts it at -1.
    m_nProgress = status;
    DownloadInfoProvider::SetStatusText(m_nOverallIndex, text);
    DownloadInfoProvider::SetCurrent(m_nOverallIndex, qint64(status));
    // Only PatchFlow_Done (9) reaches the total of 9 and marks the record complete.
    if (status == PatchFlow_Done)
        DownloadInfoProvider::SetComplete(m_nOverallIndex, true);
    DownloadInfoProvider::UpdateInfo(m_nOverallIndex);
}

void PatchFlow::AdmitFailure(const QString& message)
{
    qCritical() << "";
    qCritical() << "PatchFlow::AdmitFailure";
    qCritical().noquote() << "\tPatchFlow::AdmitFailure [" + message + "]";
    UpdatePatchFlowStatus(PatchFlow_Failure, message);
    DownloadInfoProvider::SetStatusText(m_nOverallIndex, message);
    // The record is marked failed after its current count has been set to -1, so the progress
    // delegate draws it as failed, not by its count.
    DownloadInfoProvider::SetFailed(m_nOverallIndex, true);
    emit Failure(message);
    emit PatchingFailed(message);
}

void PatchFlow::OnDataCenterUpdated()
{
    // The connection is dropped before any work starts, so a later configuration refresh does not
    // load and connect the client a second time.
    if (Config* config = Config::GetInstance())
        disconnect(config, &Config::onConfigIsUpToDate, this, &PatchFlow::OnDataCenterUpdated);

    QString error;
    // LoadDLL fills `error` on failure, and that text becomes the failure message.
    if (!m_pFettle->LoadDLL(error)) {
        qWarning() << "PatchFlow::OnDataCenterUpdated - LoadDLL error - strError: " << error;
        AdmitFailure(error);
        return;
    }
    if (!m_pFettle->InitFettle()) {
        qWarning() << "PatchFlow::OnDataCenterUpdated - InitFettle failure - strError: " << error;
        AdmitFailure(QString());
        return;
    }

    FettleAsyncResultSinkSignaler* results = m_pFettle->GetResultSinkSignaler();
    FettleEventSinkSignaler* events = m_pFettle->GetEventSinkSignaler();
    connect(results, &FettleAsyncResultSinkSignaler::OnConnectionResult, this, &PatchFlow::OnConnectionResult,
        Qt::QueuedConnection);
    connect(results, &FettleAsyncResultSinkSignaler::OnCheckProductResult, this,
        &PatchFlow::OnCheckProductResult, Qt::QueuedConnection);
    connect(results, &FettleAsyncResultSinkSignaler::OnPatchProductResult, this,
        &PatchFlow::OnPatchProductResult, Qt::QueuedConnection);
    connect(results, &FettleAsyncResultSinkSignaler::OnCheckDatFilesResult, this,
        &PatchFlow::OnCheckDatFilesResult, Qt::QueuedConnection);
    connect(results, &FettleAsyncResultSinkSignaler::OnPatchDatFilesResult, this,
        &PatchFlow::OnPatchDatFilesResult, Qt::QueuedConnection);
    connect(events, &FettleEventSinkSignaler::OnPatchEnd, this, &PatchFlow::OnPatchEnd, Qt::QueuedConnection);
    // The provider listens to the same signalers for the product's per-file progress. These links
    // are replaced by the dat-file sinks in OnPatchProductResult.
    DownloadInfoProvider::ConnectResponseSinks(results);
    DownloadInfoProvider::ConnectProductSinks(events);

    UpdatePatchFlowStatus(PatchFlow_ConnectToPatchServer, tr("Connecting to patch server"));

    const GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    const QUrl server = response != nullptr ? response->GetPatchServerUrl() : QUrl();
    const QString host = server.host();
    // Without a port in the address the web's default: -1 would reach the
    // client as 4294967295.
    const int port = server.port(80);
    if (!m_pFettle->ConnectToPatchServer(host, port, error)) {
        qWarning() << "PatchFlow::OnDataCenterUpdated - ConnectToPatchServer failure -- strError: " << error;
        qWarning() << "\tPatchServer Host: " << host;
        qWarning() << "\tPatchServer Port: " << port;
        AdmitFailure(error);
        return;
    }
    // The timer starts only once the connect request has been accepted. OnConnectionResult or
    // timerEvent stops it, whichever comes first.
    m_connectionTimeout.start(g_connectionTimeoutMs, this);
}

void PatchFlow::OnDataCenterUpdatedError(QString error)
{
    AdmitFailure(error);
}

void PatchFlow::OnConnectionResult(HRESULT hr)
{
    // The timer is stopped first, so a failed result and a later time-out do not both report a
    // failure for this connection.
    m_connectionTimeout.stop();
    if (FAILED(hr)) {
        qWarning() << "PatchFlow::OnConnectionResult - Failed!  err: " << HResultToUserText(hr);
        AdmitFailure(HResultToUserText(hr));
        return;
    }
    UpdatePatchFlowStatus(PatchFlow_CheckProduct, tr("Check product"));
    QString error;
    if (!m_pFettle->CheckProduct(error)) {
        qWarning() << "PatchFlow::OnConnectionResult - CheckProduct error: " << error;
        AdmitFailure(error);
    }
}

void PatchFlow::AskToDownloadUpdates(const char* context)
{
    LauncherWindow* patcher = MainWindow();
    if (LauncherAssertCheck(patcher != nullptr, "pPatcher", context))
        patcher->AskToDownloadUpdates();
}

void PatchFlow::OnCheckProductResult(HRESULT hr, QString fileServer, quint32 fileCount, quint32 fileBytes)
{
    Q_UNUSED(fileServer);
    if (FAILED(hr)) {
        qWarning() << "PatchFlow::OnCheckProductResult - failure!";
        AdmitFailure(HResultToUserText(hr));
        return;
    }
    // The answer is not looked at: a refusal has already asked the
    // application to end.
    if (fileCount != 0 || fileBytes != 0)
        AskToDownloadUpdates("PatchFlow::OnCheckProductResult");
    UpdatePatchFlowStatus(PatchFlow_PatchProduct, tr("Updating files"));
    QString error;
    if (!m_pFettle->PatchProduct(error)) {
        qWarning() << "PatchFlow::OnCheckProductResult - PatchProduct failure! err: " << error;
        AdmitFailure(error);
    }
}

void PatchFlow::OnPatchProductResult(HRESULT hr, quint32 patches, quint32 bytes)
{
    Q_UNUSED(patches);
    Q_UNUSED(bytes);
    if (FAILED(hr)) {
        // Refused access: an elevated copy takes over and patches again; this
        // launcher is ending, so it checks nothing more.
        if (ElevateProcess(StepErrorOf(hr)))
            return;
        qWarning() << "PatchFlow::OnPatchProductResult - failure!";
        AdmitFailure(HResultToUserText(hr));
        return;
    }

    UpdatePatchFlowStatus(PatchFlow_Renewer, tr("Checking self patch"));
    // The self-patcher takes precedence: when it is needed, a restart flag raised by OnPatchEnd is
    // left for the launcher it restarts.
    if (m_pFettle->IsRenewerNeeded()) {
        HandOverToRenewer();
        return;
    }
    if (m_bRestartNeeded) {
        // The dat files are left to the restarted launcher.
        QCoreApplication::exit(LauncherConstants::kRestartExitCode);
        return;
    }

    FettleEventSinkSignaler* events = m_pFettle->GetEventSinkSignaler();
    // The provider's product sinks are swapped for its dat-file sinks, so the dat patch's per-file
    // events feed the dat records rather than the product ones.
    DownloadInfoProvider::DisconnectSinks(events);
    DownloadInfoProvider::ConnectDatSinks(events);

    UpdatePatchFlowStatus(PatchFlow_CheckDatFiles, tr("Checking dat files"));
    QString error;
    // The first argument is false and the second true; the warnings below log them as ForwardPatch
    // and HighDetail.
    if (!m_pFettle->CheckDatFiles(false, true, error)) {
        qWarning() << "PatchFlow::OnPatchProductResult - CheckDatFiles failure!  err: " << error;
        qWarning() << "\tForwardPatch: " << false;
        qWarning() << "\tHighDetail: " << true;
        AdmitFailure(error);
    }
}

void PatchFlow::HandOverToRenewer()
{
    QString command;
    // The command is built before anything else. If it cannot be built, no quitting flag is set
    // and the event loop is not asked to end, so the run fails normally.
    if (!BuildPostPatchCommand(QCoreApplication::arguments(), command)) {
        qWarning() << "PatchFlow - the self patch cannot restart the launcher with its arguments.";
        AdmitFailure(tr("The self patch cannot start: an argument of the launcher is empty or holds a "
                        "double quote."));
        return;
    }
    LauncherWindow* patcher = MainWindow();
    if (patcher != nullptr)
        patcher->SetQuitting();
    // QCoreApplication::exit only asks the event loop to return once control gets back to it. The
    // password and the renewer set-up below still run in this call.
    QCoreApplication::exit(0);
    // The password never goes on the command line: the self-patcher's host,
    // the self-patcher and the restarted launcher inherit it from here, and
    // the restarted launcher wipes it at start-up.
    const QString password = patcher != nullptr ? patcher->PasswordText() : QString();
    // With no main window or an empty password field, the environment is left untouched.
    if (!password.isEmpty())
        qputenv(LaunchCredentials::kPasswordVariable, password.toUtf8());
    QString error;
    if (!m_pFettle->SetupRenewer(tr("Please wait..."), command, error))
        AdmitFailure(error);
}

void PatchFlow::OnCheckDatFilesResult(
    HRESULT hr, QString text, quint32 count1, quint32 count2, quint32 count3, quint32 count4)
{
    Q_UNUSED(text);
    // S_OK means there is work: the player may be asked, then the dat patch starts. S_FALSE means
    // nothing to do. The three named errors get their own texts.
    switch (hr) {
    case OEC_E_CONNECTIONTIMEDOUT: AdmitFailure(tr("Connection timed out.")); return;
    case OEC_E_PROTOCOLERROR: AdmitFailure(tr("Communication error occured.")); return;
    case PATCH_E_INVALIDPRODUCTCODE:
        AdmitFailure(tr("Unknown product code used [%1]").arg(Config::GetGameName()));
        return;
    case S_OK:
        if (count1 != 0 || count2 != 0 || count3 != 0 || count4 != 0)
            AskToDownloadUpdates("PatchFlow::OnCheckDatFilesResult");
        UpdatePatchFlowStatus(PatchFlow_PatchDatFiles, tr("Patch dat files"));
        PatchDatFiles();
        return;
    case S_FALSE:
        // Nothing to patch: the run is complete, and says so, so the update
        // phase moves on.
        UpdatePatchFlowStatus(PatchFlow_Done, tr("No patching needed"));
        emit PatchingComplete();
        return;
    // A success code other than S_OK or S_FALSE goes straight to the dat patch, without the
    // download question.
    default:
        if (FAILED(hr)) {
            AdmitFailure(HResultToUserText(hr));
            return;
        }
        PatchDatFiles();
        return;
    }
}

void PatchFlow::PatchDatFiles()
{
    QString error;
    if (!m_pFettle->PatchDatFiles(error)) {
        qWarning() << "PatchFlow::OnCheckDatFilesResult - PatchDatFiles failure!  err: " << error;
        AdmitFailure(error);
    }
}

void PatchFlow::OnPatchDatFilesResult(HRESULT hr, quint32 iterations, quint32 bytes)
{
    Q_UNUSED(iterations);
    Q_UNUSED(bytes);
    if (FAILED(hr)) {
        if (ElevateProcess(StepErrorOf(hr)))
            return;
        qWarning() << "PatchFlow::OnPatchDatFilesResult - failure!  err: " << HResultToUserText(hr);
        AdmitFailure(HResultToUserText(hr));
        return;
    }
    // Files held for the end of the whole patch (apply-last) qualify only
    // now: the self-patcher applies them, so the run ends with the same
    // hand-over as after the product patch.
    if (m_pFettle->IsRenewerNeeded()) {
        HandOverToRenewer();
        return;
    }
    UpdatePatchFlowStatus(PatchFlow_Done, tr("Done!"));
    emit PatchingComplete();
}

void PatchFlow::OnDownloadThrottleChanged()
{
    m_pFettle->OnDownloadThrottleChanged();
}

void PatchFlow::OnPatchEnd(HRESULT hr, QString fileName, quint32 patchNumber, quint32 bytes)
{
    Q_UNUSED(patchNumber);
    Q_UNUSED(bytes);
    if (FAILED(hr))
        return;
    // The comparison ignores case; for example, "ui/Main.QSS" matches ".qss". Failed patch events
    // are ignored above, so only files that were actually replaced count.
    for (const char* ending : kRestartEndings) {
        if (fileName.endsWith(QLatin1String(ending), Qt::CaseInsensitive)) {
            m_bRestartNeeded = true;
            return;
        }
    }
    for (const QString& module : m_pFettle->GetLoadedModules()) {
        // Empty module names are skipped because QString::endsWith with an empty string is always
        // true, which would flag every patched file.
        if (!module.isEmpty() && fileName.endsWith(module, Qt::CaseInsensitive)) {
            m_bRestartNeeded = true;
            return;
        }
    }
}

void PatchFlow::timerEvent(QTimerEvent* event)
{
    // Other timers delivered to this object are not the connection time-out and are ignored.
    if (event->timerId() != m_connectionTimeout.timerId())
        return;
    // A QBasicTimer repeats until it is stopped, so it is stopped here to keep the time-out from
    // failing the run again at every interval.
    m_connectionTimeout.stop();
    AdmitFailure(tr("Server connection timed out."));
}
