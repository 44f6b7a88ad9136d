/*
 * Edits the launcher options. Initialize copies each stored UserSettings value into the form and
 * only then connects the coupling slots, so filling the form triggers none of them. While the
 * player edits, those slots keep the controls consistent. accept() reads each stored value before
 * overwriting it, and the difference decides which change signals are emitted. The proxy text is
 * split into address and port on entry and rejoined only if the player altered either, judged
 * against m_shownProxy. m_pDirectXProcess tracks the one installer run.
 */
#include "dialogs/UserSettingsDialog.h"

#include "core/Config.h"
#include "core/LauncherConstants.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/Prompter.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "forms/Ui_UserSettingsDialog.h"
#include "platform/Autostart.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtDebug>

namespace {

// The largest TCP port; the form's spin box would take up to 99999.
constexpr int kMaxProxyPort = 65535;

// Proxy access modes as UserSettings stores them.
constexpr int kProxySystem = 0;
constexpr int kProxyNone = 1;
constexpr int kProxyManual = 3;

constexpr qint64 kKilobyte = 1024;
constexpr qint64 kMegabyte = 1048576;
constexpr qint64 kGigabyte = 1073741824;

} // namespace

UserSettingsDialog::UserSettingsDialog(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), ui(new Ui_UserSettingsDialog())
{
    // setupUi creates every control that Initialize reads, so it must run first.
    ui->setupUi(this);
    Initialize();
}

UserSettingsDialog::~UserSettingsDialog()
{
    // The form object is owned here, created in the initializer list and freed only here.
    delete ui;
}

// Example with the rates {4,…,512}: a stored 100 selects 64, a stored 2 has nothing below it and
// selects 4 (index 0), and a stored 128 selects 128 exactly. With the hours {1,2,4,8,24}, 12
// selects 8.
void UserSettingsDialog::SelectEntryFor(QComboBox* list, int value)
{
    int exact = -1;
    int below = -1;
    int belowValue = 0;
    for (int i = 0; i < list->count(); ++i) {
        const int entry = list->itemData(i).toInt();
        if (entry == value) {
            exact = i;
            break;
        }
        // Tracks the largest entry still below value, whatever the list's order.
        if (entry < value && (below < 0 || entry > belowValue)) {
            below = i;
            belowValue = entry;
        }
    }
    // An empty list also gets index 0, which a combo box treats as no selection.
    list->setCurrentIndex(exact >= 0 ? exact : below >= 0 ? below : 0);
}

void UserSettingsDialog::ApplyProxyText(const QString& text)
{
    // Empty parts are kept so that ":0" gives an empty address and port "0", not a port taken as
    // the address.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    ui->proxyAddress->setText(parts.value(0));
    bool ok = false;
    // Only the second part is read: "host" gives port 0, "host:abc" fails the conversion and also
    // gives 0, "host:8080" gives 8080.
    const int port = parts.size() > 1 ? parts.at(1).toInt(&ok) : 0;
    ui->proxyPort->setValue(ok ? port : 0);
}

QPair<QString, int> UserSettingsDialog::ShownProxy() const
{
    // Compared with m_shownProxy in accept(); both come from the controls, so the clamping of the
    // spin box applies alike to each.
    return qMakePair(ui->proxyAddress->text(), ui->proxyPort->value());
}

void UserSettingsDialog::EnableProxyControls(bool on)
{
    // Username and password are not in this list; only the address, port, exceptions, their panes
    // and the authentication box follow the manual mode.
    for (QWidget* control : std::initializer_list<QWidget*>{ui->proxyAddress, ui->proxyPort,
             ui->proxyExceptions, ui->proxyAddressPane, ui->proxyAuth, ui->proxyExceptionsPane})
        control->setEnabled(on);
}

void UserSettingsDialog::Initialize()
{
    if (!LauncherAssert(ui != nullptr, "UserSettingsDialog::Initialize"))
        return;

    ui->useHighresData->setChecked(UserSettings::GetUseHighResolutionGameData());
    ui->keepOpenCheckBox->setChecked(UserSettings::GetKeepLauncherOpen());
    ui->loadOnStartup->setChecked(UserSettings::GetLoadOnStartup());
    ui->askBeforeDownload->setChecked(UserSettings::GetAskBeforeDownload());
    ui->throttleDownload->setChecked(UserSettings::GetThrottleDownload());

    // The item data is the rate in KB per second; accept() stores that number, not the text.
    for (int rate : {4, 8, 16, 32, 64, 128, 256, 512})
        ui->throttleDownloadRate->addItem(QString::number(rate) + QLatin1Char(' ') + tr("KB/second"), rate);
    // The stored rate is selected also while throttling is off (the list is
    // then disabled): OK stores the selected entry, and the first one would
    // replace the player's rate although nothing was changed.
    SelectEntryFor(ui->throttleDownloadRate, UserSettings::GetThrottleDownloadRate());
    // The list is editable only while throttling is checked, the same rule
    // ThrottleDownloadStateChanged applies later.
    ui->throttleDownloadRate->setEnabled(UserSettings::GetThrottleDownload());

    ui->autoRetrieveUpdates->setChecked(UserSettings::GetAutoRetrieveUpdates());

    ui->autoRetrieveUpdatesInterval->addItem(QStringLiteral("1 ") + tr("hour"), 1);
    ui->autoRetrieveUpdatesInterval->addItem(QStringLiteral("2 ") + tr("hours"), 2);
    ui->autoRetrieveUpdatesInterval->addItem(QStringLiteral("4 ") + tr("hours"), 4);
    ui->autoRetrieveUpdatesInterval->addItem(QStringLiteral("8 ") + tr("hours"), 8);
    ui->autoRetrieveUpdatesInterval->addItem(QStringLiteral("1 ") + tr("day"), 24);
    // The connections come later, so the rule that automatic updates need keep-open is applied
    // here by hand.
    if (UserSettings::GetAutoRetrieveUpdates())
        ui->keepOpenCheckBox->setChecked(true);
    // As the rate: the stored interval stays selected while updates are off.
    SelectEntryFor(ui->autoRetrieveUpdatesInterval, UserSettings::GetAutoRetrieveUpdatesInterval());

    ui->resetGameDisplay->setChecked(UserSettings::GetResetGraphics());
    ui->keepOpenCheckBox->setChecked(UserSettings::GetKeepLauncherOpen());
    // The reverse rule, again by hand: with keep-open off, automatic updates are shown off and OK
    // would store them off.
    if (!ui->keepOpenCheckBox->isChecked())
        ui->autoRetrieveUpdates->setChecked(false);
    ui->allowMultipleInstancesCheckBox->setChecked(UserSettings::GetAllowMultipleInstances());

    const int access = UserSettings::GetHttpProxyAccess();
    ui->preconfigProxy->setChecked(access == kProxySystem);
    ui->noProxy->setChecked(access == kProxyNone);
    ui->manualProxy->setChecked(access == kProxyManual);
    // Address, port and exceptions are editable only in manual mode, matching ManualProxyToggled.
    EnableProxyControls(access == kProxyManual);
    // No port is larger; a stored larger number shows as the largest.
    ui->proxyPort->setMaximum(kMaxProxyPort);
    ApplyProxyText(UserSettings::GetHttpProxy());
    // Captured after ApplyProxyText so it holds the values as shown, clamped port included, not
    // the raw stored text.
    m_shownProxy = ShownProxy();
    ui->proxyAuth->setChecked(UserSettings::GetHttpProxyAuthenticate());
    ui->proxyAuthUsername->setText(UserSettings::GetHttpProxyUsername());
    ui->proxyAuthPassword->setText(UserSettings::GetHttpProxyPassword());
    ui->proxyExceptions->setPlainText(UserSettings::GetHttpProxyBypass());
    LauncherAssert(!ui->proxyExceptions->isReadOnly(), "UserSettingsDialog::Initialize");
    // The exceptions must be editable; the flag is cleared whether or not the check held.
    ui->proxyExceptions->setReadOnly(false);

    ui->chkPreCache->setChecked(UserSettings::GetPreCache());
    connect(ui->throttleDownload, &QCheckBox::stateChanged, this,
        &UserSettingsDialog::ThrottleDownloadStateChanged);
    connect(
        ui->autoRetrieveUpdates, &QGroupBox::toggled, this, &UserSettingsDialog::AutoRetrieveUpdatesToggled);
    connect(ui->keepOpenCheckBox, &QCheckBox::toggled, this, &UserSettingsDialog::KeepRunningToggled);
    connect(ui->manualProxy, &QRadioButton::toggled, this, &UserSettingsDialog::ManualProxyToggled);
    // Without the address the help button would open nothing, since DirectXHelpRequested returns
    // when the key is missing.
    if (!Config::HasValue(QStringLiteral("URL.DirectXSupport")))
        ui->btnHelpDirectX->hide();
    CheckLegacyClientOverride();
}

void UserSettingsDialog::CheckLegacyClientOverride()
{
    const QString clientKey = QStringLiteral("GameClient.WIN32.Filename");
    // Without an authenticated legacy client name the box is hidden; OK then stores its unchecked
    // state.
    if (!Config::HasAuthenticatedValue(QStringLiteral("GameClient.WIN32Legacy.Filename"))) {
        ui->chkUseLegacyClient->hide();
    } else if (Config::IsAuthenticatedOverride(clientKey)) {
        // Fixed only by an authenticated origin: OK stores the box, which
        // then picks the program "Play" starts.
        ui->chkUseLegacyClient->setChecked(true);
        ui->chkUseLegacyClient->setEnabled(false);
        // A path in a tooltip: shown as it is.
        ui->chkUseLegacyClient->setToolTip(
            widget_text::PlainToolTip(tr("The %1 key is overriden in %2. Please restore your original "
                                         "launcher config in order to set this value here.")
                                          .arg(clientKey, Config::GetConfigFilePath())));
    } else {
        // The ordinary case: the box shows the player's stored choice and stays editable.
        ui->chkUseLegacyClient->setChecked(UserSettings::GetUseLegacyClient());
    }
}

void UserSettingsDialog::ThrottleDownloadStateChanged(int state)
{
    // The partially checked state also disables the list; only Checked enables it.
    ui->throttleDownloadRate->setEnabled(state == Qt::Checked);
}

void UserSettingsDialog::AutoRetrieveUpdatesToggled(bool on)
{
    if (on)
        ui->keepOpenCheckBox->setChecked(true);
}

void UserSettingsDialog::KeepRunningToggled(bool on)
{
    if (!on)
        ui->autoRetrieveUpdates->setChecked(false);
}

void UserSettingsDialog::ManualProxyToggled(bool on)
{
    EnableProxyControls(on);
}

void UserSettingsDialog::UpdateStartupEntry(bool on)
{
    // The program as it lies; the desktop file quotes and escapes it.
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    if (on) {
        // The two results are separate, so a folder that exists but a file that fails logs only
        // the second message.
        const platform::AutostartWrite write = platform::WriteAutostartEntry(program);
        if (!write.folderMade)
            qWarning() << "Failed to create registry key";
        if (!write.fileWritten)
            qWarning() << "Failed to set registry key value";
    } else if (!platform::RemoveAutostartEntry()) {
        qWarning() << "Failed to delete registry key: NIMRA Launcher";
    }
}

void UserSettingsDialog::accept()
{
    if (!LauncherAssert(ui != nullptr, "UserSettingsDialog::accept"))
        return;

    UserSettings::SetLoadOnStartup(ui->loadOnStartup->isChecked());
    // Passes the value just stored, so the entry always matches the saved setting even if nothing
    // changed.
    UpdateStartupEntry(UserSettings::GetLoadOnStartup());

    const bool highres = UserSettings::GetUseHighResolutionGameData();
    UserSettings::SetUseHighResolutionGameData(ui->useHighresData->isChecked());
    // Compared with the value read before the set; otherwise the signal could never fire.
    const bool highresChanged = ui->useHighresData->isChecked() != highres;
    if (highresChanged)
        emit HighresSettingChanged();

    UserSettings::SetAskBeforeDownload(ui->askBeforeDownload->isChecked());

    const bool throttle = ui->throttleDownload->isChecked();
    const int rate = ui->throttleDownloadRate->currentData().toInt();
    // A rate change alone counts only while throttling is on: stored off/64 and now off/128 stores
    // 128 but emits nothing; on/64 to on/128 emits.
    const bool throttleChanged = UserSettings::GetThrottleDownload() != throttle ||
        (throttle && UserSettings::GetThrottleDownloadRate() != rate);
    UserSettings::SetThrottleDownload(throttle);
    UserSettings::SetThrottleDownloadRate(rate);
    if (throttleChanged)
        emit DownloadThrottleChanged();

    const bool autoUpdates = ui->autoRetrieveUpdates->isChecked();
    const int interval = ui->autoRetrieveUpdatesInterval->currentData().toInt();
    const bool autoChanged = UserSettings::GetAutoRetrieveUpdates() != autoUpdates ||
        (autoUpdates && UserSettings::GetAutoRetrieveUpdatesInterval() != interval);
    UserSettings::SetAutoRetrieveUpdates(autoUpdates);
    UserSettings::SetAutoRetrieveUpdatesInterval(interval);
    if (autoChanged)
        emit AutoRetrieveUpdatesIntervalChanged();

    UserSettings::SetResetGraphics(ui->resetGameDisplay->isChecked());

    const bool multiple = ui->allowMultipleInstancesCheckBox->isChecked();
    const bool multipleChanged = UserSettings::GetAllowMultipleInstances() != multiple;
    UserSettings::SetAllowMultipleInstances(multiple);
    if (multipleChanged)
        emit AllowMultipleInstancesChanged();

    UserSettings::SetKeepLauncherOpen(ui->keepOpenCheckBox->isChecked());

    // Manual wins only when "none" is not checked; anything else, even no radio button, stores the
    // system mode.
    UserSettings::SetHttpProxyAccess(ui->noProxy->isChecked() ? kProxyNone
            : ui->manualProxy->isChecked()                    ? kProxyManual
                                                              : kProxySystem);
    // The stored text is rewritten only when the player changed the address
    // or the port: what the dialog showed for the stored text (no text
    // shows as an empty address with port 0) is no change of the proxy,
    // which would restart the launcher.
    if (ShownProxy() != m_shownProxy)
        UserSettings::SetHttpProxy(
            QStringLiteral("%1:%2").arg(ui->proxyAddress->text()).arg(ui->proxyPort->value()));
    UserSettings::SetHttpProxyAuthenticate(ui->proxyAuth->isChecked());
    UserSettings::SetHttpProxyUsername(ui->proxyAuthUsername->text());
    UserSettings::SetHttpProxyPassword(ui->proxyAuthPassword->text());
    UserSettings::SetHttpProxyBypass(ui->proxyExceptions->toPlainText());

    UserSettings::SetUseLegacyClient(ui->chkUseLegacyClient->isChecked());

    // Only a switch from off to on counts; switching pre-caching off needs no restart.
    const bool preCacheSwitchedOn = ui->chkPreCache->isChecked() && !UserSettings::GetPreCache();
    UserSettings::SetPreCache(ui->chkPreCache->isChecked());

    // The dialog closes first; the restart below then ends the event loop with the settings saved.
    QDialog::accept();

    if (UserSettings::ProxySettingsChanged() || preCacheSwitchedOn) {
        UserSettings::Save();
        QCoreApplication::exit(LauncherConstants::kRestartExitCode);
    }
}

void UserSettingsDialog::on_restoreDefaultsButton_clicked()
{
    const QMessageBox::StandardButton answer = Prompter::Warning(QApplication::activeWindow(), tr("Warning"),
        tr("Are you sure you want to reset to the default launcher settings?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // Any answer but Yes, including closing the box, leaves the form untouched.
    if (answer == QMessageBox::Yes)
        SetDefaults();
}

void UserSettingsDialog::SetDefaults()
{
    if (!LauncherAssert(ui != nullptr, "UserSettingsDialog::SetDefaults"))
        return;

    ui->loadOnStartup->setChecked(false);
    ui->askBeforeDownload->setChecked(false);
    ui->throttleDownload->setChecked(false);
    ui->throttleDownloadRate->setEnabled(false);
    ui->throttleDownloadRate->setCurrentIndex(ui->throttleDownloadRate->findData(4));
    // Through the coupling slots both boxes end off: checking this one checks keep-open, then
    // unchecking keep-open below unchecks it again.
    ui->autoRetrieveUpdates->setChecked(true);
    ui->autoRetrieveUpdatesInterval->setCurrentIndex(ui->autoRetrieveUpdatesInterval->findData(4));
    ui->resetGameDisplay->setChecked(false);
    ui->keepOpenCheckBox->setChecked(false);
    ui->chkUseLegacyClient->setChecked(UserSettings::IsLegacyClientDefaultOs());
    ui->allowMultipleInstancesCheckBox->setChecked(true);
    ui->preconfigProxy->setChecked(true);
    // Empty address and port 0, the same as an empty stored text.
    ApplyProxyText(QStringLiteral(":0"));
    ui->proxyAuth->setChecked(false);
    ui->proxyAuthUsername->clear();
    ui->proxyAuthPassword->clear();
    ui->proxyExceptions->clear();
    ui->chkPreCache->setChecked(UserSettings::GetPreCacheDefault());
}

QString UserSettingsDialog::FormatSize(qint64 bytes)
{
    // The tests are strict: exactly 1024 bytes gives "1024 bytes", while 1536 gives "1.50 KB".
    if (bytes > kGigabyte)
        return tr("%1 GB").arg(static_cast<double>(bytes) / kGigabyte, 0, 'f', 2);
    if (bytes > kMegabyte)
        return tr("%1 MB").arg(static_cast<double>(bytes) / kMegabyte, 0, 'f', 2);
    if (bytes > kKilobyte)
        return tr("%1 KB").arg(static_cast<double>(bytes) / kKilobyte, 0, 'f', 2);
    return tr("%1 bytes").arg(bytes);
}

void UserSettingsDialog::DatRepairRequested()
{
    // Name filters of QDir ignore letter case unless asked not to, as the
    // original platform's file system does.
    const QDir current(Config::GetCurrentDirNative());
    qint64 total = 0;
    // Only regular files directly in the current directory count; subfolders are not searched.
    for (const QFileInfo& file :
        current.entryInfoList({QStringLiteral("client_*.dat"), QStringLiteral("client_*.datx")}, QDir::Files))
        total += file.size();

    const QMessageBox::StandardButton answer = Prompter::Question(this, tr("Repair Game Data"),
        tr("Are you sure you want to download all new game data? This process will delete %1 of data from "
           "your "
           "disk and download all new dat files.")
            .arg(FormatSize(total)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer != QMessageBox::Yes)
        return;
    Config::RequestDatRepair();
    QCoreApplication::exit(LauncherConstants::kRestartExitCode);
}

void UserSettingsDialog::DirectXIntallRequested()
{
    // Cleared again by the finished and error slots, so a second click waits until the first run
    // has ended.
    if (m_pDirectXProcess != nullptr) {
        qDebug() << "Direct X Install already in progress";
        return;
    }
    // The program folder, as the configuration knows it.
    const QString installer =
        QDir::toNativeSeparators(QDir::cleanPath(Config::GetConfigDir().absolutePath() + QDir::separator() +
            QStringLiteral("troubleshooting") + QDir::separator() + QStringLiteral("dxwebsetup.exe")));
    if (!QFileInfo::exists(installer)) {
        qDebug().noquote() << installer + QStringLiteral(" was not found!");
        Prompter::Warning(this, tr("Direct X"), tr("Unable to find dxwebsetup.exe!"), QMessageBox::Ok);
        return;
    }
    qDebug().noquote() << "Running [" << installer << "] ...";
    // Parented to the dialog, so the process object lives no longer than the dialog.
    m_pDirectXProcess = new QProcess(this);
    // Connected before the start, so a start that fails at once is seen too.
    connect(m_pDirectXProcess, &QProcess::errorOccurred, this, &UserSettingsDialog::DirectXIntallError);
    connect(m_pDirectXProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        &UserSettingsDialog::DirectXIntallFinished);
    // The program and no arguments: the path is never split at blanks.
    m_pDirectXProcess->start(installer, QStringList(), QIODevice::ReadWrite);
}

void UserSettingsDialog::DirectXIntallFinished(int exitCode, QProcess::ExitStatus)
{
    qDebug().nospace() << "Direct X Install process exited with code [" << exitCode << "]";
    // Only the tracking pointer is cleared; the process object stays a child of the dialog.
    m_pDirectXProcess = nullptr;
}

void UserSettingsDialog::DirectXIntallError(QProcess::ProcessError error)
{
    qDebug().nospace() << "Direct X Install process failed with error code [" << static_cast<int>(error)
                       << "]";
    m_pDirectXProcess = nullptr;
}

void UserSettingsDialog::DirectXHelpRequested()
{
    QString address;
    if (!Config::TryGetValue(QStringLiteral("URL.DirectXSupport"), address))
        return;
    QString localized;
    // Fills in the "{lang}" placeholder with the current language before the address is parsed.
    LocaleManager::Localize(address, localized);
    const QUrl url(localized);
    if (url.isValid())
        (void)UrlOpener::Open(url); // the opener logs what it refuses; nothing more to tell
}

void UserSettingsDialog::mousePressEvent(QMouseEvent* event)
{
    // Press, move and release all go to the same m_drag, which carries the drag from one event to
    // the next.
    m_drag.Press(this, event);
}

void UserSettingsDialog::mouseMoveEvent(QMouseEvent* event)
{
    m_drag.Move(this, event);
}

void UserSettingsDialog::mouseReleaseEvent(QMouseEvent* event)
{
    m_drag.Release(event);
}
