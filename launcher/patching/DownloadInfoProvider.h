#pragma once
// The launcher's one collector of patch progress. It listens to the patch
// client's sink signallers, keeps the registered list of progress records the
// main window shows (one row per record, addressed by registration order) and
// turns every event into a record change, announced by index
// (OnUpdateConnectionProgress), and a one-line status text with a progress
// value and maximum (OnStatusInfoAvailable).
//
// A patch run clears the list and registers its own record (index 0); the
// product check result then registers the built-in records "Files",
// "Iterations" and "Dat files" (1, 2, 3). The built-in records belong to the
// provider and keep their counters, texts and flags from one run to the next;
// other records stay owned by whoever made them. The provider never deletes a
// registered record.
//
// Record changes come before the text; the record is announced before the
// text, except for a completed product download, whose text comes first. Only
// OnProductDownloadComplete looks at its result code: failures reach the
// player through the patch flow.
//
// One provider per process, made (without parent) on first use; GUI thread
// only. The static accessors by index do not announce anything and must only
// be given indices for which InfoExists is true.

#include "fettle/PatchOperation.h"
#include "patching/FettleSinkSignalers.h"

#include <QList>
#include <QObject>
#include <QString>

class DownloadMetaData;
class FilePatchDownloadMetaData;

class DownloadInfoProvider : public QObject {
    Q_OBJECT
public:
    // The single provider, made on first use.
    static DownloadInfoProvider* Instance();
    // True when 0 <= index < number of registered records.
    static bool InfoExists(qint32 index);
    // The registered record at that position; null outside the list.
    static DownloadMetaData* GetInfo(qint32 index);
    // Appends the record; returns (and stores in the record) the position of
    // its first occurrence, so a record's index never changes while it stays
    // registered.
    static qint32 AddInfo(DownloadMetaData* record);
    // Empties the list; no record is deleted or reset.
    static void ClearInfos();
    // Announces that the record at that index changed.
    static void UpdateInfo(qint32 index);

    // Accessors of the registered record at index; none of them announces.
    static QString GetName(qint32 index);
    static void SetName(qint32 index, const QString& name);
    static qint64 GetCurrent(qint32 index);
    static void SetCurrent(qint32 index, qint64 current);
    static qint64 GetTotal(qint32 index);
    static void SetTotal(qint32 index, qint64 total);
    static QString GetStatusText(qint32 index);
    static void SetStatusText(qint32 index, const QString& text);
    static bool IsComplete(qint32 index);
    static void SetComplete(qint32 index, bool complete);
    static bool IsFailed(qint32 index);
    static void SetFailed(qint32 index, bool failed);

    // Breaks every connection from sender to the provider.
    static void DisconnectSinks(QObject* sender);
    // The four check and patch results, queued (they stay for the whole run).
    static void ConnectResponseSinks(FettleAsyncResultSinkSignaler* i_pResponseSink);
    // The events of product patching, direct.
    static void ConnectProductSinks(FettleEventSinkSignaler* i_pEventSink);
    // The events of dat patching (forward iterations included), direct.
    static void ConnectDatSinks(FettleEventSinkSignaler* i_pEventSink);

    // The built-in records (owned by the provider).
    FilePatchDownloadMetaData* FilesRecord() const { return m_files; }
    DownloadMetaData* IterationsRecord() const { return m_iterations; }
    FilePatchDownloadMetaData* DatFilesRecord() const { return m_datFiles; }

signals:
    void OnUpdateConnectionProgress(qint32 index);
    void OnStatusInfoAvailable(QString text, qint32 value, qint32 maximum);

public slots:
    void OnCheckProductResult(
        HRESULT hAsyncResult, QString pwszFileServerURL, quint32 dwFileCount, quint32 dwByteCount);
    void OnPatchProductResult(HRESULT hAsyncResult, quint32 dwPatchesApplied, quint32 dwBytesDownloaded);
    void OnCheckDatFilesResult(HRESULT hAsyncResult, QString pwszFileServerURL, quint32 dwFileCount,
        quint32 dwByteCount, quint32 dwUnlockCount, quint32 dwEmptyCount);
    void OnPatchDatFilesResult(HRESULT hAsyncResult, quint32 dwPatchesApplied, quint32 dwBytesDownloaded);

    void OnProductDownloadStatus(QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded,
        quint32 i_totalBytesDownloaded);
    void OnDatDownloadStatus(QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded,
        quint32 i_totalBytesDownloaded);
    void OnProductPatchBegin(QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytes);
    void OnDatPatchBegin(QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytes);
    void OnProductPatchEnd(
        HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded);
    void OnDatPatchEnd(
        HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded);
    void OnProductDownloadComplete(
        HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded);
    void OnDatDownloadComplete(
        HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded);
    void OnProductDecryptStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesDecrypted, quint32 i_bytesInFile);
    void OnDatDecryptStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesDecrypted, quint32 i_bytesInFile);
    void OnProductBackupStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesBackedUp, quint32 i_bytesInFile);
    void OnDatBackupStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesBackedUp, quint32 i_bytesInFile);
    void OnProductApplyStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesApplied, quint32 i_bytesInFile);
    void OnDatApplyStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesApplied, quint32 i_bytesInFile);
    void OnFileInUse(HRESULT i_result, QString i_patchName, QString i_fileName);
    void OnError(
        HRESULT i_result, PatchOperation i_operation, QString i_patchName, QString i_source, QString i_dest);
    void OnApplyForwardIterationsBegin(quint32 i_total);
    void OnApplyForwardIterationStatus(quint32 i_current, quint32 i_total);
    void OnApplyForwardIterationsDone(HRESULT i_result);
    void OnNetworkDisconnected();

private:
    DownloadInfoProvider();

    void DownloadStatus(FilePatchDownloadMetaData* record, const QString& name, quint32 number,
        quint32 fileBytes, quint32 totalBytes);
    void DecryptStatus(quint32 done, quint32 inFile);
    void BackupStatus(const QString& name, quint32 done, quint32 inFile);
    void ApplyStatus(quint32 done, quint32 inFile);

    QList<DownloadMetaData*> m_infos;
    FilePatchDownloadMetaData* m_files;
    DownloadMetaData* m_iterations;
    FilePatchDownloadMetaData* m_datFiles;
};
