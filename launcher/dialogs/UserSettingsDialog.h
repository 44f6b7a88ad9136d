#pragma once
// The options dialog: shows the player's options (UserSettings), stores them
// on OK, keeps the start-up entry in step with "Load launcher when computer
// starts up", tells the launcher through four signals what changed, and
// restarts the launcher (event loop ended with 1000) after a change of the
// proxy settings or when pre-caching was switched on. It also offers the
// DirectX installer and a game-data repair (a restart with the repair
// requested).
//
// Nothing is stored before OK; Cancel discards every change. Each of the four
// signals is emitted at most once per accept(). Every box goes through
// Prompter; addresses go to the desktop only through UrlOpener. The proxy
// port is limited to 65535 (the form allows 99999, which no port can be).
// Frameless: the player drags it by its body. GUI thread only.

#include "forms/WindowDrag.h"

#include <QDialog>
#include <QPair>
#include <QProcess>
#include <QString>

class QComboBox;
class QMouseEvent;
class Ui_UserSettingsDialog;

class UserSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Builds the form on the dialog and fills it from the stored options.
    explicit UserSettingsDialog(QWidget* parent = nullptr);
    ~UserSettingsDialog() override;

    // Fills every control from UserSettings and makes the coupling
    // connections; called once by the constructor.
    void Initialize();
    // Puts every control but "high resolution" to its default; stores nothing.
    void SetDefaults();
    // Sets up the legacy-client box: hidden without a legacy client, locked
    // on when the authoritative configuration names the client.
    void CheckLegacyClientOverride();

    // A byte count for the player: "%1 GB", "%1 MB" or "%1 KB" with two
    // decimals above 2^30, 2^20 or 2^10 bytes, else "%1 bytes".
    static QString FormatSize(qint64 bytes);

signals:
    void DownloadThrottleChanged();
    void AutoRetrieveUpdatesIntervalChanged();
    void AllowMultipleInstancesChanged();
    void HighresSettingChanged();

public slots:
    // The coupling rules between the controls.
    void ThrottleDownloadStateChanged(int state);
    void AutoRetrieveUpdatesToggled(bool on);
    void KeepRunningToggled(bool on);
    void ManualProxyToggled(bool on);
    // Stores everything; may end the event loop with 1000 (a restart).
    void accept() override;
    // Asks, then SetDefaults.
    void on_restoreDefaultsButton_clicked();
    // Opens "URL.DirectXSupport" (with "{lang}") through the URL opener.
    void DirectXHelpRequested();
    // Starts "troubleshooting/dxwebsetup.exe" of the program folder, once at
    // a time; a missing installer is told in a box.
    void DirectXIntallRequested();
    void DirectXIntallFinished(int exitCode, QProcess::ExitStatus status);
    void DirectXIntallError(QProcess::ProcessError error);
    // Asks (with the size of the data archives), then requests the repair
    // and ends the event loop with 1000.
    void DatRepairRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // Selects the entry whose value is `value`, else the one with the
    // largest value below it, else the first.
    static void SelectEntryFor(QComboBox* list, int value);
    // Address and port from the stored "host:port" text.
    void ApplyProxyText(const QString& text);
    // The address and port the proxy controls show.
    QPair<QString, int> ShownProxy() const;
    void EnableProxyControls(bool on);
    // Writes or removes the start-up entry, logging each failure.
    static void UpdateStartupEntry(bool on);

    Ui_UserSettingsDialog* ui;
    WindowDrag m_drag;
    QProcess* m_pDirectXProcess = nullptr;
    // The address and port shown for the stored proxy text at the start.
    QPair<QString, int> m_shownProxy;
};
