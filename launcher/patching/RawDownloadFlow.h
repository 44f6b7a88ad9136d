#pragma once
// STAND-IN until the download flows are built: the raw-file and prerequisite
// downloads, made by the main window with the window as parent. It downloads
// nothing; it only carries the progress value the main window reads: 0 when
// made, 1 to 6 while working, 7 done, -1 failed.

#include <QObject>

class RawDownloadFlow : public QObject {
    Q_OBJECT
public:
    explicit RawDownloadFlow(QObject* parent = nullptr) : QObject(parent) { }

    qint32 GetProgress() const { return m_nProgress; }
    // Stand-in only: the state the downloads would have reached.
    void SetProgress(qint32 progress) { m_nProgress = progress; }

private:
    qint32 m_nProgress = 0;
};
