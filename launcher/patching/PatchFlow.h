#pragma once
// STAND-IN until the patching flows are built: one patch run, made by the
// main window with the window as parent. It runs nothing; it only carries the
// progress value the main window and main read (0 when made).

#include <QObject>

class PatchFlow : public QObject {
    Q_OBJECT
public:
    enum Progress : qint32 {
        PatchFlow_Failure = -1,
        PatchFlow_Done = 9,
    };

    explicit PatchFlow(QObject* parent = nullptr) : QObject(parent) { }

    qint32 GetProgress() const { return m_nProgress; }
    // Stand-in only: the state a run would have reached.
    void SetProgress(qint32 progress) { m_nProgress = progress; }

private:
    qint32 m_nProgress = 0;
};
