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
#include "patching/RawDownloadList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QtDebug>

#include <sys/stat.h>

namespace {

const QString kBaseUrlKey = QStringLiteral("URL.AkamaiDownloadURL");
constexpr double kMegabyte = 1048576.0;

QString Megabytes(quint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / kMegabyte, 'f', 1);
}

int Percent(quint64 part, quint64 whole)
{
    return whole == 0 ? 0 : static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// One entry of the list as read, before it is checked.
struct ListEntry {
    QString from;
    QString to;
    QString size;
    QString md5;
    QString sha256;
};

} // namespace

DownloadFlow::DownloadFlow(QObject* parent) : QObject(parent), m_pProgressTimer(std::make_unique<QTimer>())
{
    m_pProgressTimer->setInterval(1000);
    connect(m_pProgressTimer.get(), &QTimer::timeout, this, &DownloadFlow::CheckDownloadProgress);
}

DownloadFlow::~DownloadFlow()
{
    if (m_pCurrentDownload != nullptr)
        disconnect(m_pCurrentDownload.get(), nullptr, this, nullptr);
}

void DownloadFlow::SetProgress(DownloadFlowProgress progress)
{
    m_progress = progress;
    emit ProgressUpdate(progress);
}

void DownloadFlow::Go()
{
    if (Config::ConfigIsUpToDate()) {
        SetupNetwork();
        RetrieveList_Start();
        return;
    }
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &DownloadFlow::OnConfigUpToDate,
        Qt::UniqueConnection);
}

void DownloadFlow::OnConfigUpToDate()
{
    disconnect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &DownloadFlow::OnConfigUpToDate);
    if (m_progress != DFProgress_Idle)
        return;
    SetupNetwork();
    RetrieveList_Start();
}

void DownloadFlow::SetupNetwork()
{
    delete m_pNetworkManager;
    m_pNetworkManager = new BoundedNetworkAccess(this);
    connect(m_pNetworkManager, &QNetworkAccessManager::finished, this, &DownloadFlow::OnReplyReceived);
}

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
    SetProgress(DFProgress_RetrievingList);
    const QString folder = ListFolderUrl();
    if (folder.isNull())
        return;
    const QString name = QStringLiteral("%1_%2_%3")
                             .arg(LocaleManager::GetCurrentLanguageCode(),
                                 UserSettings::GetUseHighResolutionGameData() ? QStringLiteral("highres")
                                                                              : QStringLiteral("lowres"),
                                 QStringLiteral("download_list.xml"));
    emit StatusMessageUpdate(tr("Retrieving content list from Akamai..."));
    m_requestHops.clear();
    const QUrl url(folder + name);
    if (!StartNetworkRequest(url))
        AdmitFailure(tr("Unable to request the download list [%1]!").arg(url.toString()));
}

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
    connect(m_pReply, &QNetworkReply::errorOccurred, this, &DownloadFlow::OnRequestError);
    m_urlRequest = url;
    m_requestHops << url;
    return true;
}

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
    if (sender() != m_pReply)
        return;
    if (m_progress == DFProgress_RetrievingList) {
        // Logged only: the reply's end reports the failure, once, with its
        // reason (OnReplyReceived).
        if (request_bounds::VerdictOf(m_pReply) != request_bounds::Verdict::None)
            code = request_bounds::ErrorCode(m_pReply);
        qWarning().noquote() << QStringLiteral("Network request failed, communication error [%1]!")
                                    .arg(static_cast<int>(code));
        return;
    }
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
    if (reply != m_pReply) {
        reply->deleteLater();
        return;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError && m_bPaused &&
        request_bounds::VerdictOf(reply) == request_bounds::Verdict::None) {
        ClearRequest();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString reason = request_bounds::ErrorText(reply);
        const int code = static_cast<int>(request_bounds::ErrorCode(reply));
        ClearRequest();
        AdmitFailure(tr("Network request failed, reason [%1][%2]!").arg(reason).arg(code));
        return;
    }
    const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (redirect.isValid()) {
        const QUrl current = m_urlRequest;
        ClearRequest();
        if (m_progress != DFProgress_RetrievingList)
            return;
        QUrl next;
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
    const QByteArray document = request_bounds::TakeBody(reply);
    const bool authenticated = download_rules::IsAuthenticatedList(kBaseUrlKey, m_requestHops);
    ClearRequest();
    m_lstDownloadList.clear();
    const QString folder = ListFolderUrl();
    if (folder.isNull())
        return;

    QList<ListEntry> read;
    ListEntry entry;
    const RawDownloadListResult result = ReadFileListDocument(
        document,
        [&entry](const QString& element, const QString& text) {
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
        [&] {
            read.append(entry);
            entry = ListEntry();
        });
    if (result.failed) {
        AdmitFailure(
            tr("Failed to parse download list file, line [%1], [%2]").arg(result.line).arg(result.error));
        return;
    }

    // Every target is checked before anything is touched.
    const QString launcherFolder = QDir::fromNativeSeparators(Config::GetCurrentDirNative());
    QList<Entry> entries;
    for (const ListEntry& item : read) {
        QString target;
        QString why;
        if (!download_rules::ConfineToFolder(launcherFolder, item.to, &target, &why)) {
            AdmitFailure(
                tr("Refusing to download [%1], the file name is not allowed (%2)!").arg(item.to, why));
            return;
        }
        auto download = std::make_shared<DownloadFileMultiThreaded>();
        download->SetSourcePath(item.from);
        QString from = item.from;
        from.replace(QLatin1Char('\\'), QLatin1Char('/'));
        download->SetSourceUrl(QUrl(QUrl(folder + from).toString()));
        download->SetTargetFile(target);
        bool isNumber = false;
        const qint64 size = item.size.trimmed().toLongLong(&isNumber);
        download->SetFileSize(isNumber && size >= 0 ? size : 0);
        download->SetMD5(item.md5.isEmpty() ? QString() : item.md5);
        download->SetSHA256(item.sha256);
        entries.append(download);
    }

    m_nTotalBytes = 0;
    m_nBytesDone = 0;
    RemoveOrphanedDatx();

    for (const Entry& download : entries) {
        // A target of another size (or anything but a regular file, a link
        // included) is fetched again; the old file stays until the verified
        // new one replaces it.
        struct stat target { };
        if (StatDownloadFile(download->GetFilePath(), &target) && S_ISREG(target.st_mode) &&
            target.st_size == download->GetFileSize()) {
            qDebug().noquote() << QStringLiteral("  Skipping %1").arg(download->GetFilePath());
            continue;
        }
        m_nTotalBytes += static_cast<quint64>(download->GetFileSize());
        qDebug().noquote() << QStringLiteral("  Downloading %1 (%2 bytes), total bytes to download: %3")
                                  .arg(download->GetFilePath())
                                  .arg(download->GetFileSize())
                                  .arg(m_nTotalBytes);
        m_lstDownloadList.append(download);
    }
    if (m_lstDownloadList.isEmpty()) {
        ReportComplete();
        return;
    }
    // Game files are programs the launcher runs later: only from an
    // authenticated list, and only files it can verify.
    if (!authenticated) {
        AdmitFailure(tr("Refusing to download game files from an unauthenticated list [%1]")
                         .arg(m_requestHops.value(0).toString()));
        return;
    }
    for (const Entry& download : m_lstDownloadList) {
        if (download->GetMD5().isEmpty() && download->GetSHA256().isEmpty()) {
            AdmitFailure(tr("Refusing to download [%1], the list gives no digest for it!")
                             .arg(download->GetSourcePath()));
            return;
        }
        if (!download_rules::IsWebUrl(download->GetSourceUrl())) {
            AdmitFailure(tr("Failed to download [%1], invalid download URL [%2]!")
                             .arg(download->GetSourcePath(), download->GetSourceUrl().toString()));
            return;
        }
    }
    Downloading_Start();
}

void DownloadFlow::RemoveOrphanedDatx()
{
    static const QRegularExpression kAux(QStringLiteral("(_aux_\\d\\.datx)"));
    const QString folder = QDir::fromNativeSeparators(Config::GetCurrentDirNative());
    QStringList names;
    if (!ListDownloadFolder(folder, &names))
        return;
    names.sort();
    for (const QString& name : qAsConst(names)) {
        struct stat file { };
        if (!name.endsWith(QLatin1String(".datx")) ||
            !StatDownloadFile(folder + QLatin1Char('/') + name, &file) || S_ISDIR(file.st_mode))
            continue;
        QString base = name;
        base.replace(kAux, QStringLiteral(".dat"));
        if (base == name || !NothingAt(folder + QLatin1Char('/') + base))
            continue;
        qWarning().noquote() << "Found a datx file [" + name + "] without it's corresponding base file [" +
                base + "]. Deleting " + name + "!";
        RemoveDownloadFile(folder + QLatin1Char('/') + name);
    }
}

void DownloadFlow::Downloading_Start()
{
    if (!LauncherAssert(!m_lstDownloadList.isEmpty(), "DownloadFlow::Downloading_Start"))
        return;
    SetProgress(DFProgress_Downloading);
    StartNextDownload(m_lstDownloadList.first());
}

void DownloadFlow::StartNextDownload(const Entry& entry)
{
    if (!LauncherAssert(m_progress == DFProgress_Downloading, "DownloadFlow::StartNextDownload") ||
        !LauncherAssert(!m_lstDownloadList.isEmpty(), "DownloadFlow::StartNextDownload"))
        return;
    if (m_bPaused) {
        // Resuming starts it (PauseOrResumeDownload).
        m_pProgressTimer->start();
        return;
    }
    if (m_pCurrentDownload != nullptr && m_pCurrentDownload != entry)
        disconnect(m_pCurrentDownload.get(), nullptr, this, nullptr);
    m_pCurrentDownload = entry;
    LauncherWindow* patcher = LauncherWindow::Current();
    if (LauncherAssert(patcher != nullptr, "DownloadFlow::StartNextDownload"))
        patcher->AskToDownloadUpdates();
    // Never through a link, even one put there after the list was checked;
    // a folder that cannot be made otherwise fails the file's join later.
    DownloadFileError error;
    if (!MakeDownloadFolders(QFileInfo(entry->GetFilePath()).path(), &error) && error.refused) {
        AdmitFailure(tr("Refusing to download [%1]: %2!")
                         .arg(QDir::toNativeSeparators(entry->GetFilePath()), error.text));
        return;
    }
    connect(entry.get(), &DownloadFileMultiThreaded::RequestElevation, this,
        &DownloadFlow::OnRequestElevation, Qt::UniqueConnection);
    connect(entry.get(), &DownloadFileMultiThreaded::Failure, this, &DownloadFlow::OnFailure,
        Qt::UniqueConnection);
    connect(entry.get(), &DownloadFileMultiThreaded::DownloadDone, this, &DownloadFlow::OnDownloadDone,
        Qt::UniqueConnection);
    emit DownloaderCreated(entry.get());
    (void)entry->StartDownload();
    m_pProgressTimer->start();
    emit StatusMessageUpdate(tr("Downloading game files ..."));
}

void DownloadFlow::OnDownloadDone()
{
    if (m_progress != DFProgress_Downloading)
        return;
    m_nBytesDone = 0;
    for (const Entry& entry : m_lstDownloadList) {
        if (!entry->IsFinished()) {
            StartNextDownload(entry);
            return;
        }
        m_nBytesDone += static_cast<quint64>(entry->GetBytesDownloaded());
    }
    ReportComplete();
}

void DownloadFlow::ReportComplete()
{
    SetProgress(DFProgress_Complete);
    emit StatusMessageUpdate(tr("Download complete!"));
    emit DownloadComplete(true);
    m_lstDownloadList.clear();
}

void DownloadFlow::CheckDownloadProgress()
{
    if (m_progress == DFProgress_Complete || m_pCurrentDownload == nullptr)
        return;
    const DownloadFileMultiThreaded& current = *m_pCurrentDownload;
    const quint64 done = static_cast<quint64>(qMax<qint64>(0, current.GetBytesDownloaded()));
    const quint64 size = static_cast<quint64>(current.GetFileSize());
    const QString fileText = current.IsConstructing()
        ? tr("Finalizing %1 (%2%)").arg(current.GetFileName()).arg(current.GetConstructorProgress())
        : tr("Downloading %1 - %2 of %3 megabytes")
              .arg(current.GetFileName(), Megabytes(done), Megabytes(size));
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
    m_bPaused = !m_bPaused;
    if (m_bPaused) {
        m_pCurrentDownload->PauseDownload();
    } else if (m_pCurrentDownload->IsFinished()) {
        // It ended while paused: go on with the next file.
        OnDownloadDone();
    } else {
        m_pCurrentDownload->ResumeDownload();
    }
    return m_bPaused;
}

void DownloadFlow::Reset()
{
    SetProgress(DFProgress_Failed);
    m_pProgressTimer->stop();
    ClearRequest();
    if (m_pCurrentDownload != nullptr) {
        disconnect(m_pCurrentDownload.get(), nullptr, this, nullptr);
        // Saves its state for a later run.
        m_pCurrentDownload->PauseDownload();
        m_pCurrentDownload.reset();
    }
    m_lstDownloadList.clear();
}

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
    m_bElevationRequested = true;
    (void)ElevateProcess(stepError);
}

void DownloadFlow::AdmitFailure(const QString& text)
{
    qCritical().noquote() << "DownloadFlow::AdmitFailure"
                          << "> " + text;
    m_lstDownloadList.clear();
    m_pProgressTimer->stop();
    SetProgress(DFProgress_Failed);
    emit StatusMessageUpdate(text);
    emit Failure(text);
    emit DownloadComplete(false);
}
