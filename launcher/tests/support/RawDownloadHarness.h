#pragma once
// Everything a test of the raw-file and prerequisite downloads stands on:
// a TempInstall (HOME and XDG_* in a temporary folder, where UserSettings
// lives), a Config made current, the launcher folder (a temporary folder,
// made the current folder for the harness's lifetime) with a folder beside
// it for things that must stay untouched, the machine and user registry
// hives in temporary files, the elevation fake and the URL opener's
// recorder. Run drives one flow in the event loop and records its signals
// and log lines.

#include "ElevationFake.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "UrlOpenerRecorder.h"
#include "patching/RawDownloadFlow.h"
#include "testsupport/TestOperator.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

class RawDownloadHarness {
public:
    RawDownloadHarness();
    ~RawDownloadHarness();
    RawDownloadHarness(const RawDownloadHarness&) = delete;
    RawDownloadHarness& operator=(const RawDownloadHarness&) = delete;

    bool IsValid() const { return m_valid; }
    QString Root() const { return m_install.Root(); }
    // The launcher folder (the current folder while the harness lives).
    QString LauncherDir() const { return Root() + QStringLiteral("/launcher"); }
    // A folder beside the launcher folder that a download must never touch.
    QString OutsideDir() const { return Root() + QStringLiteral("/outside"); }
    // The operator's folder ("files" below it is what the tests serve).
    QString OperatorDir() const { return Root() + QStringLiteral("/operator"); }
    QString MachineHivePath() const { return Root() + QStringLiteral("/hklm/registry.ini"); }
    // The player settings file.
    QString SettingsPath() const { return m_install.SettingsPath(); }

    // Writes `content` (relative to Root() unless absolute), making folders.
    bool Write(const QString& path, const QByteArray& content) const;
    QByteArray Read(const QString& path) const;
    // A file's permission bits (0xFFFF when it does not exist).
    static unsigned Mode(const QString& path);
    // Sets a file's modification time (seconds since the epoch).
    static bool SetTime(const QString& path, qint64 secondsSinceEpoch);

    // Starts the operator in OperatorDir() with two routes over its "files"
    // folder: "/files/" with `faults` (a JSON list) and "/nolm/" without
    // Last-Modified; with `tls`, the HTTPS listener with the test server
    // certificate too (trust it with TrustTestCa).
    testsupport::TestOperator& StartOperator(const std::string& faults = "[]", bool tls = false);
    // The same with the routes given (a JSON list; relative roots lie in
    // OperatorDir()).
    testsupport::TestOperator& StartOperatorRoutes(const std::string& routes, bool tls = false);
    testsupport::TestOperator& Operator() { return *m_operator; }
    // The operator's address of `path` over HTTP or HTTPS.
    QString Url(const QString& path) const;
    QString TlsUrl(const QString& path) const;
    // The paths of the journal's requests (with query), in order.
    QStringList RequestedPaths() const;

    // One list entry: a File element with FileName, DownloadUrl, a
    // Description made from the name, and `extra` elements as they stand.
    static QByteArray FileXml(
        const QString& fileName, const QString& url, const QByteArray& extra = QByteArray());
    // A list document around the entries.
    static QByteArray ListXml(const QByteArray& entries);

    // The time stored for the file `name` of a list (invalid when none).
    static QDateTime StoredTime(const QString& name);
    // Stores for `name` what a download of `bytes` with Last-Modified `time`
    // stores.
    static void StoreRecord(
        const QString& name, const QByteArray& bytes, const QDateTime& time, bool authenticated = false);

    // A configuration value with its origin.
    static void SetValue(
        const QString& key, const QString& value, Config::ValueOrigin origin = Config::ValueOrigin::Local);
    // Announces a current configuration (as an applied data-centre reply does).
    void AnnounceConfigCurrent();

    // What one run reported, in order.
    struct Outcome {
        QStringList statuses; // StatusMessageUpdate
        QStringList failures; // Failure
        QList<bool> completes; // DownloadComplete
        QList<int> progress; // ProgressUpdate
        QStringList criticals; // critical log lines
        QStringList warnings; // warning log lines
        int loopResult = 0; // 0: the launcher was asked to exit (relaunch)
        bool timedOut = false;
        qint32 finalProgress = 0;
    };
    // Runs `flow` (Go(), unless `start` is given, which then starts it) until
    // it reports completion (plus a short settling time, so a second report
    // would be seen), the launcher is asked to exit, or 20 s pass. A fresh
    // main window stands behind the elevation fake for each run.
    Outcome Run(RawDownloadFlow& flow, const std::function<void()>& start = {});
    // The same with a new flow.
    Outcome RunNewFlow();

    ElevationFake elevation;
    UrlOpenerRecorder opened;
    // How long Run waits after the first completion for a second report.
    int settleMs = 150;

private:
    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    std::unique_ptr<testsupport::TestOperator> m_operator;
    QString m_oldCurrent;
    bool m_valid = false;
};
