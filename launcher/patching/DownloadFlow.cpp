/*
 * Fetches a per-language download list, judges each entry as it is parsed, and then downloads the
 * files that are missing or have the wrong size, one at a time, redrawing progress once a second.
 * Go starts the list request once the configuration is current, waiting for it if needed. The list
 * request runs as the single outstanding reply m_pReply; OnReplyReceived follows its redirects,
 * records each hop, and hands the body to RetrieveList_Continue, which builds m_lstPending. Each
 * downloader's DownloadDone queues StartNextOrFinish for the next entry, and files that end
 * unplaced collect in m_lstNotDownloaded, which turns the end into a failure. AdmitFailure and
 * Reset both set the Failed state, clear the pending list and stop the timer, so StartNextOrFinish
 * starts nothing afterwards.
 */
#include "patching/DownloadFlow.h"

#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/LauncherUtils.h"
#include "core/LauncherWindow.h"
#include "core/LocaleManager.h"
#include "core/RequestBounds.h"
#include "core/UserSettings.h"
#include "patching/DownloadFileMultiThreaded.h"
#include "patching/DownloadFiles.h"
#include "patching/FileSync.h"
#include "patching/RawDownloadList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QtDebug>

#include <utility>

#include <sys/stat.h>

namespace {

// Configuration key of the base address that the version folders sit under; ListFolderUrl reads
// its value, and IsAuthenticatedList is given the key itself.
const QString kBaseUrlKey = QStringLiteral("URL.AkamaiDownloadURL");
constexpr double kMegabyte = 1048576.0;

// Divides by 2^20 and keeps one decimal, so 1572864 bytes gives "1.5".
QString Megabytes(quint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / kMegabyte, 'f', 1);
}

// Truncates rather than rounds, so 999 of 1000 gives 99; a zero whole gives 0 instead of dividing
// by zero.
int Percent(quint64 part, quint64 whole)
{
    return whole == 0 ? 0 : static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// One entry of the list as read, before it is checked.
struct ListEntry {
    // Filled element by element by the parse callback and moved out whole when the entry ends; the
    // size stays text until the end callback parses it.
    QString from;
    QString to;
    QString size;
    QString md5;
    QString sha256;
};

} // namespace

// The timer fires only after it is started (by StartNextDownload, or by StartNextOrFinish while
// paused); each tick redraws progress from the current downloader.
DownloadFlow::DownloadFlow(QObject* parent) : QObject(parent), m_pProgressTimer(std::make_unique<QTimer>())
{
    m_pProgressTimer->setInterval(1000);
    connect(m_pProgressTimer.get(), &QTimer::timeout, this, &DownloadFlow::CheckDownloadProgress);
}

// Cuts the current downloader's connections to this flow before its members go, so no signal from
// that downloader reaches a flow being destroyed.
DownloadFlow::~DownloadFlow()
{
    if (m_pCurrentDownload != nullptr)
        disconnect(m_pCurrentDownload.get(), nullptr, this, nullptr);
}

// Every state change goes through here, so m_progress and the ProgressUpdate signal never
// disagree.
void DownloadFlow::SetProgress(DownloadFlowProgress progress)
{
    m_progress = progress;
    emit ProgressUpdate(progress);
}

void DownloadFlow::Go()
{
    // A write past the file-size limit is a failed write, not the end.
    TakeFileSizeLimitAsError();
    // With a current configuration the list request starts at once; otherwise the flow waits for
    // onConfigIsUpToDate, and UniqueConnection keeps a repeated Go from queuing a second start.
    if (Config::ConfigIsUpToDate()) {
        SetupNetwork();
        RetrieveList_Start();
        return;
    }
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &DownloadFlow::OnConfigUpToDate,
        Qt::UniqueConnection);
}

// Disconnects first so that a later configuration refresh cannot restart the flow. The Idle check
// skips the start when the flow has already moved on, for example when Go started it directly or
// Reset failed it.
void DownloadFlow::OnConfigUpToDate()
{
    disconnect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &DownloadFlow::OnConfigUpToDate);
    if (m_progress != DFProgress_Idle)
        return;
    SetupNetwork();
    RetrieveList_Start();
}

// Replaces any earlier manager. The manager reports every reply it finishes to OnReplyReceived,
// which handles only m_pReply.
void DownloadFlow::SetupNetwork()
{
    delete m_pNetworkManager;
    m_pNetworkManager = new BoundedNetworkAccess(this);
    connect(m_pNetworkManager, &QNetworkAccessManager::finished, this, &DownloadFlow::OnReplyReceived);
}

// Drops trailing slashes from the base so exactly one slash separates it from the version: base
// "h/x//" and version "7" give "h/x/7/". A null result means AdmitFailure has already run, so
// callers just return.
QString DownloadFlow::ListFolderUrl()
{
    QString base = Config::GetValue(kBaseUrlKey);
    if (base.isNull()) {
        AdmitFailure(tr("Missing required configuration value for [%1]!").arg(kBaseUrlKey));
        return QString();
    }
    const QString version = Config::GetValue(kGameVersionKey);
    if (version.isNull()) {
        AdmitFailure(tr("Missing required configuration value for [%1]!").arg(kGameVersionKey));
        return QString();
    }
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1Char('/') + version + QLatin1Char('/');
}

void DownloadFlow::RetrieveList_Start()
{
    // The state is set before the folder is computed, so a failure inside ListFolderUrl moves the
    // flow from RetrievingList to Failed.
    SetProgress(DFProgress_RetrievingList);
    const QString folder = ListFolderUrl();
    if (folder.isNull())
        return;
    // Joins the language code, the resolution choice and a fixed suffix, giving a name such as
    // "<code>_lowres_download_list.xml".
    const QString name = QStringLiteral("%1_%2_%3")
                             .arg(LocaleManager::GetCurrentLanguageCode(),
                                 UserSettings::GetUseHighResolutionGameData() ? QStringLiteral("highres")
                                                                              : QStringLiteral("lowres"),
                                 QStringLiteral("download_list.xml"));
    emit StatusMessageUpdate(tr("Retrieving content list from Akamai..."));
    // The hops start afresh for each list fetch; the first URL becomes hop 0, which the
    // unauthenticated-list refusal later quotes.
    m_requestHops.clear();
    const QUrl url(folder + name);
    if (!StartNetworkRequest(url))
        AdmitFailure(tr("Unable to request the download list [%1]!").arg(url.toString()));
}

// Allows one outstanding request at a time. It returns false without reporting for a busy flow, a
// non-web URL, or a request that request_bounds::Get cannot open, so each caller picks its own
// failure text.
bool DownloadFlow::StartNetworkRequest(const QUrl& url, const QNetworkReply* redirectOf)
{
    if (m_pReply != nullptr) {
        qCritical() << "DownloadFlow::StartNetworkRequest"
                    << "> There is already an outstanding request, one at a time please!";
        return false;
    }
    if (!download_rules::IsWebUrl(url)) {
        qCritical().noquote() << "Invalid URL [" + url.toString() + "]!";
        return false;
    }
    m_pReply = request_bounds::Get(
        *m_pNetworkManager, QNetworkRequest(url), request_bounds::RequestKind::DownloadList, redirectOf);
    if (m_pReply == nullptr) {
        qCritical().noquote() << "> Failed to open request for [" + url.toString() + "]!";
        return false;
    }
    // Only errors are connected on the reply itself; its end arrives through the manager's
    // finished signal.
    connect(m_pReply, &QNetworkReply::errorOccurred, this, &DownloadFlow::OnRequestError);
    m_urlRequest = url;
    m_requestHops << url;
    return true;
}

// Uses deleteLater because this often runs inside the handling of the reply's own finished signal.
// Disconnecting first keeps a late errorOccurred from reaching OnRequestError.
void DownloadFlow::ClearRequest()
{
    m_urlRequest = QUrl();
    if (m_pReply != nullptr) {
        disconnect(m_pReply, nullptr, this, nullptr);
        m_pReply->deleteLater();
        m_pReply = nullptr;
    }
}

void DownloadFlow::OnRequestError(QNetworkReply::NetworkError code)
{
    // Signals from any reply other than the current one are ignored.
    if (sender() != m_pReply)
        return;
    if (m_progress == DFProgress_RetrievingList) {
        // Logged only: the reply's end reports the failure, once, with its
        // reason (OnReplyReceived).
        if (request_bounds::VerdictOf(m_pReply) != request_bounds::Verdict::None)
            code = request_bounds::ErrorCode(m_pReply);
        // The logged code is the one request_bounds gives when it judged the reply, and Qt's own
        // code otherwise.
        qWarning().noquote() << QStringLiteral("Network request failed, communication error [%1]!")
                                    .arg(static_cast<int>(code));
        return;
    }
    // An error outside list retrieval means a reply is alive when none should be, so the whole
    // flow fails.
    qCritical() << "DownloadFlow::OnRequestError"
                << "> Received network error while in progress state " << m_progress
                << ", we should not be receiving any responses in this state!";
    AdmitFailure(tr("Internal state is invalid!"));
}

void DownloadFlow::OnReplyReceived(QNetworkReply* reply)
{
    if (reply == nullptr) {
        ClearRequest();
        AdmitFailure(tr("Internal error, invalid network reply received!"));
        return;
    }
    // The manager reports every reply it finishes; a reply that is not the current one is only
    // scheduled for deletion.
    if (reply != m_pReply) {
        reply->deleteLater();
        return;
    }
    // A cancellation caused by pausing, with no bounds verdict behind it, drops the reply without
    // failing the flow.
    if (reply->error() == QNetworkReply::OperationCanceledError && m_bPaused &&
        request_bounds::VerdictOf(reply) == request_bounds::Verdict::None) {
        ClearRequest();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Reason and code are read before ClearRequest lets the reply go.
        const QString reason = request_bounds::ErrorText(reply);
        const int code = static_cast<int>(request_bounds::ErrorCode(reply));
        ClearRequest();
        AdmitFailure(tr("Network request failed, reason [%1][%2]!").arg(reason).arg(code));
        return;
    }
    const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (redirect.isValid()) {
        // The URL is copied first because ClearRequest resets m_urlRequest.
        const QUrl current = m_urlRequest;
        ClearRequest();
        if (m_progress != DFProgress_RetrievingList)
            return;
        QUrl next;
        // The hop count passed leaves out the first request: after one redirect m_requestHops
        // holds two URLs, so 1 is passed.
        const download_rules::RedirectVerdict verdict =
            download_rules::CheckRedirect(current, redirect.toUrl(), m_requestHops.size() - 1, &next);
        if (verdict != download_rules::RedirectVerdict::Follow) {
            AdmitFailure(download_rules::RedirectRefusal(verdict));
            return;
        }
        // The reply (let go above, deleted later) still gives its deadline.
        if (!StartNetworkRequest(next, reply))
            AdmitFailure(tr("Network request failed, unable to request [%1]!").arg(next.toDisplayString()));
        return;
    }
    // Only a successful, non-redirected reply reaches the list parser, and only while the list is
    // being retrieved.
    if (m_progress == DFProgress_RetrievingList) {
        RetrieveList_Continue(reply);
        return;
    }
    qCritical() << "DownloadFlow::OnReplyReceived"
                << "> Received reply while in progress state " << m_progress
                << ", we should not be receiving any replies in this state!";
    ClearRequest();
    AdmitFailure(tr("Internal state is invalid!"));
}

void DownloadFlow::RetrieveList_Continue(QNetworkReply* reply)
{
    if (!LauncherAssert(reply != nullptr, "DownloadFlow::RetrieveList_Continue"))
        return;
    // The body is taken before ClearRequest lets the reply go.
    const QByteArray document = request_bounds::TakeBody(reply);
    // The version folder names the list as surely as the base address does.
    const bool authenticated = download_rules::IsAuthenticatedList(kBaseUrlKey, m_requestHops) &&
        Config::IsAuthenticated(Config::GetValueOrigin(kGameVersionKey));
    ClearRequest();
    // Both lists are emptied so that a list fetched again starts from nothing.
    m_lstPending.clear();
    m_lstNotDownloaded.clear();
    const QString folder = ListFolderUrl();
    if (folder.isNull())
        return;

    // Each entry is judged when it ends; the first that refuses the list
    // ends the reading.
    const download_rules::Confinement launcherFolder(
        QDir::fromNativeSeparators(Config::GetCurrentDirNative()));
    const DownloadFolderLook look;
    // The byte totals count only files that will be downloaded; entries skipped because they are
    // already in place add nothing.
    m_nTotalBytes = 0;
    m_nBytesDone = 0;
    QString refusal;
    ListEntry entry;
    // The first callback collects the fields of the current entry; the second judges the finished
    // entry and stops the reading when it returns false, leaving its reason in refusal.
    const RawDownloadListResult result = ReadFileListEntries(
        document,
        [&entry](const QString& element, const QString& text) {
            // Unknown elements are ignored. The digests are trimmed here; the size is trimmed
            // later, when it is parsed.
            if (element == QLatin1String("From"))
                entry.from = text;
            else if (element == QLatin1String("To"))
                entry.to = text;
            else if (element == QLatin1String("Size"))
                entry.size = text;
            else if (element == QLatin1String("MD5"))
                entry.md5 = text.trimmed();
            else if (element == QLatin1String("SHA256"))
                entry.sha256 = text.trimmed();
        },
        [&]() -> bool {
            // std::exchange resets entry, so a field that one entry lacks never carries over from
            // the one before.
            const ListEntry item = std::exchange(entry, ListEntry());
            Pending pending;
            QString why;
            if (!launcherFolder.Confine(item.to, &pending.target, &why)) {
                refusal =
                    tr("Refusing to download [%1], the file name is not allowed (%2)!").arg(item.to, why);
                return false;
            }
            // A size that is not a number, or is negative, becomes 0. Such an entry is then
            // skipped only when a regular file of 0 bytes is already at its target.
            bool isNumber = false;
            const qint64 size = item.size.trimmed().toLongLong(&isNumber);
            pending.size = isNumber && size >= 0 ? size : 0;
            // A target of another size (or anything but a regular file, a
            // link included) is fetched again; the old file stays until the
            // verified new one replaces it.
            struct stat target { };
            if (look.Stat(pending.target, &target) && S_ISREG(target.st_mode) &&
                target.st_size == pending.size) {
                qDebug().noquote() << QStringLiteral("  Skipping %1").arg(pending.target);
                return true;
            }
            // Game files are programs the launcher runs later: only from an
            // authenticated list, and only files it can verify.
            if (!authenticated) {
                // Reached only for a file that is to be downloaded, so an unauthenticated list
                // whose targets all match still completes.
                refusal = tr("Refusing to download game files from an unauthenticated list [%1]")
                              .arg(m_requestHops.value(0).toString());
                return false;
            }
            // Either digest is enough on its own; an entry is refused only when both are empty.
            if (item.md5.isEmpty() && item.sha256.isEmpty()) {
                refusal = tr("Refusing to download [%1], the list gives no digest for it!").arg(item.from);
                return false;
            }
            // Backslashes in From become slashes, so a From of "a\b.dat" gives "<folder>a/b.dat".
            QString from = item.from;
            from.replace(QLatin1Char('\\'), QLatin1Char('/'));
            // The address is parsed, written out and parsed again, and IsWebUrl judges that second
            // form.
            pending.url = QUrl(QUrl(folder + from).toString());
            if (!download_rules::IsWebUrl(pending.url)) {
                refusal = tr("Failed to download [%1], invalid download URL [%2]!")
                              .arg(item.from, pending.url.toString());
                return false;
            }
            pending.from = item.from;
            pending.to = item.to;
            pending.md5 = item.md5;
            pending.sha256 = item.sha256;
            m_nTotalBytes += static_cast<quint64>(pending.size);
            qDebug().noquote() << QStringLiteral("  Downloading %1 (%2 bytes), total bytes to download: %3")
                                      .arg(pending.target)
                                      .arg(pending.size)
                                      .arg(m_nTotalBytes);
            m_lstPending.append(pending);
            return true;
        });
    // A stop always comes from the end callback, which set refusal before returning false.
    if (result.stopped) {
        AdmitFailure(refusal);
        return;
    }
    if (result.failed) {
        AdmitFailure(
            tr("Failed to parse download list file, line [%1], [%2]").arg(result.line).arg(result.error));
        return;
    }
    // Runs only after a list was accepted whole, and before any download, even when nothing is
    // left to fetch.
    RemoveOrphanedDatx();
    if (m_lstPending.isEmpty()) {
        ReportComplete();
        return;
    }
    Downloading_Start();
}

void DownloadFlow::RemoveOrphanedDatx()
{
    // Matches "_aux_", one digit and ".datx"; replacing that match with ".dat" turns
    // "base_aux_1.datx" into "base.dat".
    static const QRegularExpression kAux(QStringLiteral("(_aux_\\d\\.datx)"));
    const QString folder = QDir::fromNativeSeparators(Config::GetCurrentDirNative());
    QStringList names;
    if (!ListDownloadFolder(folder, &names))
        return;
    // Sorted so that deletions happen, and are logged, in a fixed order.
    names.sort();
    for (const QString& name : qAsConst(names)) {
        struct stat file { };
        // Skips names without the extension, entries that cannot be examined, and folders.
        if (!name.endsWith(QLatin1String(".datx")) ||
            !StatDownloadFile(folder + QLatin1Char('/') + name, &file) || S_ISDIR(file.st_mode))
            continue;
        QString base = name;
        base.replace(kAux, QStringLiteral(".dat"));
        // An unchanged name means the pattern did not match. A base that still exists keeps its
        // extension file.
        if (base == name || !NothingAt(folder + QLatin1Char('/') + base))
            continue;
        qWarning().noquote() << "Found a datx file [" + name + "] without it's corresponding base file [" +
                base + "]. Deleting " + name + "!";
        RemoveDownloadFile(folder + QLatin1Char('/') + name);
    }
}

void DownloadFlow::Downloading_Start()
{
    if (!LauncherAssert(!m_lstPending.isEmpty(), "DownloadFlow::Downloading_Start"))
        return;
    SetProgress(DFProgress_Downloading);
    // Resets the index, so the downloads always start from the first pending entry.
    m_nNext = 0;
    StartNextOrFinish();
}

void DownloadFlow::StartNextOrFinish()
{
    // Once per file that ended (a resume may have gone on already).
    if (m_progress != DFProgress_Downloading ||
        (m_pCurrentDownload != nullptr && !m_pCurrentDownload->IsFinished()))
        return;
    if (m_bPaused) {
        // Resuming goes on (PauseOrResumeDownload).
        m_pProgressTimer->start();
        return;
    }
    // m_nNext advances before the download starts, so a second call can never start the same entry
    // twice.
    if (m_nNext < m_lstPending.size()) {
        const Pending& pending = m_lstPending.at(m_nNext++);
        auto download = std::make_shared<DownloadFileMultiThreaded>();
        download->SetSourcePath(pending.from);
        download->SetSourceUrl(pending.url);
        download->SetTargetFile(pending.target);
        download->SetFileSize(pending.size);
        // An empty MD5 is passed as a null string.
        download->SetMD5(pending.md5.isEmpty() ? QString() : pending.md5);
        download->SetSHA256(pending.sha256);
        m_strCurrentName = pending.to;
        StartNextDownload(download);
        return;
    }
    // Files another launcher was downloading may be in place by now.
    for (auto it = m_lstNotDownloaded.begin(); it != m_lstNotDownloaded.end();) {
        struct stat target { };
        // Same test as the list check: a regular file of exactly the listed size counts as in
        // place.
        if (StatDownloadFile(it->target, &target) && S_ISREG(target.st_mode) && target.st_size == it->size)
            it = m_lstNotDownloaded.erase(it);
        else
            ++it;
    }
    // With every file in place the flow completes; otherwise it fails with a message naming the
    // missing files.
    if (m_lstNotDownloaded.isEmpty()) {
        ReportComplete();
        return;
    }
    AdmitFailure(NotDownloadedText());
}

QString DownloadFlow::NotDownloadedText() const
{
    // The first ones by name and why; the log has every one.
    constexpr int kNamed = 10;
    QStringList named;
    for (int i = 0; i < m_lstNotDownloaded.size() && i < kNamed; ++i) {
        const NotDownloaded& file = m_lstNotDownloaded.at(i);
        named << tr("%1 (%2)").arg(QDir::toNativeSeparators(file.name), file.why);
    }
    QString text = tr("Download incomplete! Not downloaded: %1").arg(named.join(QStringLiteral(", ")));
    if (m_lstNotDownloaded.size() > kNamed)
        text += tr(" and %1 more").arg(m_lstNotDownloaded.size() - kNamed);
    return text + tr(". They are downloaded at the next start.");
}

void DownloadFlow::StartNextDownload(const Entry& entry)
{
    if (!LauncherAssert(m_progress == DFProgress_Downloading, "DownloadFlow::StartNextDownload"))
        return;
    // The previous downloader is disconnected so that its late signals cannot reach this flow's
    // slots alongside the new one's.
    if (m_pCurrentDownload != nullptr && m_pCurrentDownload != entry)
        disconnect(m_pCurrentDownload.get(), nullptr, this, nullptr);
    m_pCurrentDownload = entry;
    // The current window is asked again for each file started.
    LauncherWindow* patcher = LauncherWindow::Current();
    if (LauncherAssert(patcher != nullptr, "DownloadFlow::StartNextDownload"))
        patcher->AskToDownloadUpdates();
    // Never through a link, even one put there after the list was checked.
    // A folder this user may not make asks for elevation, as a part file
    // does; otherwise the file's join fails and it is skipped.
    DownloadFileError error;
    if (!MakeDownloadFolders(QFileInfo(entry->GetFilePath()).path(), &error)) {
        // A refusal fails the whole flow. Any other folder failure lets the download start anyway,
        // after asking for elevation when that may help.
        if (error.refused) {
            AdmitFailure(tr("Refusing to download [%1]: %2!")
                             .arg(QDir::toNativeSeparators(entry->GetFilePath()), error.text));
            return;
        }
        if (error.ElevationMayHelp())
            OnRequestElevation(error.code);
    }
    // UniqueConnection keeps a downloader passed in again from being connected twice.
    connect(entry.get(), &DownloadFileMultiThreaded::RequestElevation, this,
        &DownloadFlow::OnRequestElevation, Qt::UniqueConnection);
    connect(entry.get(), &DownloadFileMultiThreaded::Failure, this, &DownloadFlow::OnFailure,
        Qt::UniqueConnection);
    connect(entry.get(), &DownloadFileMultiThreaded::DownloadDone, this, &DownloadFlow::OnDownloadDone,
        Qt::UniqueConnection);
    // Emitted before StartDownload, so receivers can set up the downloader before its first
    // request.
    emit DownloaderCreated(entry.get());
    (void)entry->StartDownload();
    m_pProgressTimer->start();
    emit StatusMessageUpdate(tr("Downloading game files ..."));
}

void DownloadFlow::OnDownloadDone()
{
    const DownloadFileMultiThreaded* done = m_pCurrentDownload.get();
    // Ignores a stale sender, a downloader that has not really finished, and any call made after
    // the flow has left the Downloading state.
    if (m_progress != DFProgress_Downloading || done == nullptr || sender() != done || !done->IsFinished())
        return;
    // Bytes count even when the file was not placed, and a negative count is clamped to 0, so the
    // overall figure never goes backwards.
    m_nBytesDone += static_cast<quint64>(qMax<qint64>(0, done->GetBytesDownloaded()));
    if (!done->IsPlaced()) {
        qWarning().noquote() << QStringLiteral("Not downloaded in this run: [%1] (%2)")
                                    .arg(done->GetFilePath(), done->GetAbandonReason());
        m_lstNotDownloaded.append(
            {m_strCurrentName, done->GetAbandonReason(), done->GetFilePath(), done->GetFileSize()});
    }
    // The next file from the event loop: the one that ended is still in
    // its own call, and a run of files that end at once stays flat.
    QMetaObject::invokeMethod(this, &DownloadFlow::StartNextOrFinish, Qt::QueuedConnection);
}

void DownloadFlow::ReportComplete()
{
    // The pending list is cleared only after the three signals are emitted.
    SetProgress(DFProgress_Complete);
    emit StatusMessageUpdate(tr("Download complete!"));
    emit DownloadComplete(true);
    m_lstPending.clear();
}

void DownloadFlow::CheckDownloadProgress()
{
    // Draws nothing once complete or before the first downloader exists.
    if (m_progress == DFProgress_Complete || m_pCurrentDownload == nullptr)
        return;
    const DownloadFileMultiThreaded& current = *m_pCurrentDownload;
    const quint64 done = static_cast<quint64>(qMax<qint64>(0, current.GetBytesDownloaded()));
    const quint64 size = static_cast<quint64>(current.GetFileSize());
    const QString fileText = current.IsConstructing()
        ? tr("Finalizing %1 (%2%)").arg(current.GetFileName()).arg(current.GetConstructorProgress())
        : tr("Downloading %1 - %2 of %3 megabytes")
              .arg(current.GetFileName(), Megabytes(done), Megabytes(size));
    // The overall figure adds the current file's bytes to those of the files already ended: 30 MiB
    // done plus 5 MiB of the current file, out of 70 MiB, gives 50%.
    const QString totalText =
        tr("Downloaded %3 of %4 megabytes").arg(Megabytes(m_nBytesDone + done), Megabytes(m_nTotalBytes));
    emit DownloadProgress(Percent(done, size), Percent(m_nBytesDone + done, m_nTotalBytes));
    emit ProgressMessageUpdate(fileText, totalText);
}

bool DownloadFlow::PauseOrResumeDownload()
{
    if (m_pCurrentDownload == nullptr) {
        qCritical() << "DownloadFlow::PauseOrResumeDownload"
                    << "> Attempted to pause or resume while no download was occuring!";
        return false;
    }
    // The flag flips first, so StartNextOrFinish below already sees the flow as resumed.
    m_bPaused = !m_bPaused;
    if (m_bPaused) {
        // A pause that cancels the list request leads OnReplyReceived to drop that reply quietly,
        // because m_bPaused is already set.
        m_pCurrentDownload->PauseDownload();
    } else if (m_pCurrentDownload->IsFinished()) {
        // It ended while paused: go on with the next file.
        StartNextOrFinish();
    } else {
        m_pCurrentDownload->ResumeDownload();
    }
    return m_bPaused;
}

void DownloadFlow::Reset()
{
    // Setting Failed first makes StartNextOrFinish and OnDownloadDone ignore anything still
    // queued.
    SetProgress(DFProgress_Failed);
    m_pProgressTimer->stop();
    ClearRequest();
    if (m_pCurrentDownload != nullptr) {
        disconnect(m_pCurrentDownload.get(), nullptr, this, nullptr);
        // Saves its state for a later run.
        m_pCurrentDownload->PauseDownload();
        m_pCurrentDownload.reset();
    }
    m_lstPending.clear();
}

// A downloader's Failure fails the whole flow, unlike an abandoned file, which OnDownloadDone only
// records.
void DownloadFlow::OnFailure(QString text)
{
    AdmitFailure(text);
}

void DownloadFlow::OnRequestElevation(int stepError)
{
    // One relaunch is enough; a launcher that cannot elevate lets the parts
    // count their failures and give up.
    if (m_bElevationRequested)
        return;
    // The flag is never cleared, so one flow asks for elevation at most once.
    m_bElevationRequested = true;
    (void)ElevateProcess(stepError);
}

void DownloadFlow::AdmitFailure(const QString& text)
{
    // Emits Failure and DownloadComplete(false) on each call. It leaves the request and the
    // current downloader alone; Reset drops those.
    qCritical().noquote() << "DownloadFlow::AdmitFailure"
                          << "> " + text;
    m_lstPending.clear();
    m_pProgressTimer->stop();
    SetProgress(DFProgress_Failed);
    emit StatusMessageUpdate(text);
    emit Failure(text);
    emit DownloadComplete(false);
}
