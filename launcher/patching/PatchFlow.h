#pragma once
// STAND-IN until the patching flows are built: one patch run, made by the
// main window with the window as parent. It runs nothing; it carries the
// progress value the main window and main read (0 when made) and the shape
// the main window drives: the operations below (virtual, so tests can drive
// the window with scripted runs) and the three signals a run reports with.

#include <QObject>
#include <QString>

class PatchFlow : public QObject {
    Q_OBJECT
public:
    enum Progress : qint32 {
        PatchFlow_Failure = -1,
        PatchFlow_Done = 9,
    };

    explicit PatchFlow(QObject* parent = nullptr) : QObject(parent) { }

    // Starts the run; it reports only through the signals below.
    virtual void Go() { }
    virtual qint32 GetProgress() const { return m_nProgress; }
    // Disconnects from the patch server once the run has ended.
    virtual void Disconnect() { }
    virtual void Reset() { }
    // True when the download is now paused.
    virtual bool PauseOrResumeDownload() { return false; }
    // Stand-in only: the state a run would have reached.
    void SetProgress(qint32 progress) { m_nProgress = progress; }

signals:
    void UpdateConnectionProgress(qint32 index);
    void PatchingComplete();
    void PatchingFailed(const QString& errorText);

public slots:
    // Applies the player's download throttle to the running patch client.
    virtual void OnDownloadThrottleChanged() { }

private:
    qint32 m_nProgress = 0;
};
