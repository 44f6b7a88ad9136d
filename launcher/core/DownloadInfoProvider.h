#pragma once
// STAND-IN until the download-information part is built: the process-wide
// list of registered progress records, addressed by registration order. A
// patch run clears the list, registers its own record (index 0), and the
// product check result then registers "Files", "Iterations" and "Dat files"
// (1, 2, 3); the main window's task list has one row per registered record.
// The provider never deletes a registered record. GUI thread only.

#include <QList>
#include <QObject>
#include <QString>

class DownloadMetaData;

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

signals:
    void OnUpdateConnectionProgress(qint32 index);
    void OnStatusInfoAvailable(QString text, qint32 value, qint32 maximum);

private:
    DownloadInfoProvider() = default;

    QList<DownloadMetaData*> m_infos;
};
