#include "core/UserSettings.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "platform/Folders.h"
#include "platform/NamedMutex.h"
#include "platform/SystemInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtDebug>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

UserSettings* UserSettings::s_pInstance = nullptr;

namespace {

// The file's keys, spelled as stored files have them (one misspelt).
const QLatin1String kSelectLastPlayedWorld("Launcher/SelectLastPlayedWorld");
const QLatin1String kLastLocale("Launcher/LastLocale");
const QLatin1String kAllowMultipleInstances("Launcher/AllowMultipleInstances");
const QLatin1String kLastAlertAcknowledged("Launcher/LastAlertAknowledged");
const QLatin1String kLoadOnStartup("Launcher/LoadOnStartup");
const QLatin1String kUseHighResolutionGameData("Launcher/UseHighResolutionGameData");
const QLatin1String kAskBeforeDownload("Launcher/AskBeforeDownload");
const QLatin1String kThrottleDownload("Launcher/ThrottleDownload");
const QLatin1String kThrottleDownloadRate("Launcher/ThrottleDownloadRate");
const QLatin1String kAutoRetrieveUpdates("Launcher/AutoRetrieveUpdates");
const QLatin1String kAutoRetrieveUpdatesInterval("Launcher/AutoRetrieveUpdatesInterval");
const QLatin1String kKeepLauncherOpen("Launcher/KeepLauncherOpen");
const QLatin1String kShowInTray("Launcher/ShowInTray");
const QLatin1String kWindowGeometry("Launcher/WindowGeometry");
const QLatin1String kPreCache("Launcher/PreCache");
const QLatin1String kUseLegacyClient("Launcher/UseLegacyClient");
const QLatin1String kFirstRun("Launcher/FirstRun");
const QLatin1String kHttpProxyAccess("HttpProxy/HttpProxyAccess");
const QLatin1String kHttpProxy("HttpProxy/HttpProxy");
const QLatin1String kHttpProxyAuthenticate("HttpProxy/HttpProxyAuthenticate");
const QLatin1String kHttpProxyUsername("HttpProxy/HttpProxyUsername");
const QLatin1String kHttpProxyPassword("HttpProxy/HttpProxyPassword");
const QLatin1String kHttpProxyBypass("HttpProxy/HttpProxyBypass");
const QLatin1String kDownloadFileTimes("DownloadFileTimes");

// The proxy access codes and their stored texts.
struct ProxyAccess {
    int code;
    QLatin1String text;
};
const ProxyAccess kProxyAccess[] = {
    {0, QLatin1String("PreConfig")},
    {1, QLatin1String("Direct")},
    {3, QLatin1String("Proxy")},
};

// At most this many accounts are written.
constexpr int kMaxSavedAccounts = 99;

QString NumberedKey(const char* prefix, int number)
{
    return QLatin1String(prefix) + QString::number(number);
}

QString IsoText(const QDateTime& time)
{
    return time.toString(Qt::ISODate);
}

QDateTime FromIsoText(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

bool SameName(const QString& stored, const QString& wanted)
{
    return stored.compare(wanted.trimmed(), Qt::CaseInsensitive) == 0;
}

UserAccount* FindIn(const QList<UserAccount*>& accounts, const QString& user)
{
    const auto found = std::find_if(accounts.begin(), accounts.end(),
        [&user](const UserAccount* account) { return SameName(account->userName, user); });
    return found != accounts.end() ? *found : nullptr;
}

// The account lock's name: one per settings file (its absolute path), so
// launchers of one user on one file take turns and other files do not wait.
std::string AccountLockName(const QString& settingsPath)
{
    const QByteArray digest = QCryptographicHash::hash(
        QFileInfo(settingsPath).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
    return "UserPreferences-" + digest.left(12).toHex().toStdString();
}

} // namespace

// --- The singleton and its file ------------------------------------------------

UserSettings::UserSettings() : QObject(nullptr)
{
    // "Change into" the folder on a local QDir only: the process's current
    // folder must stay the program folder.
    QDir dir(QString::fromStdString(platform::DocumentsDir()));
    const QString folder = Config::GetValue(QStringLiteral("Product.DocumentFolder"));
    dir.mkpath(folder.isEmpty() ? QStringLiteral(".") : folder);
    if (!folder.isEmpty())
        dir.cd(folder);

    const QString path = dir.filePath(QStringLiteral("UserPreferences.ini"));
    m_pSettings = new QSettings(path, QSettings::IniFormat, this);
    // Made owner-only before QSettings first writes it, and again before
    // every write, also of a file deleted meanwhile.
    RestrictFile();
    m_pSettings->installEventFilter(this);
    qDebug() << "User Settings File:" << path;
    m_accounts = ReadAccounts();
}

UserSettings::~UserSettings()
{
    // QSettings writes what is pending as it goes.
    RestrictFile();
    qDeleteAll(m_accounts);
}

UserSettings* UserSettings::Instance()
{
    LAUNCHER_CHECK_GUI_THREAD("UserSettings::Instance");
    if (s_pInstance == nullptr)
        s_pInstance = new UserSettings();
    return s_pInstance;
}

QSettings& UserSettings::Store()
{
    return *Instance()->m_pSettings;
}

void UserSettings::RestrictFile() const
{
    const QByteArray path = QFile::encodeName(m_pSettings->fileName());
    // Made with 0600 from the start (whatever the umask), never world-readable
    // for a moment; an existing file keeps its contents.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

bool UserSettings::eventFilter(QObject* watched, QEvent* event)
{
    // QSettings writes its pending changes on this event.
    if (watched == m_pSettings && event->type() == QEvent::UpdateRequest)
        RestrictFile();
    return QObject::eventFilter(watched, event);
}

void UserSettings::Save()
{
    if (s_pInstance == nullptr)
        return;
    s_pInstance->ChangeAccounts({});
}

void UserSettings::ResetForTest()
{
    delete s_pInstance;
    s_pInstance = nullptr;
}

// --- Options ---------------------------------------------------------------------

bool UserSettings::GetSelectLastPlayedWorld()
{
    return Store().value(kSelectLastPlayedWorld, false).toBool();
}

void UserSettings::SetSelectLastPlayedWorld(bool value)
{
    Store().setValue(kSelectLastPlayedWorld, value);
}

QString UserSettings::GetLastLocale()
{
    return Store().value(kLastLocale).toString();
}

void UserSettings::SetLastLocale(const QString& locale)
{
    Store().setValue(kLastLocale, locale);
}

bool UserSettings::GetAllowMultipleInstances()
{
    return Store().value(kAllowMultipleInstances, true).toBool();
}

void UserSettings::SetAllowMultipleInstances(bool value)
{
    Store().setValue(kAllowMultipleInstances, value);
}

void UserSettings::WriteAllowMultipleInstances()
{
    SetAllowMultipleInstances(GetAllowMultipleInstances());
}

QDateTime UserSettings::GetLastAlertAcknowledged()
{
    return FromIsoText(Store().value(kLastAlertAcknowledged).toString());
}

void UserSettings::SetLastAlertAcknowledged(const QDateTime& time)
{
    Store().setValue(kLastAlertAcknowledged, IsoText(time));
}

bool UserSettings::GetLoadOnStartup()
{
    return Store().value(kLoadOnStartup, false).toBool();
}

void UserSettings::SetLoadOnStartup(bool value)
{
    Store().setValue(kLoadOnStartup, value);
}

bool UserSettings::GetUseHighResolutionGameData()
{
    return Store().value(kUseHighResolutionGameData, false).toBool();
}

void UserSettings::SetUseHighResolutionGameData(bool value)
{
    if (value != GetUseHighResolutionGameData())
        Store().setValue(kUseHighResolutionGameData, value);
}

bool UserSettings::GetAskBeforeDownload()
{
    return Store().value(kAskBeforeDownload, false).toBool();
}

void UserSettings::SetAskBeforeDownload(bool value)
{
    Store().setValue(kAskBeforeDownload, value);
}

bool UserSettings::GetThrottleDownload()
{
    return Store().value(kThrottleDownload, false).toBool();
}

void UserSettings::SetThrottleDownload(bool value)
{
    Store().setValue(kThrottleDownload, value);
}

int UserSettings::GetThrottleDownloadRate()
{
    return Store().value(kThrottleDownloadRate, 4).toInt();
}

void UserSettings::SetThrottleDownloadRate(int rate)
{
    Store().setValue(kThrottleDownloadRate, rate);
}

bool UserSettings::GetAutoRetrieveUpdates()
{
    return Store().value(kAutoRetrieveUpdates, true).toBool();
}

void UserSettings::SetAutoRetrieveUpdates(bool value)
{
    Store().setValue(kAutoRetrieveUpdates, value);
}

int UserSettings::GetAutoRetrieveUpdatesInterval()
{
    return Store().value(kAutoRetrieveUpdatesInterval, 4).toInt();
}

void UserSettings::SetAutoRetrieveUpdatesInterval(int hours)
{
    Store().setValue(kAutoRetrieveUpdatesInterval, hours);
}

bool UserSettings::GetKeepLauncherOpen()
{
    QSettings& settings = Store();
    if (settings.contains(kKeepLauncherOpen))
        return settings.value(kKeepLauncherOpen).toBool();
    if (!settings.contains(kShowInTray))
        return false;
    const bool keepOpen = settings.value(kShowInTray).toBool();
    settings.setValue(kKeepLauncherOpen, keepOpen);
    return keepOpen;
}

void UserSettings::SetKeepLauncherOpen(bool value)
{
    Store().setValue(kKeepLauncherOpen, value);
}

QByteArray UserSettings::GetWindowGeometry()
{
    return Store().value(kWindowGeometry).toByteArray();
}

void UserSettings::SetWindowGeometry(const QByteArray& geometry)
{
    Store().setValue(kWindowGeometry, geometry);
}

bool UserSettings::GetPreCache()
{
    QSettings& settings = Store();
    if (settings.contains(kPreCache))
        return settings.value(kPreCache).toBool();
    const bool preCache = GetPreCacheDefault();
    settings.setValue(kPreCache, preCache);
    return preCache;
}

void UserSettings::SetPreCache(bool value)
{
    Store().setValue(kPreCache, value);
}

bool UserSettings::GetUseLegacyClient()
{
    if (!Config::ContainsKey(QStringLiteral("GameClient.WIN32Legacy.Filename")))
        return false;
    QSettings& settings = Store();
    if (settings.contains(kUseLegacyClient))
        return settings.value(kUseLegacyClient).toBool();
    return IsLegacyClientDefaultOs();
}

void UserSettings::SetUseLegacyClient(bool value)
{
    Store().setValue(kUseLegacyClient, value);
}

bool UserSettings::GetFirstRun()
{
    return Store().value(kFirstRun, true).toBool();
}

void UserSettings::SetFirstRun(bool value)
{
    Store().setValue(kFirstRun, value);
}

// --- Proxy -----------------------------------------------------------------------

void UserSettings::StoreProxyValue(const QString& key, const QVariant& current, const QVariant& value)
{
    if (current != value)
        m_bProxySettingsChanged = true;
    m_pSettings->setValue(key, value);
}

int UserSettings::GetHttpProxyAccess()
{
    const QString text = Store().value(kHttpProxyAccess).toString();
    for (const ProxyAccess& access : kProxyAccess) {
        if (text == access.text)
            return access.code;
    }
    return 0;
}

void UserSettings::SetHttpProxyAccess(int access)
{
    UserSettings* self = Instance();
    if (GetHttpProxyAccess() != access)
        self->m_bProxySettingsChanged = true;
    for (const ProxyAccess& known : kProxyAccess) {
        if (known.code == access)
            self->m_pSettings->setValue(kHttpProxyAccess, QString(known.text));
    }
}

QString UserSettings::GetHttpProxy()
{
    return Store().value(kHttpProxy).toString();
}

void UserSettings::SetHttpProxy(const QString& proxy)
{
    Instance()->StoreProxyValue(kHttpProxy, GetHttpProxy(), proxy);
}

bool UserSettings::GetHttpProxyAuthenticate()
{
    return Store().value(kHttpProxyAuthenticate, false).toBool();
}

void UserSettings::SetHttpProxyAuthenticate(bool value)
{
    Instance()->StoreProxyValue(kHttpProxyAuthenticate, GetHttpProxyAuthenticate(), value);
}

QString UserSettings::GetHttpProxyUsername()
{
    return Store().value(kHttpProxyUsername).toString();
}

void UserSettings::SetHttpProxyUsername(const QString& name)
{
    Instance()->StoreProxyValue(kHttpProxyUsername, GetHttpProxyUsername(), name);
}

QString UserSettings::GetHttpProxyPassword()
{
    return Store().value(kHttpProxyPassword).toString();
}

void UserSettings::SetHttpProxyPassword(const QString& password)
{
    Instance()->StoreProxyValue(kHttpProxyPassword, GetHttpProxyPassword(), password);
}

QString UserSettings::GetHttpProxyBypass()
{
    return Store().value(kHttpProxyBypass).toString();
}

void UserSettings::SetHttpProxyBypass(const QString& bypass)
{
    Instance()->StoreProxyValue(kHttpProxyBypass, GetHttpProxyBypass(), bypass);
}

bool UserSettings::GetProxySettingsChanged()
{
    return Instance()->m_bProxySettingsChanged;
}

bool UserSettings::GetResetGraphics()
{
    return Instance()->m_bResetGraphics;
}

void UserSettings::SetResetGraphics(bool value)
{
    Instance()->m_bResetGraphics = value;
}

bool UserSettings::IsLegacyClientDefaultOs()
{
    return platform::IsOlderWindowsRelease();
}

bool UserSettings::GetPreCacheDefault()
{
    const quint64 total = platform::TotalPhysicalMemory();
    qDebug() << "UserSettings::GetPreCacheDefault - total physical memory (GB):"
             << double(total) / double(quint64(1) << 30);
    return HasEnoughMemoryForPreCache(total);
}

bool UserSettings::HasEnoughMemoryForPreCache(quint64 totalBytes)
{
    constexpr quint64 kEnoughMemory = quint64(1) << 31;
    return totalBytes >= kEnoughMemory;
}

// --- Download times ----------------------------------------------------------------

QDateTime UserSettings::GetDownloadFileTime(const QString& fileName)
{
    QSettings& settings = Store();
    settings.beginGroup(kDownloadFileTimes);
    const QVariant value = settings.value(EscapeKey(fileName));
    settings.endGroup();
    const QDateTime time = FromIsoText(value.toString());
    return time.isValid() ? time : value.toDateTime();
}

void UserSettings::SetDownloadFileTime(const QString& fileName, const QDateTime& time)
{
    QSettings& settings = Store();
    settings.beginGroup(kDownloadFileTimes);
    settings.setValue(EscapeKey(fileName), IsoText(time));
    settings.endGroup();
}

void UserSettings::RemoveDownloadFileTime(const QString& fileName)
{
    QSettings& settings = Store();
    settings.beginGroup(kDownloadFileTimes);
    settings.remove(EscapeKey(fileName));
    settings.endGroup();
}

QString UserSettings::EscapeKey(const QString& name)
{
    QString key = name.simplified();
    for (const char* separator : {"/", "\\", ".", " "})
        key.replace(QLatin1String(separator), QLatin1String("-"));
    for (int pass = 0; pass < 2; ++pass)
        key.replace(QLatin1String("--"), QLatin1String("-"));
    return key;
}

// --- Accounts ------------------------------------------------------------------------

UserAccount* UserSettings::FindAccount(const QString& user) const
{
    return FindIn(m_accounts, user);
}

UserAccount* UserSettings::AddAccount(const QString& user)
{
    auto* account = new UserAccount;
    account->userName = user.trimmed();
    m_accounts.prepend(account);
    return account;
}

QList<UserAccount*> UserSettings::ReadAccounts() const
{
    QList<UserAccount*> accounts;
    QSettings& settings = *m_pSettings;
    for (int n = 1; settings.contains(NumberedKey("User_", n) + QStringLiteral("/UserName")); ++n) {
        settings.beginGroup(NumberedKey("User_", n));
        auto* account = new UserAccount;
        account->userName = settings.value(QStringLiteral("UserName")).toString().trimmed();
        for (int w = 1;; ++w) {
            const QString name = NumberedKey("WorldName_", w);
            const QString time = NumberedKey("LastPlayed_", w);
            if (!settings.contains(name) || !settings.contains(time))
                break;
            account->worlds.append(
                {settings.value(name).toString().trimmed(), settings.value(time).toDateTime()});
        }
        for (int k = 1;; ++k) {
            const QString file = NumberedKey("UserFileName_", k);
            const QString time = NumberedKey("UserAckTime_", k);
            if (!settings.contains(file) || !settings.contains(time))
                break;
            account->agreementAcks.insert(
                EscapeKey(settings.value(file).toString()), settings.value(time).toDateTime());
        }
        settings.endGroup();
        accounts.append(account);
    }
    return accounts;
}

void UserSettings::ChangeAccounts(const std::function<void()>& change)
{
    platform::NamedMutex lock;
    if (!lock.Wait(AccountLockName(m_pSettings->fileName())))
        qWarning() << "UserSettings - the account lock cannot be taken; the accounts are saved without it";
    // Reads what other launchers wrote since this one last looked (and
    // writes this one's pending options).
    RestrictFile();
    m_pSettings->sync();
    const int groupsRead = MergeAccounts();
    if (change)
        change();
    SaveAccounts(groupsRead);
    RestrictFile();
    m_pSettings->sync();
    RestrictFile();
}

int UserSettings::MergeAccounts()
{
    const QList<UserAccount*> stored = ReadAccounts();
    QList<UserAccount*> merged;
    // The file's accounts first, then the list's; of two with one name the
    // first stays (an earlier launcher may have written a name twice, and
    // the more recent comes first).
    for (UserAccount* account : stored + m_accounts) {
        if (FindIn(merged, account->userName) == nullptr)
            merged.append(account);
        else
            delete account;
    }
    m_accounts = merged;
    return stored.size();
}

void UserSettings::SaveAccounts(int groupsRead)
{
    QSettings& settings = *m_pSettings;
    const int count = std::min<int>(m_accounts.size(), kMaxSavedAccounts);
    for (int n = 1; n <= count; ++n) {
        const UserAccount& account = *m_accounts[n - 1];
        const QString group = NumberedKey("User_", n);
        settings.remove(group);
        settings.beginGroup(group);
        settings.setValue(QStringLiteral("UserName"), account.userName);
        int w = 0;
        for (const PlayedWorld& world : account.worlds) {
            ++w;
            settings.setValue(NumberedKey("WorldName_", w), world.name);
            settings.setValue(NumberedKey("LastPlayed_", w), IsoText(world.lastPlayed));
        }
        int k = 0;
        for (auto ack = account.agreementAcks.cbegin(); ack != account.agreementAcks.cend(); ++ack) {
            ++k;
            settings.setValue(NumberedKey("UserFileName_", k), ack.key());
            settings.setValue(NumberedKey("UserAckTime_", k), IsoText(ack.value()));
        }
        settings.endGroup();
    }
    // A name the file held twice was merged into one account: its second
    // group goes, so the file lists it once. Groups past the 99 written stay.
    for (int n = count + 1; n <= std::min(groupsRead, kMaxSavedAccounts); ++n)
        settings.remove(NumberedKey("User_", n));
}

QStringList UserSettings::GetUserNames()
{
    QStringList names;
    for (const UserAccount* account : Instance()->m_accounts)
        names << account->userName;
    return names;
}

void UserSettings::MakeAccountMostRecent(const QString& user)
{
    UserSettings* self = Instance();
    self->ChangeAccounts([self, &user] {
        if (UserAccount* account = self->FindAccount(user))
            self->m_accounts.move(self->m_accounts.indexOf(account), 0);
        else
            self->AddAccount(user);
    });
}

void UserSettings::SetLastPlayedWorld(const QString& user, const QString& world)
{
    UserSettings* self = Instance();
    const QDateTime now = QDateTime::currentDateTime();
    self->ChangeAccounts([self, &user, &world, &now] {
        UserAccount* account = self->FindAccount(user);
        if (account == nullptr) {
            self->AddAccount(user)->worlds.append({world.trimmed(), now});
            return;
        }
        const auto found = std::find_if(account->worlds.begin(), account->worlds.end(),
            [&world](const PlayedWorld& played) { return SameName(played.name, world); });
        if (found != account->worlds.end()) {
            account->worlds.move(int(found - account->worlds.begin()), 0);
            account->worlds.first().lastPlayed = now;
        } else {
            account->worlds.prepend({world.trimmed(), now});
        }
        self->m_accounts.move(self->m_accounts.indexOf(account), 0);
    });
}

QString UserSettings::GetLastWorldName(const QString& user)
{
    const UserAccount* account = Instance()->FindAccount(user);
    if (account == nullptr || account->worlds.isEmpty())
        return QString();
    return account->worlds.first().name;
}

QDateTime UserSettings::GetWorldLastPlayed(const QString& user, const QString& world)
{
    if (const UserAccount* account = Instance()->FindAccount(user)) {
        for (const PlayedWorld& played : account->worlds) {
            if (SameName(played.name, world))
                return played.lastPlayed;
        }
    }
    return QDateTime();
}

void UserSettings::SetAgreementAcknowledged(const QString& user, const QString& file, const QDateTime& time)
{
    UserSettings* self = Instance();
    self->ChangeAccounts([self, &user, &file, &time] {
        UserAccount* account = self->FindAccount(user);
        if (account == nullptr)
            account = self->AddAccount(user);
        account->agreementAcks.insert(EscapeKey(file), time);
    });
}

QDateTime UserSettings::GetAgreementAckTime(const QString& user, const QString& fileKey)
{
    const UserAccount* account = Instance()->FindAccount(user);
    return account != nullptr ? account->agreementAcks.value(EscapeKey(fileKey)) : QDateTime();
}

bool UserSettings::IsAgreementAcknowledged(const QString& user, const QString& file, const QDateTime& time)
{
    // Both sides go through ISO text, which keeps whole seconds: times read
    // from the file have no milliseconds, and one acknowledged in this run
    // must still match the same time.
    const QDateTime stored = GetAgreementAckTime(user, EscapeKey(file));
    return stored.isValid() && FromIsoText(IsoText(stored)) == FromIsoText(IsoText(time));
}
