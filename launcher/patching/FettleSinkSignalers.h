#pragma once
// The Qt faces of the patch client's two sinks: each sink callback emits the
// signal of the same name with its strings as QString. Parentless, owned by
// their sink (FettleSinks.h); nothing but signals. The signals are emitted on
// the thread that pumps the client (the GUI thread); receivers choose direct
// or queued delivery.
//
// HRESULT crosses queued connections as the meta-type "HRESULT" and
// PatchOperation as "PatchOperation": RegisterFettleMetaTypes registers both
// (any number of calls).

#include "fettle/PatchOperation.h"

#include <platform/Types.h>

#include <QMetaType>
#include <QObject>
#include <QString>

Q_DECLARE_METATYPE(PatchOperation)

void RegisterFettleMetaTypes();

class FettleEventSinkSignaler : public QObject {
    Q_OBJECT
public:
    FettleEventSinkSignaler();
    ~FettleEventSinkSignaler() override;
    // Signallers alive in the process (tests check that each sink frees its own).
    static int InstanceCount();

signals:
    void OnNetworkDisconnected();
    void OnDownloadStatus(QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded,
        quint32 i_totalBytesDownloaded);
    void OnError(
        HRESULT i_result, PatchOperation i_operation, QString i_patchName, QString i_source, QString i_dest);
    void OnPatchBegin(QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytes);
    void OnPatchEnd(
        HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded);
    void OnFileInUse(HRESULT i_result, QString i_patchName, QString i_fileName);
    void OnDownloadComplete(
        HRESULT i_result, QString i_patchName, quint32 i_patchNumber, quint32 i_patchBytesDownloaded);
    void OnDecryptStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesDecrypted, quint32 i_bytesInFile);
    void OnBackupStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesBackedUp, quint32 i_bytesInFile);
    void OnApplyStatus(
        QString i_patchName, quint32 i_patchNumber, quint32 i_bytesApplied, quint32 i_bytesInFile);
    void OnApplyForwardIterationsBegin(quint32 i_total);
    void OnApplyForwardIterationStatus(quint32 i_current, quint32 i_total);
    void OnApplyForwardIterationsDone(HRESULT i_result);
};

class FettleAsyncResultSinkSignaler : public QObject {
    Q_OBJECT
public:
    FettleAsyncResultSinkSignaler();
    ~FettleAsyncResultSinkSignaler() override;
    static int InstanceCount();

signals:
    void OnConnectionResult(HRESULT hAsyncResult);
    void OnDisconnectionResult();
    void OnCheckProductResult(
        HRESULT hAsyncResult, QString pwszFileServerURL, quint32 dwFileCount, quint32 dwByteCount);
    void OnPatchProductResult(HRESULT hAsyncResult, quint32 dwPatchesApplied, quint32 dwBytesDownloaded);
    void OnCheckDatFilesResult(HRESULT hAsyncResult, QString pwszFileServerURL, quint32 dwFileCount,
        quint32 dwByteCount, quint32 dwUnlockCount, quint32 dwEmptyCount);
    void OnPatchDatFilesResult(HRESULT hAsyncResult, quint32 dwPatchesApplied, quint32 dwBytesDownloaded);
};
