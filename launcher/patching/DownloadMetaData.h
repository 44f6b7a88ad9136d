#pragma once
// One named progress record of a patch run: a name, a status text, current
// and total counts, and complete and failed flags, as the progress column of
// the patch page reads it. Registered with DownloadInfoProvider, which gives
// it its index (-1 until then); NotifyChanged announces a change under that
// index. The destructor does not unregister the record. GUI thread only.

#include <QObject>
#include <QString>

class DownloadMetaData : public QObject {
    Q_OBJECT
public:
    // Total 1.
    explicit DownloadMetaData(const QString& name, QObject* parent = nullptr);
    DownloadMetaData(const QString& name, qint64 total, QObject* parent = nullptr);

    virtual qint64 GetCurrent() const { return m_current; }
    virtual void SetCurrent(qint64 current) { m_current = current; }
    virtual qint64 GetTotal() const { return m_total; }
    virtual void SetTotal(qint64 total) { m_total = total; }

    QString GetName() const { return m_name; }
    void SetName(const QString& name) { m_name = name; }
    QString GetStatusText() const { return m_statusText; }
    void SetStatusText(const QString& text) { m_statusText = text; }
    bool IsComplete() const { return m_complete; }
    // Also makes current equal to total.
    void SetComplete(bool complete);
    bool IsFailed() const { return m_failed; }
    void SetFailed(bool failed) { m_failed = failed; }

    // The position in the provider's registered list; -1 while unregistered.
    qint32 GetIndex() const { return m_index; }
    void SetIndex(qint32 index) { m_index = index; }

    // Announces the record under its index (DownloadInfoProvider::UpdateInfo).
    void NotifyChanged();

private:
    qint32 m_index = -1;
    QString m_name;
    qint64 m_current = 0;
    qint64 m_total;
    QString m_statusText;
    bool m_complete = false;
    bool m_failed = false;
};

// A record of a file patch step ("Files", "Dat files"): the files to fetch
// from the check result, the number of the file in progress and its size.
class FilePatchDownloadMetaData : public DownloadMetaData {
    Q_OBJECT
public:
    // Total 1.
    explicit FilePatchDownloadMetaData(const QString& name, QObject* parent = nullptr);

    qint64 GetFileCount() const { return m_fileCount; }
    void SetFileCount(qint64 count) { m_fileCount = count; }
    qint64 GetCurrentFileNumber() const { return m_currentFileNumber; }
    void SetCurrentFileNumber(qint64 number) { m_currentFileNumber = number; }
    qint64 GetCurrentFileSize() const { return m_currentFileSize; }
    void SetCurrentFileSize(qint64 size) { m_currentFileSize = size; }

private:
    qint64 m_fileCount = 0;
    qint64 m_currentFileNumber = 0;
    qint64 m_currentFileSize = 0;
};
