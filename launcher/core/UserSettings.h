#pragma once
// The player's own options and history, in "UserPreferences.ini" (QSettings
// INI format) in the documents folder, in the sub-folder the configuration
// value "Product.DocumentFolder" names (directly in the documents folder
// without it): launcher options, proxy settings, the accounts that logged in
// with their played worlds and agreement acknowledgements, the times of
// downloaded files and the window geometry.
//
// A singleton made by the first call of any accessor (except Save) and never
// destroyed. That first call fixes the file's location, so it must come after
// Config::IsConfigAvailable has read the configuration. The file holds the
// proxy password, so it is kept owner-only (0600) and no value of it is ever
// logged. Option setters write through QSettings at once; Save brings the
// file on disk up to date. GUI thread only.
//
// Several launchers may run at once on one file. Each change of the account
// list, and each Save, holds the account lock (a named lock of the settings
// file's path, shared by every launcher of this user), reads the account
// groups the file holds now, merges them by user name with the accounts only
// this launcher knows, applies its own change to that list, writes the groups
// and the file, and only then lets go. So one launcher's save changes only
// the accounts it changed itself: an account another launcher added or
// changed meanwhile is kept as that launcher left it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class QSettings;

// One world an account played, with the time it was last entered.
struct PlayedWorld {
    QString name; // trimmed
    QDateTime lastPlayed;
};

// One account that logged in from this launcher.
struct UserAccount {
    QString userName; // trimmed
    QList<PlayedWorld> worlds; // most recently played first
    // Acknowledgement time per agreement file, under EscapeKey of its name.
    QMap<QString, QDateTime> agreementAcks;
};

class UserSettings : public QObject {
    Q_OBJECT
public:
    // The singleton, made on first use.
    static UserSettings* Instance();

    // --- Options (a missing key reads as the default named) ----------------
    static bool GetSelectLastPlayedWorld(); // false
    static void SetSelectLastPlayedWorld(bool value);
    static QString GetLastLocale(); // null
    static void SetLastLocale(const QString& locale);
    static bool GetAllowMultipleInstances(); // true
    static void SetAllowMultipleInstances(bool value);
    // Writes the current value back, so the key is present in the file.
    static void WriteAllowMultipleInstances();
    static QDateTime GetLastAlertAcknowledged(); // invalid
    static void SetLastAlertAcknowledged(const QDateTime& time);
    static bool GetLoadOnStartup(); // false
    static void SetLoadOnStartup(bool value);
    static bool GetUseHighResolutionGameData(); // false
    // Writes only when the value differs from the stored one.
    static void SetUseHighResolutionGameData(bool value);
    static bool GetAskBeforeDownload(); // false
    static void SetAskBeforeDownload(bool value);
    static bool GetThrottleDownload(); // false
    static void SetThrottleDownload(bool value);
    static int GetThrottleDownloadRate(); // 4 (KB per second)
    static void SetThrottleDownloadRate(int rate);
    static bool GetAutoRetrieveUpdates(); // true
    static void SetAutoRetrieveUpdates(bool value);
    static int GetAutoRetrieveUpdatesInterval(); // 4 (hours)
    static void SetAutoRetrieveUpdatesInterval(int hours);
    // Without the key, the older "Launcher/ShowInTray" is taken over (and
    // written back); false without either.
    static bool GetKeepLauncherOpen();
    static void SetKeepLauncherOpen(bool value);
    static QByteArray GetWindowGeometry(); // empty
    static void SetWindowGeometry(const QByteArray& geometry);
    // Without the key, the memory test's result is stored and returned.
    static bool GetPreCache();
    static void SetPreCache(bool value);
    // False while the configuration names no legacy client; else the stored
    // choice, else whether the legacy client is this system's default.
    static bool GetUseLegacyClient();
    static void SetUseLegacyClient(bool value);
    static bool GetFirstRun(); // true
    static void SetFirstRun(bool value);

    // --- Proxy --------------------------------------------------------------
    // Access codes: 0 the system's configuration ("PreConfig"), 1 no proxy
    // ("Direct"), 3 the HTTP proxy below ("Proxy"). Other stored text reads
    // as 0; the setter stores nothing for other codes. Each proxy setter sets
    // the proxy-changed flag when the new value differs from the getter's.
    static int GetHttpProxyAccess();
    static void SetHttpProxyAccess(int access);
    static QString GetHttpProxy(); // "host:port"
    static void SetHttpProxy(const QString& proxy);
    static bool GetHttpProxyAuthenticate();
    static void SetHttpProxyAuthenticate(bool value);
    static QString GetHttpProxyUsername();
    static void SetHttpProxyUsername(const QString& name);
    static QString GetHttpProxyPassword();
    static void SetHttpProxyPassword(const QString& password);
    static QString GetHttpProxyBypass();
    static void SetHttpProxyBypass(const QString& bypass);
    // Whether a proxy setter changed a stored value in this process; never
    // cleared. ProxySettingsChanged is the same call.
    static bool GetProxySettingsChanged();
    static bool ProxySettingsChanged() { return GetProxySettingsChanged(); }

    // The player asked for the game's display settings to be reset (kept in
    // memory only, read when the game client starts).
    static bool GetResetGraphics();
    static void SetResetGraphics(bool value);

    // Whether the legacy game client is the default on this system.
    static bool IsLegacyClientDefaultOs();
    // The pre-cache option's default: whether the machine has enough memory
    // (HasEnoughMemoryForPreCache of its physical memory); logs the amount in
    // gigabytes at debug level.
    static bool GetPreCacheDefault();
    // True for at least 2 GiB (2^31 bytes) of physical memory.
    static bool HasEnoughMemoryForPreCache(quint64 totalBytes);

    // --- Download times -------------------------------------------------------
    static QDateTime GetDownloadFileTime(const QString& fileName); // invalid when absent
    static void SetDownloadFileTime(const QString& fileName, const QDateTime& time);
    static void RemoveDownloadFileTime(const QString& fileName);

    // A file name made usable as a settings key: white space simplified, then
    // "/", "\", "." and blanks replaced by "-", then "--" collapsed twice.
    static QString EscapeKey(const QString& name);

    // --- Accounts (names and worlds compare ignoring case, after trimming) ----
    // Account names, most recent first.
    static QStringList GetUserNames();
    // Moves the account to the front, adding it when unknown.
    static void MakeAccountMostRecent(const QString& user);
    // Moves the world (added when unknown) to the front of the account's
    // worlds with the current time, and the account to the front.
    static void SetLastPlayedWorld(const QString& user, const QString& world);
    // The account's most recent world; null without account or world.
    static QString GetLastWorldName(const QString& user);
    // Invalid when the account or the world is unknown.
    static QDateTime GetWorldLastPlayed(const QString& user, const QString& world);
    static void SetAgreementAcknowledged(const QString& user, const QString& file, const QDateTime& time);
    // The time stored under EscapeKey of `fileKey`; invalid when absent.
    static QDateTime GetAgreementAckTime(const QString& user, const QString& fileKey);
    // Whether the stored time equals `time` to the second.
    static bool IsAgreementAcknowledged(const QString& user, const QString& file, const QDateTime& time);

    // Merges the account groups with the file's (as every account change
    // does) and writes the file; does nothing when the singleton was never
    // made.
    static void Save();

    // Destroys the singleton, so the next accessor opens the file anew
    // (tests only: each test has its own documents folder).
    static void ResetForTest();

private:
    UserSettings();
    ~UserSettings() override;

    // The settings file of the singleton (made on first use).
    static QSettings& Store();
    // The account with that name, or null.
    UserAccount* FindAccount(const QString& user) const;
    // A new account (name trimmed) at the front of the list.
    UserAccount* AddAccount(const QString& user);
    // The account groups the settings hold, up to the first gap.
    QList<UserAccount*> ReadAccounts() const;
    // Under the account lock: brings the settings up to date with the file,
    // merges its accounts into the list (MergeAccounts), runs `change` on the
    // list, writes the groups and the file.
    void ChangeAccounts(const std::function<void()>& change);
    // The file's accounts, in its order and each name once, then those of
    // this launcher's list that the file does not hold (beyond the groups
    // written, or never written), in the list's order. Returns how many
    // groups the file held.
    int MergeAccounts();
    // Writes the first 99 accounts as User_1.. and removes the groups of
    // numbers up to `groupsRead` that the list no longer fills.
    void SaveAccounts(int groupsRead);
    // Keeps the file owner-only (it holds the proxy password), making it
    // when it is missing: QSettings keeps the permissions of a file it
    // replaces but gives one it makes anew the default ones.
    void RestrictFile() const;
    // Restricts the file before each automatic save of QSettings.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Sets the proxy-changed flag when `value` differs from `current` (the
    // getter's answer), then stores `value`.
    void StoreProxyValue(const QString& key, const QVariant& current, const QVariant& value);

    QSettings* m_pSettings = nullptr;
    QList<UserAccount*> m_accounts;
    bool m_bResetGraphics = false;
    bool m_bProxySettingsChanged = false;

    static UserSettings* s_pInstance;
};
