#pragma once
// STAND-IN until the download flows are built: the full-client download, made
// by the main window with the window as parent. It downloads nothing; it only
// carries the progress value the main window reads: 0 when made, 1 to 3
// while working, 4 done, -1 failed or reset.

#include <QObject>

class DownloadFlow : public QObject {
    Q_OBJECT
public:
    explicit DownloadFlow(QObject* parent = nullptr) : QObject(parent) { }

    qint32 GetProgress() const { return m_nProgress; }
    // Stand-in only: the state a download would have reached.
    void SetProgress(qint32 progress) { m_nProgress = progress; }

private:
    qint32 m_nProgress = 0;
};
