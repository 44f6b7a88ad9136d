#pragma once
// The launcher's only door to the patch client library: loads
// <program folder>/libfettle.so by absolute path (never through a search
// path), makes one IFettle client, gives it the two sinks and the player's
// proxy, throttle, product, language and folder settings, pumps it every
// 100 ms, and turns each client call into a bool plus a text for the player
// (written to `error`). It holds no patch logic: PatchFlow decides the order
// of the calls and embeds exactly one FettleDLL for one patch run.
//
// Owns the client's only host reference and one reference on each sink; the
// destructor stops a running operation, disconnects, releases the client and
// then the result sink and the event sink. The library stays loaded.
//
// A client call while there is no client raises LauncherAssert, calls nothing
// and gives false. GUI thread only; every sink call arrives on it, from
// inside UseTime (or inside Disconnect for OnDisconnectionResult).

#include "fettle/IFettle.h"

#include <QLibrary>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class FettleAsyncResultSink;
class FettleAsyncResultSinkSignaler;
class FettleEventSink;
class FettleEventSinkSignaler;

class FettleDLL : public QObject {
    Q_OBJECT
public:
    explicit FettleDLL(QObject* parent = nullptr);
    ~FettleDLL() override;
    FettleDLL(const FettleDLL&) = delete;
    FettleDLL& operator=(const FettleDLL&) = delete;

    // Loads the library, makes the client and starts the pump; records the
    // process's module names. Once loaded, only the module names are
    // recorded again.
    [[nodiscard]] bool LoadDLL(QString& error);
    // Makes and attaches the sinks (first call only) and hands the client the
    // settings. False when the client refuses the sinks (they are then
    // destroyed and the client stays loaded without them), or when a working
    // folder is refused (Config::EnsureDirectory told the player): no folder
    // is handed on then.
    [[nodiscard]] bool InitFettle();

    // Starts connecting; the outcome comes as OnConnectionResult.
    [[nodiscard]] bool ConnectToPatchServer(const QString& host, int port, QString& error);
    [[nodiscard]] bool CheckProduct(QString& error);
    [[nodiscard]] bool PatchProduct(QString& error);
    [[nodiscard]] bool IsRenewerNeeded();
    // An empty text is passed to the client as null (its own default).
    [[nodiscard]] bool SetupRenewer(
        const QString& statusText, const QString& postPatchCommand, QString& error);
    // Pumps the client once, then asks for the data check.
    [[nodiscard]] bool CheckDatFiles(bool forwardPatches, bool highDetail, QString& error);
    [[nodiscard]] bool PatchDatFiles(QString& error);
    // False without a client.
    [[nodiscard]] bool Disconnect();

    // Null until InitFettle made the sinks.
    FettleAsyncResultSinkSignaler* GetResultSinkSignaler() const;
    FettleEventSinkSignaler* GetEventSinkSignaler() const;
    // Base names of the process's modules, appended by every LoadDLL.
    QStringList GetLoadedModules() const { return m_loadedModules; }
    // The pump (tests read its interval and state).
    const QTimer& PumpTimer() const { return m_pumpTimer; }

public slots:
    // Pumps the client when there is one.
    void UseTime();
    // Sends the player's throttle setting to the client when there is one.
    void OnDownloadThrottleChanged();

private:
    bool FailedCall(HRESULT hr, const char* operation, QString& error) const;

    QLibrary m_library;
    IFettle* m_pFettle = nullptr;
    FettleAsyncResultSink* m_pResultSink = nullptr;
    FettleEventSink* m_pEventSink = nullptr;
    QTimer m_pumpTimer;
    QStringList m_loadedModules;
};
