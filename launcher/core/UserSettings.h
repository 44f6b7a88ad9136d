#pragma once
// The player's own options and history, in "UserPreferences.ini" (QSettings
// INI format) in the documents folder, in the sub-folder the configuration
// value "Product.DocumentFolder" names (directly in the documents folder
// without it): launcher options, proxy settings, the accounts that logged in
// with their played worlds and agreement acknowledgements, the times of
// downloaded files and the window geometry.
//
// A singleton made by the first call of any accessor (except Save and
// SaveAtQuit) and never destroyed. That first call fixes the file's location, so it must come after
// Config::IsConfigAvailable has read the configuration. The file holds the
// proxy password, so it is kept owner-only (0600) and no value of it is ever
// logged. GUI thread only.
//
// The file itself is read and written only through UserSettingsFile (the
// player's own regular file only, never through a link, opened without
// waiting, read whole and bounded; one owner-only lock per file, always
// taken; replaced whole, never past the bound) and its text only
// through IniDocument, in memory: no copy of the settings is ever made
// elsewhere. The view is the file as last read or written and is never
// changed itself; an option setter keeps its change pending (the getters
// read it there first) and asks the event loop for a write. A write of the
// file (that automatic one, every account change, Save) holds the file's
// lock, reads the file as it is now, puts this launcher's pending options
// over it and, for the accounts, merges the account groups it holds by user
// name with the accounts only this launcher knows, applies this launcher's
// account changes not yet written to that list and writes the groups; then
// it replaces the file, lets go, and the result is the new view. So one
// launcher's save changes only what it changed itself: an account another
// launcher added or changed meanwhile is kept as that launcher left it.
//
// The file is written over only when the write keeps every line the change
// does not concern, decided by the bytes: the same write without this
// launcher's changes (the file read, its accounts through the account list,
// written back) must give back every line of the file as it stands, and the
// write itself must hold every line but those of the options changed and of
// the account groups read (IniDocument::FirstLineNotIn), and the write's text,
// read again, must give back every value the write sets as it was set
// (IniDocument::FirstChangeNotIn; a value the file's form cannot hold is
// refused at the door too, in the form the file was last read in, and such a
// change is not taken). A write that would
// lose a line (a damaged byte, a comment, a gap in an account's numbered
// keys, ...), a file with more than one name (hard links, which a new file
// would part) and content past the read bound are refused: the file stays
// byte for byte, the log says why once (with the line's number), and every
// change stays pending: the getters and the account list show it, and each
// later write applies it again, until the player mends the file. A write
// that fails otherwise (no lock within the patience, a file that cannot be
// read whole, a read-only file, a full disk, a file-size limit) writes
// nothing and says so in the log; the options not saved are dropped and the
// view is the file as last read, so nothing unsaved is ever written over
// another launcher's changes later. An account change is kept: the list
// shows it at once, and every later write applies it again to the accounts
// the file then holds, until one is written (or the launcher ends, which the
// log says: SaveAtQuit). What fails or is refused is also told to the player,
// once for each kind (SetNoticeHandler). A write waits for a busy lock on
// another thread while this one runs its events (no input).

#include "core/IniDocument.h"
#include "core/UserSettingsFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>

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

    // --- Download records -----------------------------------------------------
    // What a raw download last wrote under a file name of a list, kept under
    // the name exactly as the list spells it ('\' read as '/'): the server's
    // Last-Modified time of that copy, and the copy's size and SHA-256, so
    // that "not modified since" is asked, and taken, only for those bytes;
    // and whether it came from an authenticated list over HTTPS (a verified
    // download asks with no other record's time). Earlier versions kept a
    // time under EscapeKey of the name, which two names shared: such a time
    // is never read, and goes when its name's record is written.
    struct DownloadRecord {
        QDateTime time; // Last-Modified of the copy written
        qint64 size = -1;
        QByteArray sha256; // lower-case hex
        bool authenticated = false;
        [[nodiscard]] bool IsValid() const;
    };
    // An invalid record when none (or a damaged one) is stored. An empty
    // name names no file: no record is kept for it.
    static DownloadRecord GetDownloadRecord(const QString& fileName);
    // Stores the record (an invalid one removes it).
    static void SetDownloadRecord(const QString& fileName, const DownloadRecord& record);
    static void RemoveDownloadRecord(const QString& fileName);

    // A file name made usable as a settings key (the agreements' keys): white space simplified, then
    // "/", "\", "." and blanks replaced by "-", then "--" collapsed until
    // none is left (so a key escaped again stays the same).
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
    // made. A failed write is logged (see the class comment).
    static void Save();
    // Save, at the launcher's quit: the singleton is never destroyed, so
    // account changes this last write could not save end with the process,
    // and the log says they are lost.
    static void SaveAtQuit();

    // --- What the player is told --------------------------------------------
    // A save that failed or was refused, a change not taken (a value the
    // file's form cannot hold), changes lost at quit and a settings file or
    // folder that cannot be used: each kind is told once in a run through
    // the handler (the main window shows it over itself), besides the log,
    // from the event loop (changes lost at quit at once). What comes before
    // a handler is installed waits for it. Texts name the file, a line or a
    // setting, never a value.
    using NoticeHandler = std::function<void(const QString& text)>;
    static void SetNoticeHandler(NoticeHandler handler);

    // How long a write waits for the file's lock before it fails. The wait
    // runs on another thread while this one goes on with its events.
    static constexpr std::chrono::milliseconds kLockPatience{5000};

    // Destroys the singleton, so the next accessor opens the file anew
    // (tests only: each test has its own documents folder).
    static void ResetForTest();
    // Replaces the lock patience (tests only).
    static void SetLockPatienceForTest(std::chrono::milliseconds patience);

private:
    // An option change not yet in the file.
    struct PendingWrite {
        QString key;
        QVariant value;
        bool erase; // the key (with its sub-keys) goes
    };

    UserSettings();
    ~UserSettings() override;

    // An option: this launcher's pending change of it, else the view's.
    static QVariant Value(const QString& key, const QVariant& fallback = QVariant());
    static bool Contains(const QString& key);
    // Changes an option: the change stays pending (and is what the getters
    // read) until the next write of the file, which the event loop runs.
    static void Put(const QString& key, const QVariant& value);
    static void Erase(const QString& key);
    void Change(const PendingWrite& write);
    // Asks the event loop for a write of the pending options.
    void Change();
    // Whether `value` set under `key` reads back as set in the file's form
    // (the view's) and its text alone is within the file's bound; when not,
    // the player is told (`field` naming it) and nothing changes.
    bool Storable(const QString& key, const QVariant& value, const QString& field);
    // Storable for the texts an account change stores (null: none).
    static bool AccountTextsStorable(
        const QString& user, const QString& world = QString(), const QString& agreement = QString());
    // The last pending change of `key` (an invalid value: erased), or none.
    std::optional<QVariant> Pending(const QString& asked) const;
    // The write a change asked for.
    bool event(QEvent* event) override;
    // The account with that name, or null.
    UserAccount* FindAccount(const QString& user) const;
    // A new account (name trimmed) at the front of the list.
    UserAccount* AddAccount(const QString& user);
    // The account groups `settings` holds, up to the first gap.
    static QList<UserAccount*> ReadAccounts(const IniDocument& settings);
    // A write of the file with the accounts (Flush), `change` being this
    // launcher's account change.
    void ChangeAccounts(const std::function<void()>& change);
    // The list becomes the file's accounts (`stored`, which it takes over),
    // in its order and each name once, then those of this launcher's list
    // that the file does not hold (beyond the groups written, or never
    // written), in the list's order.
    void MergeAccounts(const QList<UserAccount*>& stored);
    // Of `accounts`, the first with each name (trimmed, in any letter case),
    // in order; the others are added to `others`.
    static QList<UserAccount*> FirstOfEachName(
        const QList<UserAccount*>& accounts, QList<UserAccount*>* others = nullptr);
    // Writes the first 99 of `accounts` as User_1.. and removes the groups
    // of numbers up to `groupsRead` that the list no longer fills.
    static void SaveAccounts(IniDocument& settings, const QList<UserAccount*>& accounts, int groupsRead);
    // One write of the file, under its lock: the file read now, the pending
    // options on top, with `accounts` (or account changes not yet written)
    // the account merge, those changes and `change`, and the groups, then the
    // file replaced when its bytes change. The result becomes the view.
    // False when any step fails or the write is refused (see Refuse); the
    // list then shows `change`, which stays pending.
    bool Flush(bool accounts, const std::function<void()>& change);
    // Takes the file's lock: at once when it is free; when it is busy, the
    // wait (at most the patience) runs on another thread and this one runs
    // its events meanwhile (no input). False with *why.
    bool TakeLock(UserSettingsFile::Lock& lock, QString* why);
    // Why a write of `written` over the file as read (`stored`, with
    // `names` names) is refused: the kind of reason (one each is said) and
    // the text; empty when it may be made. `groupsRead` is the number of
    // account groups read, which the write writes anew from the account
    // list (-1: it writes no group), and `groupsAsRead` those groups as
    // the write writes them when nothing changes them.
    struct Refusal {
        QString kind;
        QString why;
    };
    // A name the file holds in two groups (in any letter case) is merged
    // into its first; the other group goes. Its number (0: none) when it
    // holds a world or an agreement the first lacks, and the groups as the
    // merge writes them.
    struct Twice {
        int group = 0;
        QByteArray merged;
        // The number of a line of that group of `stored` the merge loses.
        int Line(const QByteArray& stored) const;
    };
    // The Twice of the accounts `read` from `settings`.
    static Twice LostByMerge(const IniDocument& settings, const QList<UserAccount*>& read);
    // `twice`: a name's second group that the merge would lose a line of.
    Refusal Refuse(const QByteArray& stored, const QByteArray& groupsAsRead, const Twice& twice,
        const QByteArray& written, int names, int groupsRead) const;
    // After a refused write: logs why (once for each kind of reason) and
    // makes the view `fileBytes`, the file as read; every change stays
    // pending (the getters show it) and the next write applies it again.
    void Keep(const Refusal& refusal, const QByteArray& fileBytes);
    // After a failed write: logs why, tells the player (once for `kind`),
    // drops the pending options and makes the view `fileBytes`, the file as
    // last read.
    void Drop(
        const QString& why, const QByteArray& fileBytes, const QString& kind = QStringLiteral("failed"));
    // After a write whose text would not give back `key` as set: the change
    // of it is not taken (an option's; for an account group's, every
    // account change not yet written), the player is told, the file is
    // kept and the view is `fileBytes`.
    void NotTaken(const QString& key, const QByteArray& fileBytes);
    // Tells the player (see SetNoticeHandler), once for each kind; `now`:
    // at once rather than from the event loop.
    void Tell(const QString& kind, const QString& text, bool now = false);
    void RequestDelivery();
    void DeliverNotices();
    // Logs, after `where`, that the option and account changes not yet
    // written are lost (nothing when none are), and forgets them.
    void ReportLostAccountChanges(const char* where);
    // Sets the proxy-changed flag when `value` differs from `current` (the
    // getter's answer), then stores `value`.
    void StoreProxyValue(const QString& key, const QVariant& current, const QVariant& value);

    UserSettingsFile m_file;
    // The view: the file as last read or written, never changed itself.
    IniDocument m_view;
    QList<PendingWrite> m_pending;
    // Account changes not yet in the file, in order; each finds its account
    // by name, so it applies as well to the list a later merge makes.
    QList<std::function<void()>> m_accountChanges;
    QByteArray m_lastRead; // the file's bytes as last read or written
    bool m_bWriteRequested = false; // an UpdateRequest is on its way
    QSet<QString> m_refusalsSaid; // the kinds of refusal logged already
    QSet<QString> m_told; // the kinds of notice told (or waiting) already
    QStringList m_untold; // notices waiting for the handler
    bool m_bDeliveryRequested = false;
    bool m_bFlushing = false; // a write is under way (it may wait for the lock)
    QList<UserAccount*> m_accounts;
    bool m_bResetGraphics = false;
    bool m_bProxySettingsChanged = false;

    static UserSettings* s_pInstance;
    static std::chrono::milliseconds s_lockPatience;
    static NoticeHandler s_noticeHandler;
};
