/*
 * Keeps progress records for product files, forward iterations and dat files, and turns a patching
 * component's result and event signals into status lines. One instance, made on first use on the
 * GUI thread, owns the three records and a list that gives each record a position; the static
 * accessors reach records through that list by index. The Connect*Sinks methods wire a response
 * signaler and event signalers to its slots. A check-product result adds the three records to the
 * list, and later download, patch, decrypt, backup, apply and iteration events update them and
 * emit OnStatusInfoAvailable with a text, a current value and a maximum.
 */
#include "patching/DownloadInfoProvider.h"

#include "core/LauncherUtils.h"
#include "patching/DownloadMetaData.h"

#include <QDebug>

// All three records take the provider as their parent, so Qt deletes them along with it.
DownloadInfoProvider::DownloadInfoProvider()
    : m_files(new FilePatchDownloadMetaData(tr("Files"), this)),
      m_iterations(new DownloadMetaData(tr("Iterations"), this)),
      // Shown untranslated in every language.
      m_datFiles(new FilePatchDownloadMetaData(QStringLiteral("Dat files"), this))
{
    // Registers the meta types that the queued connections made in ConnectResponseSinks need to
    // copy their arguments.
    RegisterFettleMetaTypes();
}

// Created on the first call and never deleted; the check ties creation and every later use to the
// GUI thread.
DownloadInfoProvider* DownloadInfoProvider::Instance()
{
    LAUNCHER_CHECK_GUI_THREAD("DownloadInfoProvider::Instance");
    static DownloadInfoProvider* provider = new DownloadInfoProvider;
    return provider;
}

bool DownloadInfoProvider::InfoExists(qint32 index)
{
    // Valid indices run from 0 to the list size minus one; a negative index is rejected.
    return index >= 0 && index < Instance()->m_infos.size();
}

DownloadMetaData* DownloadInfoProvider::GetInfo(qint32 index)
{
    // Returns null for any index that InfoExists rejects.
    return InfoExists(index) ? Instance()->m_infos.at(index) : nullptr;
}

qint32 DownloadInfoProvider::AddInfo(DownloadMetaData* record)
{
    QList<DownloadMetaData*>& infos = Instance()->m_infos;
    infos.append(record);
    // indexOf returns the first position of the record, so a record appended again keeps its first
    // index: m_files added a second time still gets 0.
    const qint32 index = infos.indexOf(record);
    record->SetIndex(index);
    return index;
}

void DownloadInfoProvider::ClearInfos()
{
    // Only empties the list; the records are not deleted and keep the index they were given.
    Instance()->m_infos.clear();
}

void DownloadInfoProvider::UpdateInfo(qint32 index)
{
    // Emitted on the single instance, so every listener of the provider hears it.
    emit Instance()->OnUpdateConnectionProgress(index);
}

QString DownloadInfoProvider::GetName(qint32 index)
{
    // This getter and the accessors below dereference GetInfo directly, so each needs an index
    // that InfoExists accepts.
    return GetInfo(index)->GetName();
}

void DownloadInfoProvider::SetName(qint32 index, const QString& name)
{
    GetInfo(index)->SetName(name);
}

qint64 DownloadInfoProvider::GetCurrent(qint32 index)
{
    return GetInfo(index)->GetCurrent();
}

void DownloadInfoProvider::SetCurrent(qint32 index, qint64 current)
{
    GetInfo(index)->SetCurrent(current);
}

qint64 DownloadInfoProvider::GetTotal(qint32 index)
{
    return GetInfo(index)->GetTotal();
}

void DownloadInfoProvider::SetTotal(qint32 index, qint64 total)
{
    GetInfo(index)->SetTotal(total);
}

QString DownloadInfoProvider::GetStatusText(qint32 index)
{
    return GetInfo(index)->GetStatusText();
}

void DownloadInfoProvider::SetStatusText(qint32 index, const QString& text)
{
    GetInfo(index)->SetStatusText(text);
}

bool DownloadInfoProvider::IsComplete(qint32 index)
{
    return GetInfo(index)->IsComplete();
}

void DownloadInfoProvider::SetComplete(qint32 index, bool complete)
{
    GetInfo(index)->SetComplete(complete);
}

bool DownloadInfoProvider::IsFailed(qint32 index)
{
    return GetInfo(index)->IsFailed();
}

void DownloadInfoProvider::SetFailed(qint32 index, bool failed)
{
    GetInfo(index)->SetFailed(failed);
}

void DownloadInfoProvider::DisconnectSinks(QObject* sender)
{
    // Removes every connection from sender to the provider, whichever Connect*Sinks made it.
    QObject::disconnect(sender, nullptr, Instance(), nullptr);
}

void DownloadInfoProvider::ConnectResponseSinks(FettleAsyncResultSinkSignaler* i_pResponseSink)
{
    LauncherAssert(i_pResponseSink, "DownloadInfoProvider::ConnectResponseSinks");
    // The SIGNAL and SLOT macros are matched by signature text at run time, so a mismatch shows
    // only as a run-time warning, not a build error.
    DownloadInfoProvider* self = Instance();
    // The results arrive inside the client's pump; queued, they are handled
    // once the pump has returned.
    connect(i_pResponseSink, SIGNAL(OnCheckProductResult(HRESULT, QString, quint32, quint32)), self,
        SLOT(OnCheckProductResult(HRESULT, QString, quint32, quint32)), Qt::QueuedConnection);
    connect(i_pResponseSink, SIGNAL(OnPatchProductResult(HRESULT, quint32, quint32)), self,
        SLOT(OnPatchProductResult(HRESULT, quint32, quint32)), Qt::QueuedConnection);
    connect(i_pResponseSink,
        SIGNAL(OnCheckDatFilesResult(HRESULT, QString, quint32, quint32, quint32, quint32)), self,
        SLOT(OnCheckDatFilesResult(HRESULT, QString, quint32, quint32, quint32, quint32)),
        Qt::QueuedConnection);
    connect(i_pResponseSink, SIGNAL(OnPatchDatFilesResult(HRESULT, quint32, quint32)), self,
        SLOT(OnPatchDatFilesResult(HRESULT, quint32, quint32)), Qt::QueuedConnection);
}

void DownloadInfoProvider::ConnectProductSinks(FettleEventSinkSignaler* i_pEventSink)
{
    LauncherAssert(i_pEventSink, "DownloadInfoProvider::ConnectProductSinks");
    DownloadInfoProvider* self = Instance();
    // These use the default connection type, unlike the queued response connections, so a signaler
    // on the same thread runs the slots at once.
    connect(i_pEventSink, SIGNAL(OnDownloadStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnProductDownloadStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnPatchBegin(QString, quint32, quint32)), self,
        SLOT(OnProductPatchBegin(QString, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnPatchEnd(HRESULT, QString, quint32, quint32)), self,
        SLOT(OnProductPatchEnd(HRESULT, QString, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnDownloadComplete(HRESULT, QString, quint32, quint32)), self,
        SLOT(OnProductDownloadComplete(HRESULT, QString, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnDecryptStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnProductDecryptStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnBackupStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnProductBackupStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnApplyStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnProductApplyStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnError(HRESULT, PatchOperation, QString, QString, QString)), self,
        SLOT(OnError(HRESULT, PatchOperation, QString, QString, QString)));
    connect(i_pEventSink, SIGNAL(OnFileInUse(HRESULT, QString, QString)), self,
        SLOT(OnFileInUse(HRESULT, QString, QString)));
    connect(i_pEventSink, SIGNAL(OnNetworkDisconnected()), self, SLOT(OnNetworkDisconnected()));
}

void DownloadInfoProvider::ConnectDatSinks(FettleEventSinkSignaler* i_pEventSink)
{
    LauncherAssert(i_pEventSink, "DownloadInfoProvider::ConnectDatSinks");
    DownloadInfoProvider* self = Instance();
    // The same event names as ConnectProductSinks go to the Dat slots here; only dat sinks add the
    // three forward-iteration events, and both share the error, file-in-use and disconnect slots.
    connect(i_pEventSink, SIGNAL(OnDownloadStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnDatDownloadStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnPatchBegin(QString, quint32, quint32)), self,
        SLOT(OnDatPatchBegin(QString, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnPatchEnd(HRESULT, QString, quint32, quint32)), self,
        SLOT(OnDatPatchEnd(HRESULT, QString, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnDownloadComplete(HRESULT, QString, quint32, quint32)), self,
        SLOT(OnDatDownloadComplete(HRESULT, QString, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnDecryptStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnDatDecryptStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnBackupStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnDatBackupStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnApplyStatus(QString, quint32, quint32, quint32)), self,
        SLOT(OnDatApplyStatus(QString, quint32, quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnApplyForwardIterationsBegin(quint32)), self,
        SLOT(OnApplyForwardIterationsBegin(quint32)));
    connect(i_pEventSink, SIGNAL(OnApplyForwardIterationStatus(quint32, quint32)), self,
        SLOT(OnApplyForwardIterationStatus(quint32, quint32)));
    connect(i_pEventSink, SIGNAL(OnApplyForwardIterationsDone(HRESULT)), self,
        SLOT(OnApplyForwardIterationsDone(HRESULT)));
    connect(i_pEventSink, SIGNAL(OnError(HRESULT, PatchOperation, QString, QString, QString)), self,
        SLOT(OnError(HRESULT, PatchOperation, QString, QString, QString)));
    connect(i_pEventSink, SIGNAL(OnFileInUse(HRESULT, QString, QString)), self,
        SLOT(OnFileInUse(HRESULT, QString, QString)));
    connect(i_pEventSink, SIGNAL(OnNetworkDisconnected()), self, SLOT(OnNetworkDisconnected()));
}

void DownloadInfoProvider::OnCheckProductResult(HRESULT, QString, quint32 dwFileCount, quint32 dwByteCount)
{
    // Adds the three records in this order, so positions 0, 1 and 2 hold files, iterations and dat
    // files on the first call.
    AddInfo(m_files);
    AddInfo(m_iterations);
    AddInfo(m_datFiles);
    // Only the byte total and the file count are taken from the result.
    m_files->SetTotal(dwByteCount);
    m_files->SetFileCount(dwFileCount);
    m_files->NotifyChanged();
}

void DownloadInfoProvider::OnPatchProductResult(HRESULT, quint32, quint32)
{
    // The result's figures are ignored; the files record is just marked done.
    m_files->SetStatusText(tr("Done!"));
    m_files->SetComplete(true);
    m_files->NotifyChanged();
}

void DownloadInfoProvider::OnCheckDatFilesResult(
    HRESULT, QString, quint32 dwFileCount, quint32 dwByteCount, quint32, quint32)
{
    // Only the file and byte counts are used; the last two counts are ignored.
    m_datFiles->SetTotal(dwByteCount);
    m_datFiles->SetFileCount(dwFileCount);
    m_datFiles->NotifyChanged();
}

void DownloadInfoProvider::OnPatchDatFilesResult(HRESULT, quint32 dwPatchesApplied, quint32 dwBytesDownloaded)
{
    m_datFiles->SetStatusText(tr("Done!"));
    m_datFiles->SetComplete(true);
    m_datFiles->NotifyChanged();
    // Emits 1 of 1 so the bar shows full.
    emit OnStatusInfoAvailable(tr("Done applying %1 patch(s). %2 total bytes downloaded")
                                   .arg(dwPatchesApplied)
                                   .arg(dwBytesDownloaded),
        1, 1);
}

void DownloadInfoProvider::DownloadStatus(FilePatchDownloadMetaData* record, const QString& name,
    quint32 number, quint32 fileBytes, quint32 totalBytes)
{
    // The record's current value holds the running total, while the status bar is given the bytes
    // of the current file against the size that the patch-begin event stored.
    record->SetCurrent(totalBytes);
    record->SetCurrentFileNumber(number);
    record->SetStatusText(name);
    record->NotifyChanged();
    const qint64 fileSize = record->GetCurrentFileSize();
    // The bar's maximum takes the low 32 bits of the size, as the page
    // always showed it (a file of 2 GiB or more gives a negative maximum).
    emit OnStatusInfoAvailable(tr("Downloading file %1 of %2 (%3 bytes / %4 bytes)")
                                   .arg(number)
                                   .arg(record->GetFileCount())
                                   .arg(fileBytes)
                                   .arg(fileSize),
        static_cast<qint32>(fileBytes), static_cast<qint32>(static_cast<quint32>(fileSize)));
}

// Product download progress goes to the files record.
void DownloadInfoProvider::OnProductDownloadStatus(QString i_patchName, quint32 i_patchNumber,
    quint32 i_patchBytesDownloaded, quint32 i_totalBytesDownloaded)
{
    DownloadStatus(m_files, i_patchName, i_patchNumber, i_patchBytesDownloaded, i_totalBytesDownloaded);
}

// Dat download progress goes to the dat-files record.
void DownloadInfoProvider::OnDatDownloadStatus(QString i_patchName, quint32 i_patchNumber,
    quint32 i_patchBytesDownloaded, quint32 i_totalBytesDownloaded)
{
    DownloadStatus(m_datFiles, i_patchName, i_patchNumber, i_patchBytesDownloaded, i_totalBytesDownloaded);
}

void DownloadInfoProvider::OnProductPatchBegin(QString i_patchName, quint32, quint32 i_patchBytes)
{
    // Stores the size that DownloadStatus later uses as the bar's maximum, and starts the bar at 0
    // of that size.
    m_files->SetCurrentFileSize(i_patchBytes);
    emit OnStatusInfoAvailable(tr("%1 patch begin.").arg(i_patchName), 0, static_cast<qint32>(i_patchBytes));
}

void DownloadInfoProvider::OnDatPatchBegin(QString, quint32, quint32 i_patchBytes)
{
    // Stores the size only; unlike the product case, no status line is emitted.
    m_datFiles->SetCurrentFileSize(i_patchBytes);
}

void DownloadInfoProvider::OnProductPatchEnd(
    HRESULT, QString i_patchName, quint32, quint32 i_patchBytesDownloaded)
{
    // The bar is given the same value twice, so it shows full.
    const qint32 bytes = static_cast<qint32>(i_patchBytesDownloaded);
    emit OnStatusInfoAvailable(tr("%1 patch complete.").arg(i_patchName), bytes, bytes);
}

// A dat patch end changes nothing.
void DownloadInfoProvider::OnDatPatchEnd(HRESULT, QString, quint32, quint32)
{
}

void DownloadInfoProvider::OnProductDownloadComplete(
    HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded)
{
    // A failed result is dropped, with no record change and no status line.
    if (FAILED(i_result))
        return;
    m_files->SetCurrentFileNumber(i_patchNumber);
    m_files->SetStatusText(i_patchName);
    const qint32 bytes = static_cast<qint32>(i_patchBytesDownloaded);
    emit OnStatusInfoAvailable(tr("%1 download complete.").arg(i_patchName), bytes, bytes);
    m_files->NotifyChanged();
}

void DownloadInfoProvider::OnDatDownloadComplete(HRESULT, QString i_patchName, quint32 i_patchNumber, quint32)
{
    // The result is not checked here, and no status line is emitted.
    m_datFiles->SetCurrentFileNumber(i_patchNumber);
    m_datFiles->SetStatusText(i_patchName);
    m_datFiles->NotifyChanged();
}

void DownloadInfoProvider::DecryptStatus(quint32 done, quint32 inFile)
{
    // Both values are plain numbers, so chaining arg calls cannot mistake a value for a place
    // marker.
    emit OnStatusInfoAvailable(tr("Decrypt status %1 bytes of %2 bytes )").arg(done).arg(inFile),
        static_cast<qint32>(done), static_cast<qint32>(inFile));
}

void DownloadInfoProvider::BackupStatus(const QString& name, quint32 done, quint32 inFile)
{
    // One pass, so a '%' in the file name is never taken for a place marker.
    emit OnStatusInfoAvailable(
        tr("Backing up %1: %2 bytes of %3 bytes )").arg(name, QString::number(done), QString::number(inFile)),
        static_cast<qint32>(done), static_cast<qint32>(inFile));
}

void DownloadInfoProvider::ApplyStatus(quint32 done, quint32 inFile)
{
    emit OnStatusInfoAvailable(tr("Applying patch %1 bytes of %2 bytes )").arg(done).arg(inFile),
        static_cast<qint32>(done), static_cast<qint32>(inFile));
}

void DownloadInfoProvider::OnProductDecryptStatus(
    QString, quint32, quint32 i_bytesDecrypted, quint32 i_bytesInFile)
{
    // The product and dat decrypt events give the same line; the patch name is not used.
    DecryptStatus(i_bytesDecrypted, i_bytesInFile);
}

void DownloadInfoProvider::OnDatDecryptStatus(
    QString, quint32, quint32 i_bytesDecrypted, quint32 i_bytesInFile)
{
    DecryptStatus(i_bytesDecrypted, i_bytesInFile);
}

void DownloadInfoProvider::OnProductBackupStatus(
    QString i_patchName, quint32, quint32 i_bytesBackedUp, quint32 i_bytesInFile)
{
    // The backup line includes the patch name, unlike the decrypt and apply lines.
    BackupStatus(i_patchName, i_bytesBackedUp, i_bytesInFile);
}

void DownloadInfoProvider::OnDatBackupStatus(
    QString i_patchName, quint32, quint32 i_bytesBackedUp, quint32 i_bytesInFile)
{
    BackupStatus(i_patchName, i_bytesBackedUp, i_bytesInFile);
}

void DownloadInfoProvider::OnProductApplyStatus(
    QString, quint32, quint32 i_bytesApplied, quint32 i_bytesInFile)
{
    // The product and dat apply events give the same line.
    ApplyStatus(i_bytesApplied, i_bytesInFile);
}

void DownloadInfoProvider::OnDatApplyStatus(QString, quint32, quint32 i_bytesApplied, quint32 i_bytesInFile)
{
    ApplyStatus(i_bytesApplied, i_bytesInFile);
}

void DownloadInfoProvider::OnFileInUse(HRESULT, QString i_patchName, QString)
{
    // A 0 of 0 maximum leaves the bar empty while the text is shown.
    emit OnStatusInfoAvailable(tr("%1 file in use.").arg(i_patchName), 0, 0);
}

void DownloadInfoProvider::OnError(
    HRESULT i_result, PatchOperation i_operation, QString i_patchName, QString i_source, QString i_dest)
{
    // One pass, so a '%' in a name or path is never taken for a place marker.
    emit OnStatusInfoAvailable(
        tr("Error: [Name:%1][Source:%2][Dest:%3][Op:%4][%5]")
            .arg(i_patchName, i_source, i_dest, QString::number(static_cast<qint32>(i_operation)),
                HResultToUserText(i_result)),
        0, 0);
}

void DownloadInfoProvider::OnApplyForwardIterationsBegin(quint32 i_total)
{
    // The iteration total also becomes the bar's maximum, starting at 0.
    m_iterations->SetTotal(i_total);
    m_iterations->NotifyChanged();
    emit OnStatusInfoAvailable(
        tr("Applying %1 forward iterations ...").arg(i_total), 0, static_cast<qint32>(i_total));
}

void DownloadInfoProvider::OnApplyForwardIterationStatus(quint32 i_current, quint32 i_total)
{
    // Each step moves both the record and the bar to the current iteration.
    m_iterations->SetCurrent(i_current);
    m_iterations->NotifyChanged();
    emit OnStatusInfoAvailable(tr("Applying %1 forward iterations ...").arg(i_total),
        static_cast<qint32>(i_current), static_cast<qint32>(i_total));
}

void DownloadInfoProvider::OnApplyForwardIterationsDone(HRESULT)
{
    // Emits 1 of 1 so the bar shows full.
    m_iterations->SetStatusText(tr("Done!"));
    m_iterations->SetComplete(true);
    m_iterations->NotifyChanged();
    emit OnStatusInfoAvailable(tr("Done applying forward iterations."), 1, 1);
}

void DownloadInfoProvider::OnNetworkDisconnected()
{
    // A disconnect is only logged; no record or status line changes.
    qDebug() << "DownloadInfoProvider::OnNetworkDisconnected";
}
