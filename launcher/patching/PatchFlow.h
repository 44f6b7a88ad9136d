#pragma once
// One patch run of the launcher: waits until the launcher configuration is
// current, loads and initialises the patch client through its own FettleDLL,
// connects to the patch server the data-centre reply names, checks and
// patches the product's files, hands over to the self-patcher or restarts the
// launcher (exit code 1000) when launcher files were patched, and finally
// checks and patches the dat files. Each step reacts to one asynchronous
// result of the client; progress is published as the "Overall" record of the
// download information provider (current = the state, total 9), and the run
// ends with PatchingComplete() or PatchingFailed(text), or with a requested
// end of the event loop (self patch, restart, elevated relaunch).
//
// The main window makes a new one per run, with itself as parent, and calls
// Go; a retry is a new PatchFlow. The constructor loads nothing: the library
// is loaded once the configuration is current. No slot checks the state: a
// result that arrives after a failure is handled as usual. GUI thread only;
// results and OnPatchEnd arrive queued, so every reaction runs after the
// client's pump has returned.

#include "fettle/IFettle.h"
#include "patching/FettleDLL.h"

#include <QBasicTimer>
#include <QObject>
#include <QString>

#include <memory>

class LauncherWindow;
class PatchFlowTestAccess;
class QTimerEvent;

class PatchFlow : public QObject {
    Q_OBJECT
public:
    // Where the run stands; also the "Overall" record's current count.
    enum PatchFlowStatus : qint32 {
        PatchFlow_Failure = -1,
        PatchFlow_Init = 0,
        PatchFlow_ReadConfig = 1, // a name only
        PatchFlow_QueryDataCenter = 2, // a name only
        PatchFlow_ConnectToPatchServer = 3,
        PatchFlow_CheckProduct = 4,
        PatchFlow_PatchProduct = 5,
        PatchFlow_Renewer = 6,
        PatchFlow_CheckDatFiles = 7,
        PatchFlow_PatchDatFiles = 8,
        PatchFlow_Done = 9,
    };
    static constexpr qint64 kOverallTotal = 9;

    explicit PatchFlow(QObject* parent = nullptr);
    // Destroys the client binding first (abort, disconnect, release), then
    // stops the connection time-out.
    ~PatchFlow() override;
    PatchFlow(const PatchFlow&) = delete;
    PatchFlow& operator=(const PatchFlow&) = delete;

    // Starts the run: the "Overall" record, then the client once the
    // configuration is current (at once, or at the next onConfigIsUpToDate).
    virtual void Go();
    // The state (PatchFlowStatus).
    virtual qint32 GetProgress() const { return m_nProgress; }
    // Disconnects the client; the main window calls it once it has handled
    // the end of a run. False without a client.
    virtual bool Disconnect();

    // "PatchFlow_Failure" ... "PatchFlow_Done"; "UNKNOWN" for other values.
    static QString GetStatusName(qint32 status);

    // How long the connection attempt may take before the run fails:
    // 10000 ms; tests shorten it. Applies to runs that connect afterwards.
    static void SetConnectionTimeoutMs(int ms);
    static int ConnectionTimeoutMs();

    void InitConnectionStatusProgress();
    void UpdatePatchFlowStatus(qint32 status, const QString& text);
    void AdmitFailure(const QString& message);

signals:
    void Failure(QString message);
    void PatchingFailed(QString message);
    void PatchingComplete();
    // Declared for the main window's connection; progress travels through
    // the "Overall" record, so it is never emitted.
    void UpdateConnectionProgress(qint32 index);

public slots:
    void OnDataCenterUpdated();
    void OnDataCenterUpdatedError(QString error);
    void OnConnectionResult(HRESULT hr);
    void OnCheckProductResult(HRESULT hr, QString fileServer, quint32 fileCount, quint32 fileBytes);
    void OnPatchProductResult(HRESULT hr, quint32 patches, quint32 bytes);
    void OnCheckDatFilesResult(
        HRESULT hr, QString text, quint32 count1, quint32 count2, quint32 count3, quint32 count4);
    void OnPatchDatFilesResult(HRESULT hr, quint32 iterations, quint32 bytes);
    virtual void OnDownloadThrottleChanged();

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void OnPatchEnd(HRESULT hr, QString fileName, quint32 patchNumber, quint32 bytes);

private:
    friend class PatchFlowTestAccess;

    // The phase machine's main window; null without one.
    static LauncherWindow* MainWindow();
    // Asks the main window's "Download Updates?" question (once per run, when
    // the player's settings want it); `context` names the caller.
    void AskToDownloadUpdates(const char* context);
    // The self-patcher hand-over: quitting flag, end of the loop with 0,
    // then the set-up with the post-patch command.
    void HandOverToRenewer();
    // The patch of the dat files and its refusal.
    void PatchDatFiles();

    qint32 m_nOverallIndex = -1;
    qint32 m_nProgress = PatchFlow_Init;
    QBasicTimer m_connectionTimeout;
    std::unique_ptr<FettleDLL> m_pFettle;
    bool m_bRestartNeeded = false;
};
