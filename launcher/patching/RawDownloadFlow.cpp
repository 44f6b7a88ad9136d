#include "patching/RawDownloadFlow.h"

#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/LauncherUtils.h"
#include "core/RequestBounds.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "patching/DownloadFiles.h"
#include "patching/DownloadLock.h"
#include "patching/FileDigest.h"
#include "patching/FileSync.h"
#include "patching/InstallerProcess.h"
#include "patching/RawFileRules.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>

#include <QFileInfo>
#include <QLocale>
#include <QNetworkRequest>
#include <QTimer>
#include <QtDebug>
#include <algorithm>
#include <climits>

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

const QString kDownloadListKey = QStringLiteral("URL.DownloadFilesList");
const QString kPrereqListKey = QStringLiteral("URL.ReqSoftwareInstall");

// Data files: readable by everyone, executable by no one; a verified
// installer is executable by everyone.
constexpr mode_t kDataMode = 0644;
constexpr mode_t kProgramMode = 0755;

QString Native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString Slashed(QString name)
{
    return name.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// "ddd, dd MMM yyyy hh:mm:ss GMT" with English names (the C locale, whatever
// the player's locale), from the time's own fields.
QByteArray HttpDate(const QDateTime& time)
{
    return (QLocale::c().toString(time, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT"))
        .toUtf8();
}

int HttpStatus(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

constexpr qint64 kMiB = qint64(1) << 20;

#if defined(ELD_TEST_HOOKS)
std::optional<RawDownloadFlow::ListBounds> s_testRawFileBounds;
std::optional<RawDownloadFlow::ListBounds> s_testPrereqBounds;
#endif

RawDownloadFlow::ListBounds BoundsOfList(bool prerequisites)
{
#if defined(ELD_TEST_HOOKS)
    if (prerequisites && s_testPrereqBounds)
        return *s_testPrereqBounds;
    if (!prerequisites && s_testRawFileBounds)
        return *s_testRawFileBounds;
#endif
    return prerequisites ? RawDownloadFlow::kPrereqListBounds : RawDownloadFlow::kRawFileListBounds;
}

// The bytes the launcher folder's file system has free for this user; -1
// when it cannot be asked.
qint64 FreeBytes()
{
    struct statvfs fs { };
    if (::statvfs(".", &fs) != 0)
        return -1;
    return static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
}

QString CountCutText(int maxFiles)
{
    return RawDownloadFlow::tr("The download list was cut: it names more than %1 files; only the first %1 "
                               "were downloaded!")
        .arg(maxFiles);
}

// Leaves the open file runnable by no one.
void DropExecuteBits(int fd)
{
    struct stat file { };
    if (::fstat(fd, &file) == 0)
        (void)::fchmod(fd, file.st_mode & 07777 & ~mode_t(S_IXUSR | S_IXGRP | S_IXOTH));
}

} // namespace

#if defined(ELD_TEST_HOOKS)
void RawDownloadFlow::SetListBoundsForTest(const ListBounds& rawFiles, const ListBounds& prereqs)
{
    s_testRawFileBounds = rawFiles;
    s_testPrereqBounds = prereqs;
}

void RawDownloadFlow::ResetListBoundsForTest()
{
    s_testRawFileBounds.reset();
    s_testPrereqBounds.reset();
}
#endif

RawDownloadFlow::RawDownloadFlow(QObject* parent) : QObject(parent)
{
}

RawDownloadFlow::~RawDownloadFlow()
{
    DiscardBody();
    // An installer half-way through is left to finish; its process object
    // goes when it ends.
    if (m_pInstallerProcess != nullptr) {
        disconnect(m_pInstallerProcess, nullptr, this, nullptr);
        connect(m_pInstallerProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
            m_pInstallerProcess, &QObject::deleteLater);
        connect(m_pInstallerProcess, &QProcess::errorOccurred, m_pInstallerProcess, &QObject::deleteLater);
    }
}

void RawDownloadFlow::Go()
{
    if (Config::ConfigIsUpToDate()) {
        OnConfigUpToDate();
        return;
    }
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &RawDownloadFlow::OnConfigUpToDate,
        Qt::UniqueConnection);
}

void RawDownloadFlow::OnConfigUpToDate()
{
    // One run per flow: a configuration refreshed during (or after) the run
    // starts nothing new.
    if (m_nProgress != RDFProgress_Idle) {
        qDebug() << "RawDownloadFlow::OnConfigUpToDate - already started (progress" << m_nProgress
                 << "), ignored";
        return;
    }
    Initialize();
    LockAndStart();
}

void RawDownloadFlow::SetProgress(RawDownloadFlowProgress progress)
{
    m_nProgress = progress;
    emit ProgressUpdate(progress);
}

void RawDownloadFlow::Initialize()
{
    SetProgress(RDFProgress_Init);
    // A write past the file-size limit is a failed write, not the end.
    TakeFileSizeLimitAsError();
    m_pNetworkManager = new BoundedNetworkAccess(this);
    connect(m_pNetworkManager, &QNetworkAccessManager::finished, this, &RawDownloadFlow::OnReplyReceived);
}

void RawDownloadFlow::LockAndStart()
{
    m_pLock = new DownloadLock(this);
    m_pLock->Take(
        QDir::currentPath() + QLatin1Char('/') + kRawDownloadLockName, [this](DownloadLock::State state) {
            if (state == DownloadLock::State::Busy) {
                AdmitFailure(
                    tr("Another launcher is downloading the content files; they are checked again at "
                       "the next start!"));
                return;
            }
            // Unavailable: a folder this launcher cannot write, where its own
            // writes ask for elevation.
            RetrieveList_Start();
        });
}

// --- Lists ---------------------------------------------------------------------

bool RawDownloadFlow::StartListRequest(const QString& key, const QString& statusText)
{
    const QString address = Config::GetValue(key);
    if (address.isNull()) {
        AdmitFailure(tr("Missing required configuration value for [%1]!").arg(key));
        return false;
    }
    const QUrl url(address);
    m_nRedirects = 0;
    m_requestHops.clear();
    if (!StartNetworkRequest(url, QDateTime())) {
        AdmitFailure(tr("Unable to request [%1] from [%2]!").arg(key, address));
        return false;
    }
    emit StatusMessageUpdate(statusText);
    return true;
}

void RawDownloadFlow::RetrieveList_Start()
{
    SetProgress(RDFProgress_RetrieveList);
    (void)StartListRequest(kDownloadListKey, tr("Retrieving downloadable content list..."));
}

void RawDownloadFlow::RetrieveList_Continue(QNetworkReply* reply)
{
    if (!LauncherAssert(reply != nullptr, "RawDownloadFlow::RetrieveList_Continue"))
        return;
    // Judged before the request is cleared: the hops are this fetch's.
    m_bListAuthenticated = download_rules::IsAuthenticatedList(kDownloadListKey, m_requestHops);
    ResetNetworkRequest();
    // Every name first, keeping nothing: the first that is refused ends the
    // reading, before any file is requested, and a list that is refused
    // costs no more than its bytes. Only then are the entries kept, no more
    // than the list's bound of entries.
    const QByteArray body = request_bounds::TakeBody(reply);
    const int maxFiles = BoundsOfList(false).maxFiles;
    const RawFileRules rules;
    QString refusal;
    qint64 named = 0;
    const RawDownloadListResult checked =
        ReadRawDownloadList(body, [&rules, &refusal, &named](const RawDownloadEntry& entry) {
            ++named;
            return CheckName(rules, entry, &refusal);
        });
    if (checked.stopped && !refusal.isEmpty()) {
        AdmitFailure(refusal);
        return;
    }
    if (checked.failed) {
        AdmitFailure(
            tr("Failed to parse download list file, line [%1], [%2]").arg(checked.line).arg(checked.error));
        return;
    }
    (void)ReadRawDownloadList(body, [this, maxFiles](const RawDownloadEntry& entry) {
        if (m_lstDownload.size() >= maxFiles)
            return false;
        m_lstDownload.append(entry);
        return true;
    });
    if (named > maxFiles)
        NoteCut(CountCutText(maxFiles));
    if (m_lstDownload.isEmpty())
        RetrievePrereqs_Start();
    else
        Downloading_Start();
}

void RawDownloadFlow::RetrievePrereqs_Start()
{
    SetProgress(RDFProgress_RetrievePrereqs);
    (void)StartListRequest(kPrereqListKey, tr("Retrieving prerequisite software list..."));
}

void RawDownloadFlow::RetrievePrereqs_Continue(QNetworkReply* reply)
{
    if (!LauncherAssert(reply != nullptr, "RawDownloadFlow::RetrievePrereqs_Continue"))
        return;
    // Judged before the request is cleared: the hops are this fetch's.
    m_bPrereqListAuthenticated = download_rules::IsAuthenticatedList(kPrereqListKey, m_requestHops);
    ResetNetworkRequest();
    m_lstDownload.clear();
    const RawFileRules rules;
    QString refusal;
    const int maxFiles = BoundsOfList(true).maxFiles;
    int named = 0;
    const RawDownloadListResult list = ReadRawDownloadList(request_bounds::TakeBody(reply),
        [this, &rules, &refusal, &named, maxFiles](const RawDownloadEntry& entry) {
            if (++named > maxFiles)
                return false;
            bool installed = false;
            if (!entry.RegKey.isEmpty() &&
                platform::RegistryKeyExists(
                    platform::RegistryHive::LocalMachine, entry.RegKey.toStdString())) {
                installed = true;
                qDebug() << "file" << entry.FileName << " has a registry key";
            }
            if (!entry.Guid.isEmpty()) {
                const QString code = QLatin1Char('{') + entry.Guid + QLatin1Char('}');
                installed =
                    platform::InstalledProductState(code.toStdString()) == platform::kInstallStateDefault;
                if (installed)
                    qDebug() << "file" << entry.FileName << " has product code";
            }
            if (installed)
                return true;
            qDebug() << "file" << entry.FileName << " is not installed";
            if (!CheckName(rules, entry, &refusal))
                return false;
            // What could never run is not fetched; in a list that is not
            // authenticated nothing can, so its reading ends here.
            if (!m_bPrereqListAuthenticated || entry.SHA256.isEmpty()) {
                RefuseUnverifiable(entry);
                return m_bPrereqListAuthenticated;
            }
            m_lstDownload.append(entry);
            return true;
        });
    if (list.stopped && !refusal.isEmpty()) {
        m_lstDownload.clear();
        AdmitFailure(refusal);
        return;
    }
    if (list.failed) {
        m_lstDownload.clear();
        AdmitFailure(tr("Failed to parse the prerequisite software list file, line [%1], [%2]")
                         .arg(list.line)
                         .arg(list.error));
        return;
    }
    if (named > maxFiles)
        NoteCut(CountCutText(maxFiles));
    if (!m_lstDownload.isEmpty())
        DownloadPrereqs_Start();
    else
        Finish();
}

// --- Downloads -------------------------------------------------------------------

void RawDownloadFlow::Downloading_Start()
{
    StartDownloadStage(RDFProgress_Downloading, "RawDownloadFlow::Downloading_Start");
}

void RawDownloadFlow::DownloadPrereqs_Start()
{
    StartDownloadStage(RDFProgress_DownloadPrereqs, "RawDownloadFlow::DownloadPrereqs_Start");
}

void RawDownloadFlow::StartDownloadStage(RawDownloadFlowProgress progress, const char* method)
{
    if (!LauncherAssert(!m_lstDownload.empty(), method))
        return;
    SetProgress(progress);
    m_nNextIndex = 0;
    StartListBudget();
    StartNextDownload();
}

bool RawDownloadFlow::IsStageListAuthenticated() const
{
    return GetProgress() == RDFProgress_DownloadPrereqs ? m_bPrereqListAuthenticated : m_bListAuthenticated;
}

// --- A list's bounds -------------------------------------------------------------

void RawDownloadFlow::StartListBudget()
{
    m_listBounds = BoundsOfList(GetProgress() == RDFProgress_DownloadPrereqs);
    m_nListBytesLeft = m_listBounds.maxBytes;
    m_bListBytesByFreeSpace = false;
    // A list never takes the file system's last half: what it writes stays.
    const qint64 free = FreeBytes();
    if (free >= 0 && free / 2 < m_nListBytesLeft) {
        m_nListBytesLeft = free / 2;
        m_bListBytesByFreeSpace = true;
    }
    m_nListByteBound = m_nListBytesLeft;
    if (m_pListTimer == nullptr) {
        m_pListTimer = new QTimer(this);
        m_pListTimer->setSingleShot(true);
        connect(m_pListTimer, &QTimer::timeout, this, [this] {
            CutList(tr("The download list was cut: its files took longer than %1 seconds!")
                        .arg(m_listBounds.maxMs / 1000));
        });
    }
    m_pListTimer->start(static_cast<int>(qMin<qint64>(m_listBounds.maxMs, INT_MAX)));
}

void RawDownloadFlow::StopListBudget()
{
    if (m_pListTimer != nullptr)
        m_pListTimer->stop();
}

QString RawDownloadFlow::BytesCutText() const
{
    const QString limit = QString::number(m_nListByteBound / kMiB);
    if (m_bListBytesByFreeSpace)
        return tr("The download list was cut: its files would take more than half of the free disk space "
                  "(%1 MiB)!")
            .arg(limit);
    return tr("The download list was cut: its files come to more than %1 MiB!").arg(limit);
}

void RawDownloadFlow::NoteCut(const QString& text)
{
    qWarning().noquote() << "RawDownloadFlow -" << text;
    emit StatusMessageUpdate(text);
    KeepFailure(text);
}

void RawDownloadFlow::KeepFailure(const QString& text)
{
    if (m_firstFailure.isEmpty())
        m_firstFailure = text;
}

void RawDownloadFlow::CutList(const QString& text)
{
    const RawDownloadFlowProgress stage = m_nProgress;
    if (IsStopped() || (stage != RDFProgress_Downloading && stage != RDFProgress_DownloadPrereqs))
        return;
    StopListBudget();
    DiscardBody();
    DropNetworkRequest();
    NoteCut(text);
    if (stage == RDFProgress_Downloading) {
        m_lstDownload.clear();
        RetrievePrereqs_Start();
        return;
    }
    // Only the installers downloaded whole are run; the one under way was
    // not stored.
    m_lstDownload = m_lstDownload.mid(0, qMax(0, m_nNextIndex - 1));
    if (m_lstDownload.isEmpty())
        Finish();
    else
        InstallPrereqs_Start();
}

void RawDownloadFlow::Finish()
{
    if (!m_firstFailure.isEmpty())
        AdmitFailure(m_firstFailure);
    else
        AdmitSuccess();
}

void RawDownloadFlow::StartNextDownload()
{
    if (!LauncherAssert(
            GetProgress() == RDFProgress_Downloading || GetProgress() == RDFProgress_DownloadPrereqs,
            "RawDownloadFlow::StartNextDownload") ||
        !LauncherAssert(!m_lstDownload.empty(), "RawDownloadFlow::StartNextDownload") || IsStopped())
        return;
    m_currentEntry = m_lstDownload.at(m_nNextIndex);
    ++m_nNextIndex;
    const RawDownloadEntry& entry = m_currentEntry;

    // Again at the write: a link may have come on the way since the list
    // was read.
    QString refusal;
    if (!CheckTarget(entry, &m_targetPath, &refusal)) {
        AdmitFailure(refusal);
        return;
    }
    // What stands at the target itself (a link there is replaced, never
    // followed). A folder is never replaced; raw files are data, so one
    // must never replace a program either, which comes only through the
    // patch client or a verified installer.
    struct stat target { };
    const bool present = StatDownloadFile(m_targetPath, &target);
    if (present && S_ISDIR(target.st_mode)) {
        AdmitFailure(tr("Refusing to replace [%1], it is a folder!").arg(entry.FileName));
        return;
    }
    if (GetProgress() == RDFProgress_Downloading && present && IsProgramFile(m_targetPath)) {
        AdmitFailure(tr("Refusing to replace [%1], it is a program!").arg(entry.FileName));
        return;
    }
    if (!download_rules::IsWebUrl(entry.DownloadUrl)) {
        AdmitFailure(tr("Failed to download [%1], invalid download URL [%2]!")
                         .arg(entry.FileName, entry.DownloadUrl.toDisplayString()));
        return;
    }
    // "Not modified since" is asked only for the bytes a download stored
    // (its record, kept under the file's exact name), and a verified
    // download asks only with a time a verified download stored.
    m_askedRecord = UserSettings::DownloadRecord();
    if (present && S_ISREG(target.st_mode)) {
        const UserSettings::DownloadRecord record = UserSettings::GetDownloadRecord(entry.FileName);
        if (record.IsValid() && (record.authenticated || !IsStageListAuthenticated()) &&
            HoldsRecordedBytes(m_targetPath, record))
            m_askedRecord = record;
    }
    m_nRedirects = 0;
    m_requestHops.clear();
    if (!StartNetworkRequest(entry.DownloadUrl, m_askedRecord.time)) {
        AdmitFailure(tr("Failed to download [%1], unable to request [%2]!")
                         .arg(entry.FileName, entry.DownloadUrl.toDisplayString()));
        return;
    }
    emit StatusMessageUpdate(tr("Downloading \"%1\"...").arg(entry.Description));
}

bool RawDownloadFlow::CheckName(const RawFileRules& rules, const RawDownloadEntry& entry, QString* refusal)
{
    if (!IsSafeRelativeName(QString(entry.FileName).replace(QLatin1Char('\\'), QLatin1Char('/'))) ||
        !RawFileRules::NamesOneFile(entry.FileName)) {
        *refusal = tr("Refusing to download [%1], the file name is not allowed (%2)!")
                       .arg(entry.FileName, QStringLiteral("not a safe relative path"));
        return false;
    }
    const QString owner = rules.Owner(entry.FileName);
    if (!owner.isEmpty()) {
        *refusal = tr("Refusing to download [%1], %2!").arg(entry.FileName, owner);
        return false;
    }
    return true;
}

bool RawDownloadFlow::CheckTarget(const RawDownloadEntry& entry, QString* path, QString* refusal)
{
    if (!CheckName(RawFileRules(), entry, refusal))
        return false;
    QString why;
    if (!download_rules::ConfineToFolder(QDir::currentPath(), entry.FileName, path, &why)) {
        *refusal =
            tr("Refusing to download [%1], the file name is not allowed (%2)!").arg(entry.FileName, why);
        return false;
    }
    return true;
}

void RawDownloadFlow::RefuseUnverifiable(const RawDownloadEntry& entry)
{
    // A copy stored before must not stay runnable.
    QString path;
    QString why;
    QFile stored;
    if (download_rules::ConfineToFolder(QDir::currentPath(), entry.FileName, &path, &why) &&
        OpenDownloadFile(stored, path, DownloadFileMode::Read))
        DropExecuteBits(stored.handle());
    NoteInstallRefusal(entry.FileName);
}

void RawDownloadFlow::NoteInstallRefusal(const QString& fileName)
{
    const QString text = tr("Refusing to run unverified installer [%1]").arg(fileName);
    qWarning().noquote() << text;
    KeepFailure(text);
}

void RawDownloadFlow::Downloading_Continue(QNetworkReply* reply)
{
    if (!StoreAndAdvance(reply))
        return;
    StopListBudget();
    m_lstDownload.clear();
    RetrievePrereqs_Start();
}

void RawDownloadFlow::DownloadPrereqs_Continue(QNetworkReply* reply)
{
    if (!StoreAndAdvance(reply))
        return;
    StopListBudget();
    InstallPrereqs_Start();
}

bool RawDownloadFlow::StoreAndAdvance(QNetworkReply* reply)
{
    ResetNetworkRequest();
    if (!ProcessNetworkReply(m_currentEntry.FileName, reply))
        return false;
    if (m_nNextIndex < m_lstDownload.size()) {
        StartNextDownload();
        return false;
    }
    return true;
}

bool RawDownloadFlow::ProcessNetworkReply(const QString& fileName, QNetworkReply* reply)
{
    if (!LauncherAssert(!fileName.isNull(), "RawDownloadFlow::ProcessNetworkReply") ||
        !LauncherAssert(reply != nullptr, "RawDownloadFlow::ProcessNetworkReply"))
        return false;
    const QString path = Slashed(fileName);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        DiscardBody();
        AdmitFailure(tr("Internal networking error, received invalid response from server!"));
        return false;
    }
    if (status.toInt() == 304) {
        DiscardBody();
        // Taken only for the bytes the request asked about: a server that
        // answers so to a request without a time, or a file changed since
        // it was asked about, leaves bytes nobody confirmed.
        if (!m_askedRecord.IsValid() || !HoldsRecordedBytes(m_targetPath, m_askedRecord)) {
            UserSettings::RemoveDownloadRecord(fileName);
            AdmitFailure(
                tr("Failed to update [%1], the server answered \"not modified\" for bytes it was not "
                   "asked about!")
                    .arg(Native(path)));
            return false;
        }
        return true;
    }
    if (status.toInt() != 200) {
        DiscardBody();
        AdmitFailure(tr("Failed to retrieve [%1], error code [%2]!").arg(Native(path)).arg(status.toInt()));
        return false;
    }
    // An empty body never announced itself; the rest may still be buffered.
    if (!BeginBody() || !WriteBody(reply))
        return false;

    const QString tempPath = m_targetPath + QStringLiteral(".tmp");
    // On disk before it takes its name: a power cut leaves the old copy or
    // the whole new one under that name.
    DownloadFileError error;
    const bool written = m_pBodyFile->flush() && m_pBodyFile->error() == QFileDevice::NoError &&
        SyncFile(m_pBodyFile->handle(), tempPath);
    if (!written) {
        error.code = errno;
        FileStepFailed(tr("Error occured while writing to [%1], update failed!").arg(Native(path)), error);
        return false;
    }
    if (GetProgress() == RDFProgress_Downloading && download_rules::StartsAsElf(m_bodyHead)) {
        DiscardBody();
        AdmitFailure(tr("Refusing to replace [%1], it is a program!").arg(m_currentEntry.FileName));
        return false;
    }
    // The file written (still held, never opened again by its name) replaces
    // the old copy in one step; until here that was untouched.
    if (!PlaceDownloadFile(m_pBodyFile->handle(), tempPath, m_targetPath, kDataMode, &error)) {
        FileStepFailed(tr("Failed to clear old version of [%1], unable to update!").arg(Native(path)), error);
        return false;
    }
    m_pBodyFile->close();
    m_pBodyFile.reset();
    m_nListBytesLeft -= m_nBodyBytes;
    UserSettings::DownloadRecord record;
    record.time = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    record.size = m_nBodyBytes;
    record.sha256 = m_pBodyDigest->Sha256Hex();
    // Fetched from an authenticated list, every hop of it over HTTPS.
    record.authenticated = IsStageListAuthenticated() && !m_requestHops.isEmpty() &&
        std::all_of(m_requestHops.cbegin(), m_requestHops.cend(),
            [](const QUrl& hop) { return hop.scheme().toLower() == QLatin1String("https"); });
    m_pBodyDigest.reset();
    if (record.IsValid())
        UserSettings::SetDownloadRecord(fileName, record);
    return true;
}

bool RawDownloadFlow::HoldsRecordedBytes(const QString& path, const UserSettings::DownloadRecord& record)
{
    QFile file;
    if (!OpenDownloadFile(file, path, DownloadFileMode::Read))
        return false;
    struct stat st { };
    return ::fstat(file.handle(), &st) == 0 && st.st_size == record.size &&
        FileDigest::Sha256HexOf(file.handle()) == record.sha256;
}

// --- Reply bodies ------------------------------------------------------------------

void RawDownloadFlow::OnReplyData()
{
    QNetworkReply* reply = m_pCurrentReply;
    if (reply == nullptr || sender() != reply)
        return;
    const bool storing =
        (GetProgress() == RDFProgress_Downloading || GetProgress() == RDFProgress_DownloadPrereqs) &&
        HttpStatus(reply) == 200 && reply->error() == QNetworkReply::NoError &&
        !reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
    if (!storing)
        return; // the list bodies are read whole; other bodies wait for the reply's end
    if (BeginBody())
        (void)WriteBody(reply);
}

bool RawDownloadFlow::BeginBody()
{
    if (m_pBodyFile != nullptr)
        return true;
    const QString path = Slashed(m_currentEntry.FileName);
    // The target's folders are made, and the file opened, from the launcher
    // folder down without following a link, even one put there after the
    // name was checked.
    DownloadFileError error;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !MakeDownloadFolders(QFileInfo(m_targetPath).path(), &error)) {
        FileStepFailed(tr("Failed to create path [%1] at [%2], unable to download updates!")
                           .arg(Native(path.left(slash)), Config::GetCurrentDirNative()),
            error);
        return false;
    }
    // A body the list's bytes cannot hold is not begun.
    const QVariant declared = m_pCurrentReply != nullptr
        ? m_pCurrentReply->header(QNetworkRequest::ContentLengthHeader)
        : QVariant();
    if (declared.isValid() && declared.toLongLong() > m_nListBytesLeft) {
        CutList(BytesCutText());
        return false;
    }
    // A stale temporary file (or a link planted under its name) is removed,
    // then the new one is created afresh, never opened through a link.
    const QString tempPath = m_targetPath + QStringLiteral(".tmp");
    auto file = std::make_unique<QFile>();
    if (!OpenDownloadFile(*file, tempPath, DownloadFileMode::Fresh, &error)) {
        FileStepFailed(tr("Failed to open [%1] for writing, unable to update!").arg(Native(path)), error);
        return false;
    }
    m_pBodyFile = std::move(file);
    m_bodyHead.clear();
    m_nBodyBytes = 0;
    m_pBodyDigest = std::make_unique<FileDigest>(FileDigest::kSha256);
    return true;
}

bool RawDownloadFlow::WriteBody(QNetworkReply* reply)
{
    while (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(64 * 1024);
        if (m_nBodyBytes + piece.size() > m_nListBytesLeft) {
            CutList(BytesCutText());
            return false;
        }
        if (m_bodyHead.size() < kHeadBytes)
            m_bodyHead += piece.left(kHeadBytes - m_bodyHead.size());
        m_nBodyBytes += piece.size();
        m_pBodyDigest->Add(piece.constData(), piece.size());
        if (m_pBodyFile->write(piece) != piece.size()) {
            DownloadFileError error;
            error.code = errno;
            FileStepFailed(tr("Error occured while writing to [%1], update failed!")
                               .arg(Native(Slashed(m_currentEntry.FileName))),
                error);
            return false;
        }
    }
    return true;
}

void RawDownloadFlow::DiscardBody()
{
    if (m_pBodyFile == nullptr)
        return;
    const QString tempPath = m_targetPath + QStringLiteral(".tmp");
    m_pBodyFile->close();
    m_pBodyFile.reset();
    m_pBodyDigest.reset();
    RemoveDownloadFile(tempPath);
}

void RawDownloadFlow::FileStepFailed(const QString& text, const DownloadFileError& error)
{
    DiscardBody();
    DropNetworkRequest();
    if (error.refused) {
        // A link on the way (or a moved launcher folder, or another file put
        // under the name): an elevated run would not follow it either.
        AdmitFailure(tr("Refusing to download [%1]: %2!").arg(m_currentEntry.FileName, error.text));
        return;
    }
    // Only a permission error of the step itself: nothing a link or a race
    // can cause, nor a full disk, is helped by administrator rights.
    if (error.ElevationMayHelp() && ElevateProcess(error.code)) {
        // The launcher is exiting; the elevated copy repeats the downloads.
        qWarning() << "RawDownloadFlow - relaunching elevated after:" << text;
        m_bRelaunching = true;
        return;
    }
    AdmitFailure(text);
}

// --- Requests ----------------------------------------------------------------------

bool RawDownloadFlow::StartNetworkRequest(
    const QUrl& url, const QDateTime& ifModifiedSince, const QNetworkReply* redirectOf)
{
    if (m_pCurrentReply != nullptr) {
        qCritical() << "RawDownloadFlow::StartNetworkRequest"
                    << "> There is already an outstanding request, one at a time please!";
        return false;
    }
    if (IsStopped())
        return false;
    // Only web addresses: a file: or other URL would make the network
    // manager read local files into the launcher folder.
    if (!download_rules::IsWebUrl(url)) {
        qCritical() << "RawDownloadFlow::StartNetworkRequest"
                    << "Invalid URL [" + url.toDisplayString() + "]!";
        return false;
    }
    QNetworkRequest request(url);
    // Redirects are followed here, under the redirect rule.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (ifModifiedSince.isValid())
        request.setRawHeader("If-Modified-Since", HttpDate(ifModifiedSince));
    // The lists are read whole at their end; files and installers go to
    // disk as they arrive.
    const bool list =
        GetProgress() == RDFProgress_RetrieveList || GetProgress() == RDFProgress_RetrievePrereqs;
    QNetworkReply* reply = m_pNetworkManager != nullptr
        ? request_bounds::Get(*m_pNetworkManager, request,
              list ? request_bounds::RequestKind::DownloadList : request_bounds::RequestKind::RawFile,
              redirectOf)
        : nullptr;
    if (reply == nullptr) {
        qCritical() << "RawDownloadFlow::StartNetworkRequest"
                    << "> Failed to open request for [" + url.toDisplayString() + "]!";
        return false;
    }
    connect(reply, &QNetworkReply::errorOccurred, this, &RawDownloadFlow::OnRequestError);
    connect(reply, &QNetworkReply::readyRead, this, &RawDownloadFlow::OnReplyData);
    m_pCurrentReply = reply;
    m_currentUrl = url;
    m_currentIfModifiedSince = ifModifiedSince;
    m_requestHops.append(url);
    return true;
}

void RawDownloadFlow::ResetNetworkRequest()
{
    m_currentUrl.clear();
    m_currentIfModifiedSince = QDateTime();
    if (m_pCurrentReply != nullptr)
        m_pCurrentReply->deleteLater();
    m_pCurrentReply = nullptr;
}

void RawDownloadFlow::DropNetworkRequest()
{
    QNetworkReply* reply = m_pCurrentReply;
    ResetNetworkRequest();
    if (reply != nullptr) {
        // Its finished notification still reaches OnReplyReceived, which
        // ignores replies that are not the current one.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

void RawDownloadFlow::OnReplyReceived(QNetworkReply* reply)
{
    if (reply == nullptr) {
        ResetNetworkRequest();
        AdmitFailure(tr("Internal error, invalid network reply received!"));
        return;
    }
    if (reply != m_pCurrentReply) {
        // A reply this flow dropped.
        reply->deleteLater();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString reason = request_bounds::ErrorText(reply);
        const int code = static_cast<int>(request_bounds::ErrorCode(reply));
        DiscardBody();
        ResetNetworkRequest();
        AdmitFailure(tr("Network request failed, reason [%1][%2]!").arg(reason).arg(code));
        return;
    }
    const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (redirect.isValid()) {
        const QUrl current = m_currentUrl;
        const QDateTime since = m_currentIfModifiedSince;
        DiscardBody();
        ResetNetworkRequest();
        if (IsStopped())
            return;
        QUrl next;
        const download_rules::RedirectVerdict verdict =
            download_rules::CheckRedirect(current, redirect.toUrl(), m_nRedirects, &next);
        if (verdict != download_rules::RedirectVerdict::Follow) {
            AdmitFailure(download_rules::RedirectRefusal(verdict));
            return;
        }
        ++m_nRedirects;
        // The reply (let go above, deleted later) still gives its deadline.
        if (!StartNetworkRequest(next, since, reply))
            AdmitFailure(tr("Network request failed, unable to request [%1]!").arg(next.toDisplayString()));
        return;
    }
    switch (GetProgress()) {
    case RDFProgress_RetrieveList: RetrieveList_Continue(reply); break;
    case RDFProgress_Downloading: Downloading_Continue(reply); break;
    case RDFProgress_RetrievePrereqs: RetrievePrereqs_Continue(reply); break;
    case RDFProgress_DownloadPrereqs: DownloadPrereqs_Continue(reply); break;
    default:
        qCritical() << "RawDownloadFlow::OnReplyReceived"
                    << "> Received reply while in progress state" << GetProgress()
                    << ", we should not be receiving any replies in this state!";
        DiscardBody();
        ResetNetworkRequest();
        AdmitFailure(tr("Internal state is invalid!"));
        break;
    }
}

void RawDownloadFlow::OnRequestError(QNetworkReply::NetworkError code)
{
    if (sender() != m_pCurrentReply)
        return;
    switch (GetProgress()) {
    case RDFProgress_RetrieveList:
    case RDFProgress_RetrievePrereqs:
        // Logged only: the reply's end reports the failure, once, with its
        // reason (OnReplyReceived).
        if (request_bounds::VerdictOf(m_pCurrentReply) != request_bounds::Verdict::None)
            code = request_bounds::ErrorCode(m_pCurrentReply);
        qWarning().noquote() << QStringLiteral("Network request failed, communication error [%1]!")
                                    .arg(static_cast<int>(code));
        break;
    case RDFProgress_Downloading:
    case RDFProgress_DownloadPrereqs:
        // The flow fails when the reply finishes; nothing else starts meanwhile.
        qCritical().noquote() << "Failed to update [" + m_currentEntry.FileName + "], reason [" +
                QString::number(static_cast<int>(code)) + "]!";
        break;
    default:
        qCritical() << "RawDownloadFlow::OnRequestError"
                    << "> Received network error while in progress state" << GetProgress()
                    << ", we should not be receiving any responses in this state!";
        AdmitFailure(tr("Internal state is invalid!"));
        break;
    }
}

// --- Installers ----------------------------------------------------------------------

void RawDownloadFlow::InstallPrereqs_Start()
{
    SetProgress(RDFProgress_InstallPrereqs);
    m_nNextIndex = 0;
    StartNextInstall();
}

void RawDownloadFlow::StartNextInstall()
{
    if (!LauncherAssert(GetProgress() == RDFProgress_InstallPrereqs, "RawDownloadFlow::StartNextInstall") ||
        !LauncherAssert(!m_lstDownload.empty(), "RawDownloadFlow::StartNextInstall") || IsStopped())
        return;
    m_currentEntry = m_lstDownload.at(m_nNextIndex);
    ++m_nNextIndex;
    emit StatusMessageUpdate(tr("Installing \"%1\"...").arg(m_currentEntry.Description));

    QString path;
    QString why;
    if (!download_rules::ConfineToFolder(QDir::currentPath(), m_currentEntry.FileName, &path, &why)) {
        InstallPrereqs_Continue();
        return;
    }
    QFile stored;
    std::unique_ptr<QFile> installer = VerifyInstaller(path, stored);
    if (installer == nullptr) {
        InstallPrereqs_Continue();
        return;
    }
    // Only a verified installer becomes runnable where it is stored.
    if (::fchmod(stored.handle(), kProgramMode) != 0) {
        qWarning() << "Installer failed";
        InstallPrereqs_Failed(false);
        return;
    }

    auto* process = new InstallerProcess();
    m_pInstallerProcess = process;
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        &RawDownloadFlow::OnInstallComplete);
    connect(process, &QProcess::errorOccurred, this, &RawDownloadFlow::OnInstallError);
    // The bytes hashed are the bytes run (the sealed copy's descriptor, never
    // the stored file nor its name), with its path as its name,
    // its arguments split as on a command line, no shell. Nothing reads the
    // installer's output or feeds its input.
    process->setWorkingDirectory(QDir::currentPath());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->Start(std::move(installer), path, QProcess::splitCommand(m_currentEntry.CommandArgs));
}

std::unique_ptr<QFile> RawDownloadFlow::VerifyInstaller(const QString& path, QFile& installer)
{
    const QString expected = m_currentEntry.SHA256;
    const bool compared = m_bPrereqListAuthenticated && !expected.isEmpty();
    // Reached without a link, a regular file of one name: ours. Its bytes
    // are copied where nothing writes them any more; the copy is hashed and
    // the copy runs.
    const bool opened = OpenDownloadFile(installer, path, DownloadFileMode::Read);
    std::unique_ptr<QFile> sealed =
        compared && opened ? InstallerProcess::SealedCopyOf(installer.handle()) : nullptr;
    const bool verified = sealed != nullptr &&
        QString::fromLatin1(FileDigest::Sha256HexOf(sealed->handle()))
                .compare(expected, Qt::CaseInsensitive) == 0;
    if (verified)
        return sealed;
    if (compared) {
        // A damaged copy goes with its download time: kept, it would be
        // answered "not modified" and refused again at every run until the
        // server's file changed.
        UserSettings::RemoveDownloadRecord(m_currentEntry.FileName);
        if (!RemoveDownloadFile(path))
            qWarning().noquote() << "Unable to remove the refused installer [" + path + "]";
    }
    // A file that stays must not be runnable (it may have been made so before).
    if (opened)
        DropExecuteBits(installer.handle());
    installer.close();
    NoteInstallRefusal(m_currentEntry.FileName);
    return nullptr;
}

void RawDownloadFlow::OpenHelpUrl() const
{
    if (!m_currentEntry.HelpUrl.isEmpty())
        (void)UrlOpener::Open(m_currentEntry.HelpUrl);
}

void RawDownloadFlow::OnInstallComplete(int exitCode, QProcess::ExitStatus exitStatus)
{
    QProcess* process = m_pInstallerProcess;
    if (process == nullptr || sender() != process)
        return;
    m_pInstallerProcess = nullptr;
    process->deleteLater();
    if (exitStatus == QProcess::CrashExit) {
        qWarning() << "Installer crashed";
        OpenHelpUrl();
        InstallPrereqs_Failed(true);
        return;
    }
    if (IsSuccessCode(m_currentEntry.SuccessCodes, exitCode)) {
        if (m_currentEntry.DeleteAfterInstall) {
            QString path;
            QString why;
            if (download_rules::ConfineToFolder(QDir::currentPath(), m_currentEntry.FileName, &path, &why))
                (void)RemoveDownloadFile(path);
        }
        InstallPrereqs_Continue();
        return;
    }
    qWarning().noquote() << "Installer returned unexpected result code:" << exitCode;
    OpenHelpUrl();
    InstallPrereqs_Failed(true);
}

void RawDownloadFlow::OnInstallError(QProcess::ProcessError error)
{
    QProcess* process = m_pInstallerProcess;
    if (process == nullptr || sender() != process)
        return;
    // A crash, a read or a write error is followed by the end of the
    // process, which OnInstallComplete judges; only a failed start ends here.
    if (error != QProcess::FailedToStart)
        return;
    m_pInstallerProcess = nullptr;
    process->deleteLater();
    qWarning() << "Installer failed";
    if (IsLauncherElevated())
        OpenHelpUrl();
    InstallPrereqs_Failed(false);
}

void RawDownloadFlow::InstallPrereqs_Failed(bool ran)
{
    const QString text = tr("Failed to install [%1]!").arg(m_currentEntry.FileName);
    qCritical().noquote() << "Failed to install [" + m_currentEntry.FileName + "]!";
    KeepFailure(text);
    // An installer that ran the verified file and failed is taken to lack
    // administrator rights (what it installs belongs to the system): its
    // failure counts as a permission error. One that never started is not
    // helped by them (the file it runs is held open, and root executes only
    // what has an execute bit too), and that failure is what a race or a
    // link would cause.
    if (ran && !IsLauncherElevated() && ElevateProcess(EPERM)) {
        // The elevated copy runs the installers again; this one is exiting.
        m_bRelaunching = true;
        return;
    }
    InstallPrereqs_Continue();
}

void RawDownloadFlow::InstallPrereqs_Continue()
{
    if (IsStopped())
        return;
    if (m_nNextIndex < m_lstDownload.size()) {
        StartNextInstall();
        return;
    }
    m_lstDownload.clear();
    Finish();
}

// --- Outcome ---------------------------------------------------------------------------

void RawDownloadFlow::AdmitFailure(const QString& text)
{
    qCritical().noquote() << "RawDownloadFlow::AdmitFailure"
                          << "> " + text;
    SetProgress(RDFProgress_Failed);
    StopListBudget();
    if (m_pLock != nullptr)
        m_pLock->Release();
    emit StatusMessageUpdate(text);
    emit Failure(text);
    emit DownloadComplete(false);
}

void RawDownloadFlow::AdmitSuccess()
{
    SetProgress(RDFProgress_Complete);
    if (m_pLock != nullptr)
        m_pLock->Release();
    emit StatusMessageUpdate(tr("Content download complete!"));
    emit DownloadComplete(true);
}
