#include "core/UserSettings.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "platform/Folders.h"
#include "platform/SystemInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QScopedValueRollback>
#include <QSet>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

UserSettings* UserSettings::s_pInstance = nullptr;
std::chrono::milliseconds UserSettings::s_lockPatience = UserSettings::kLockPatience;
UserSettings::NoticeHandler UserSettings::s_noticeHandler;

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
// Earlier versions' download times, under EscapeKey of the file name (which
// gave "a.txt" and "a-txt" one time): never read, removed as their files'
// records are written.
const QLatin1String kDownloadFileTimes("DownloadFileTimes");
const QLatin1String kDownloadRecords("DownloadRecords");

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

// The settings file's path: "UserPreferences.ini" in the documents folder's
// product sub-folder (made when missing, owner-only from the moment it
// exists: a folder others could write to would let them put their own file,
// link or FIFO where the settings are looked for). "Change into" the folder
// on a local QDir only: the process's current folder must stay the program
// folder.
QString SettingsFilePath()
{
    QDir dir(QString::fromStdString(platform::DocumentsDir()));
    const QString folder = Config::GetValue(QStringLiteral("Product.DocumentFolder"));
    (void)platform::MakeFolderPath(
        QFile::encodeName(QDir::cleanPath(dir.absoluteFilePath(folder))).toStdString(),
        0700); // a failure shows when the file is read or written
    if (!folder.isEmpty())
        dir.cd(folder);
    return dir.filePath(QStringLiteral("UserPreferences.ini"));
}

// Whether `key` lies in one of the account groups User_1 .. User_<last>.
bool InAccountGroup(const QString& key, int last)
{
    if (!key.startsWith(QLatin1String("User_")))
        return false;
    const int slash = key.indexOf(QLatin1Char('/'));
    const QStringView digits = QStringView(key).mid(5, slash < 0 ? -1 : slash - 5);
    bool number = false;
    const int n = digits.toInt(&number);
    return number && n >= 1 && n <= last && QString::number(n) == digits;
}

} // namespace

// --- The singleton and its file ------------------------------------------------

UserSettings::UserSettings() : QObject(nullptr), m_file(SettingsFilePath())
{
    // Made owner-only before it is first written (it holds the proxy password).
    m_file.CreateIfMissing();
    qDebug() << "User Settings File:" << m_file.Path();
    QString why;
    if (m_file.ReadBytes(&m_lastRead, &why) == UserSettingsFile::Read::Unreadable) {
        qWarning() << "UserSettings::UserSettings -" << m_file.Path() << "cannot be read (" << why
                   << "); the player settings start empty and the file is not written over";
        Tell(QStringLiteral("unreadable"),
            tr("Your launcher settings in %1 cannot be used (%2). The launcher starts without them and "
               "cannot save your changes there.")
                .arg(m_file.Path(), why));
    }
    if (m_file.LockPath(&why).isNull()) {
        // A folder others may write, and no private place for the lock.
        qWarning() << "UserSettings::UserSettings -" << why << "; no change can be saved";
        Tell(QStringLiteral("folder"),
            tr("Your launcher settings cannot be saved: %1. Make the folder writable by you alone.")
                .arg(why));
    }
    m_view = IniDocument::Parse(m_lastRead);
    m_accounts = ReadAccounts(m_view);
    // Said at the start too, so the player may mend the line before a
    // change is refused for it: the first line that an account change,
    // which writes the groups read anew, would not write back as it stands.
    IniDocument asRead = m_view;
    SaveAccounts(asRead, m_accounts, int(m_accounts.size()));
    int line = IniDocument::FirstLineNotIn(m_lastRead, asRead.ToBytes());
    if (const Twice twice = LostByMerge(m_view, m_accounts); line == 0 && twice.group != 0)
        line = twice.Line(m_lastRead);
    if (line != 0)
        qWarning() << "UserSettings::UserSettings -" << m_file.Path() << "line" << line
                   << "would not be written back as it stands; the rest of the file is read, and no change "
                      "that would lose that line writes the file";
    // What a launcher killed in the middle of a write left beside the file
    // goes now, unless another launcher is writing (its own next write
    // removes it then).
    UserSettingsFile::Lock lock;
    if (lock.Take(m_file, std::chrono::milliseconds(0), &why))
        (void)m_file.RemoveLeftovers();
}

UserSettings::~UserSettings()
{
    // Pending options reach the file as QSettings's own last write did.
    if ((!m_pending.isEmpty() || !m_accountChanges.isEmpty()) && !Flush(false, {}))
        ReportLostAccountChanges("UserSettings::~UserSettings -");
    qDeleteAll(m_accounts);
}

UserSettings* UserSettings::Instance()
{
    LAUNCHER_CHECK_GUI_THREAD("UserSettings::Instance");
    if (s_pInstance == nullptr)
        s_pInstance = new UserSettings();
    return s_pInstance;
}

std::optional<QVariant> UserSettings::Pending(const QString& asked) const
{
    const QString key = IniDocument::NormalizedKey(asked);
    for (auto write = m_pending.crbegin(); write != m_pending.crend(); ++write) {
        if (write->key == key)
            return write->erase ? QVariant() : write->value;
        if (write->erase && key.startsWith(write->key + QLatin1Char('/')))
            return QVariant();
    }
    return std::nullopt;
}

QVariant UserSettings::Value(const QString& key, const QVariant& fallback)
{
    const UserSettings* self = Instance();
    if (const std::optional<QVariant> pending = self->Pending(key))
        return pending->isValid() ? *pending : fallback;
    return self->m_view.Value(key, fallback);
}

bool UserSettings::Contains(const QString& key)
{
    const UserSettings* self = Instance();
    if (const std::optional<QVariant> pending = self->Pending(key))
        return pending->isValid();
    return self->m_view.Contains(key);
}

void UserSettings::Put(const QString& key, const QVariant& value)
{
    UserSettings* self = Instance();
    if (self->Storable(key, value, key))
        self->Change({key, value, false});
}

void UserSettings::Erase(const QString& key)
{
    Instance()->Change({key, QVariant(), true});
}

void UserSettings::Change(const PendingWrite& write)
{
    // Under the key the file takes it for ("a//b/" is "a/b"), so that the
    // write's check and the getters find it as the file names it.
    m_pending.append({IniDocument::NormalizedKey(write.key), write.value, write.erase});
    Change();
}

void UserSettings::Change()
{
    // Written to the file from the event loop, as QSettings saves a change.
    if (!m_bWriteRequested) {
        m_bWriteRequested = true;
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
    }
}

bool UserSettings::event(QEvent* event)
{
    if (event->type() != QEvent::UpdateRequest)
        return QObject::event(event);
    m_bWriteRequested = false;
    if (!m_pending.isEmpty())
        (void)Flush(false, {});
    return true;
}

bool UserSettings::TakeLock(UserSettingsFile::Lock& lock, QString* why)
{
    bool busy = false;
    if (lock.Take(m_file, std::chrono::milliseconds(0), why, &busy))
        return true;
    if (!busy || s_lockPatience <= std::chrono::milliseconds(0))
        return false;
    // Another launcher holds it (one merging a large file, for a second or
    // two), or the folder another user may lock while something odd at the
    // lock's name waits to be removed: the wait goes on another thread, and
    // this one goes on with its events meanwhile (the window is drawn, its
    // timers and replies run; input waits), so nothing freezes it.
    bool taken = false;
    QString waited;
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        taken = lock.Take(m_file, s_lockPatience, &waited);
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    waiter.join(); // at once, but when the launcher quits meanwhile
    *why = waited;
    return taken;
}

bool UserSettings::Flush(bool accounts, const std::function<void()>& change)
{
    if (m_bFlushing) {
        // Asked while this launcher's write waits for the lock (its events
        // run meanwhile): that write applies this change too, and all
        // pending options. The list shows it now.
        if (change) {
            m_accountChanges.append(change);
            change();
        }
        return false;
    }
    const QScopedValueRollback<bool> flushing(m_bFlushing, true);
    // The change is pending until a write holds it; the list shows it now,
    // also when this write fails.
    if (change)
        m_accountChanges.append(change);
    QString why;
    QByteArray stored;
    int names = 1;
    UserSettingsFile::Lock lock;
    bool readable = false;
    bool unreadable = false; // what the start told already
    if (TakeLock(lock, &why)) {
        if (const size_t removed = m_file.RemoveLeftovers())
            qWarning() << "UserSettings::Flush -" << removed
                       << "unfinished writes of the player settings were removed";
        switch (m_file.ReadBytes(&stored, &why, &names)) {
        case UserSettingsFile::Read::Done:
        case UserSettingsFile::Read::Missing: readable = true; break;
        case UserSettingsFile::Read::Unreadable:
            why = QStringLiteral("%1 cannot be read (%2), so it is not written over").arg(m_file.Path(), why);
            unreadable = true;
            break;
        }
    }
    if (!readable) {
        if (change)
            change();
        Drop(why, m_lastRead, unreadable ? QStringLiteral("unreadable") : QStringLiteral("failed"));
        return false;
    }

    // The file as it is now, this launcher's pending options on top, then
    // the accounts merged, this launcher's changes applied and written.
    IniDocument next = IniDocument::Parse(stored);
    const bool groups = accounts || !m_accountChanges.isEmpty();
    QList<UserAccount*> read = ReadAccounts(next);
    const int groupsRead = int(read.size());
    // The account groups read as the write writes them when nothing changes
    // them: the write's lines of those groups come from the list, and the
    // list must have read every line of them.
    QByteArray groupsAsRead;
    Twice twice;
    if (groups) {
        IniDocument asRead = next.Blank();
        SaveAccounts(asRead, read, groupsRead);
        groupsAsRead = asRead.ToBytes();
        twice = LostByMerge(next, read);
    }
    for (const PendingWrite& write : qAsConst(m_pending)) {
        if (write.erase)
            next.Remove(write.key);
        else
            next.SetValue(write.key, write.value);
    }
    if (groups) {
        MergeAccounts(read);
        for (const std::function<void()>& each : qAsConst(m_accountChanges))
            each();
        SaveAccounts(next, m_accounts, groupsRead);
    } else {
        qDeleteAll(read);
    }
    const QByteArray written = next.IsChanged() ? next.ToBytes() : stored;
    IniDocument reread;
    if (written != stored) {
        // Every value the change sets must read back as set: the new text is
        // read again, as the next start reads it (and is then the view). A
        // value the file's form cannot hold is not taken, never written
        // changed.
        reread = IniDocument::Parse(written);
        if (const QString key = next.FirstChangeNotIn(reread); !key.isEmpty()) {
            NotTaken(key, stored);
            return false;
        }
        // A write the player's file would lose by is never made: the file
        // stays as it is, byte for byte, until the player mends it.
        const Refusal refusal = Refuse(stored, groupsAsRead, twice, written, names, groups ? groupsRead : -1);
        if (!refusal.why.isEmpty()) {
            Keep(refusal, stored);
            return false;
        }
        if (!m_file.WriteBytes(written, &why)) {
            Drop(why, stored);
            return false;
        }
        lock.Release();
    } else {
        lock.Release(); // the view below needs no lock: another launcher may go on
        reread = IniDocument::Parse(written);
    }
    m_pending.clear();
    m_accountChanges.clear();
    m_lastRead = written;
    m_view = std::move(reread);
    return true;
}

UserSettings::Refusal UserSettings::Refuse(const QByteArray& stored, const QByteArray& groupsAsRead,
    const Twice& twice, const QByteArray& written, int names, int groupsRead) const
{
    const QString& path = m_file.Path();
    const auto refused = [](const QString& kind, const QString& what) {
        return Refusal{kind, what + QStringLiteral(", so the file is not written over")};
    };
    const auto lost = [&](int line) {
        return refused(QStringLiteral("line %1").arg(line),
            QStringLiteral("%1 line %2 would not be written back as it stands").arg(path).arg(line));
    };
    if (names > 1)
        return refused(QStringLiteral("names"),
            QStringLiteral("%1 has %2 names (hard links), which a new file in its place would part")
                .arg(path)
                .arg(names));
    // With the change undone, the write gives back the file as it was read:
    // the account groups read come back from the account list, whole, and
    // no name's second group holds what the merge would drop ...
    const int rewritten = std::min(groupsRead, kMaxSavedAccounts);
    if (groupsRead >= 0) {
        const int line = IniDocument::FirstLineNotIn(stored, groupsAsRead,
            [rewritten](const QString& key) { return !InAccountGroup(key, rewritten); });
        if (line != 0)
            return lost(line);
        if (twice.group != 0)
            return lost(twice.Line(stored));
    }
    // ... and every other line is in the write as it stands, but those of
    // the options this launcher changes: the key set, or a key removed with
    // the keys below it. A key below one set is no part of that change: it
    // stays in the file ("x/" in a line's key, "x%2F", is such a key, which
    // a write gives back as "x\", a line no reading reads again).
    const auto concerned = [this, rewritten](const QString& key) {
        return InAccountGroup(key, rewritten) ||
            std::any_of(m_pending.cbegin(), m_pending.cend(), [&key](const PendingWrite& write) {
                return key == write.key || (write.erase && key.startsWith(write.key + QLatin1Char('/')));
            });
    };
    if (const int line = IniDocument::FirstLineNotIn(stored, written, concerned))
        return lost(line);
    if (written.size() > UserSettingsFile::kMaxBytes)
        return refused(QStringLiteral("bound"),
            QStringLiteral("%1 would have %2 bytes, more than the %3 the file may have (the next start would "
                           "not read it)")
                .arg(path)
                .arg(written.size())
                .arg(UserSettingsFile::kMaxBytes));
    return {};
}

void UserSettings::Keep(const Refusal& refusal, const QByteArray& fileBytes)
{
    // The file stays as it is until the player mends it, and every write
    // until then is refused alike: said once for each reason.
    if (!m_refusalsSaid.contains(refusal.kind)) {
        m_refusalsSaid.insert(refusal.kind);
        qWarning() << "UserSettings::Flush - the player settings were not saved:" << refusal.why
                   << "; what the player changed is kept and written by the first write the file allows";
    }
    Tell(QStringLiteral("refused ") + refusal.kind,
        tr("Your launcher settings were not saved: %1. Your changes are kept while the launcher runs and "
           "saved as soon as the file allows it.")
            .arg(refusal.why));
    m_lastRead = fileBytes;
    m_view = IniDocument::Parse(fileBytes);
}

void UserSettings::NotTaken(const QString& key, const QByteArray& fileBytes)
{
    // Only a fault of the codec gets here (every value is checked before it
    // is taken, in the view's form): the change that set the key goes. The
    // account groups are written from the list as a whole, so for a key of
    // theirs every account change not yet written goes, and the list is the
    // file's again.
    if (key.startsWith(QLatin1String("User_"))) {
        m_accountChanges.clear();
        qDeleteAll(m_accounts);
        m_accounts = ReadAccounts(IniDocument::Parse(fileBytes));
    } else {
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                            [&key](const PendingWrite& write) {
                                return write.key == key || key.startsWith(write.key + QLatin1Char('/'));
                            }),
            m_pending.end());
    }
    qWarning() << "UserSettings::Flush - the player settings were not saved:" << key
               << "would not read back as it was set; that change is not taken";
    Tell(QStringLiteral("value ") + key,
        tr("The setting %1 cannot be stored in your launcher settings file as it was given, so it was not "
           "changed.")
            .arg(key));
    m_lastRead = fileBytes;
    m_view = IniDocument::Parse(fileBytes);
    if (!m_pending.isEmpty())
        Change(); // the other options changed, in a write of their own
}

bool UserSettings::Storable(const QString& key, const QVariant& value, const QString& field)
{
    // A value whose text alone is past the file's bound can never be stored
    // either: kept pending, it refused every later write of the run (a
    // server's world name of some megabytes did that).
    qint64 bytes = 0;
    const bool readsBack = m_view.Stores(key, value, &bytes);
    const bool fits = bytes <= UserSettingsFile::kMaxBytes;
    if (readsBack && fits)
        return true;
    qWarning() << "UserSettings -" << field
               << (readsBack ? "is too long for the settings file; not changed"
                             : "cannot be stored in the settings file's form; not changed");
    Tell(QStringLiteral("value ") + field,
        readsBack
            ? tr("The %1 is too long for your launcher settings file, so it was not changed.").arg(field)
            : tr("The %1 cannot be stored in your launcher settings file as it was given, so it was not "
                 "changed.")
                  .arg(field));
    return false;
}

void UserSettings::Tell(const QString& kind, const QString& text, bool now)
{
    if (m_told.contains(kind))
        return;
    m_told.insert(kind);
    m_untold.append(text);
    if (now)
        DeliverNotices();
    else
        RequestDelivery();
}

void UserSettings::RequestDelivery()
{
    // From the event loop: a box shown in the middle of a write, or of its
    // caller's work, would run events there.
    if (m_bDeliveryRequested || !s_noticeHandler || m_untold.isEmpty())
        return;
    m_bDeliveryRequested = true;
    QTimer::singleShot(0, this, [this] {
        m_bDeliveryRequested = false;
        DeliverNotices();
    });
}

void UserSettings::DeliverNotices()
{
    if (!s_noticeHandler || m_untold.isEmpty())
        return;
    const QStringList texts = std::exchange(m_untold, QStringList());
    const NoticeHandler handler = s_noticeHandler; // the handler may replace itself
    handler(texts.join(QStringLiteral("\n\n")));
}

void UserSettings::SetNoticeHandler(NoticeHandler handler)
{
    s_noticeHandler = std::move(handler);
    if (s_pInstance != nullptr)
        s_pInstance->RequestDelivery();
}

void UserSettings::Drop(const QString& why, const QByteArray& fileBytes, const QString& kind)
{
    // No option stays pending: written later, it would go over what other
    // launchers wrote meanwhile, before the merge reads it. Account changes
    // are applied again to whatever the file holds then.
    qWarning() << "UserSettings::Flush - the player settings were not saved:" << why
               << "; the options not saved are dropped and the file is read again at the next change";
    Tell(kind,
        tr("Your launcher settings could not be saved: %1. Options changed just now are lost; account "
           "changes are saved with the next change that can be saved.")
            .arg(why));
    m_pending.clear();
    m_lastRead = fileBytes;
    m_view = IniDocument::Parse(fileBytes);
}

void UserSettings::Save()
{
    if (s_pInstance == nullptr)
        return;
    (void)s_pInstance->Flush(true, {});
}

void UserSettings::SaveAtQuit()
{
    if (s_pInstance == nullptr || s_pInstance->m_bFlushing)
        return; // the write under way writes everything
    if (!s_pInstance->Flush(true, {}))
        s_pInstance->ReportLostAccountChanges("UserSettings::SaveAtQuit -");
}

void UserSettings::ReportLostAccountChanges(const char* where)
{
    if (!m_pending.isEmpty())
        qWarning() << where << m_pending.size() << "option changes were never saved and are lost";
    if (!m_accountChanges.isEmpty())
        qWarning() << where << m_accountChanges.size() << "account changes were never saved and are lost";
    const int lost = int(m_pending.size() + m_accountChanges.size());
    if (lost > 0) // told now: the launcher is on its way out
        Tell(QStringLiteral("lost"),
            lost == 1 ? tr("A change to your launcher settings could not be saved and is lost.")
                      : tr("%1 changes to your launcher settings could not be saved and are lost.").arg(lost),
            true);
    // Said once: the process ends with them.
    m_pending.clear();
    m_accountChanges.clear();
}

void UserSettings::ResetForTest()
{
    delete s_pInstance;
    s_pInstance = nullptr;
}

void UserSettings::SetLockPatienceForTest(std::chrono::milliseconds patience)
{
    s_lockPatience = patience;
}

// --- Options ---------------------------------------------------------------------

bool UserSettings::GetSelectLastPlayedWorld()
{
    return Value(kSelectLastPlayedWorld, false).toBool();
}

void UserSettings::SetSelectLastPlayedWorld(bool value)
{
    Put(kSelectLastPlayedWorld, value);
}

QString UserSettings::GetLastLocale()
{
    return Value(kLastLocale).toString();
}

void UserSettings::SetLastLocale(const QString& locale)
{
    Put(kLastLocale, locale);
}

bool UserSettings::GetAllowMultipleInstances()
{
    return Value(kAllowMultipleInstances, true).toBool();
}

void UserSettings::SetAllowMultipleInstances(bool value)
{
    Put(kAllowMultipleInstances, value);
}

void UserSettings::WriteAllowMultipleInstances()
{
    SetAllowMultipleInstances(GetAllowMultipleInstances());
}

QDateTime UserSettings::GetLastAlertAcknowledged()
{
    return FromIsoText(Value(kLastAlertAcknowledged).toString());
}

void UserSettings::SetLastAlertAcknowledged(const QDateTime& time)
{
    Put(kLastAlertAcknowledged, IsoText(time));
}

bool UserSettings::GetLoadOnStartup()
{
    return Value(kLoadOnStartup, false).toBool();
}

void UserSettings::SetLoadOnStartup(bool value)
{
    Put(kLoadOnStartup, value);
}

bool UserSettings::GetUseHighResolutionGameData()
{
    return Value(kUseHighResolutionGameData, false).toBool();
}

void UserSettings::SetUseHighResolutionGameData(bool value)
{
    if (value != GetUseHighResolutionGameData())
        Put(kUseHighResolutionGameData, value);
}

bool UserSettings::GetAskBeforeDownload()
{
    return Value(kAskBeforeDownload, false).toBool();
}

void UserSettings::SetAskBeforeDownload(bool value)
{
    Put(kAskBeforeDownload, value);
}

bool UserSettings::GetThrottleDownload()
{
    return Value(kThrottleDownload, false).toBool();
}

void UserSettings::SetThrottleDownload(bool value)
{
    Put(kThrottleDownload, value);
}

int UserSettings::GetThrottleDownloadRate()
{
    return Value(kThrottleDownloadRate, 4).toInt();
}

void UserSettings::SetThrottleDownloadRate(int rate)
{
    Put(kThrottleDownloadRate, rate);
}

bool UserSettings::GetAutoRetrieveUpdates()
{
    return Value(kAutoRetrieveUpdates, true).toBool();
}

void UserSettings::SetAutoRetrieveUpdates(bool value)
{
    Put(kAutoRetrieveUpdates, value);
}

int UserSettings::GetAutoRetrieveUpdatesInterval()
{
    return Value(kAutoRetrieveUpdatesInterval, 4).toInt();
}

void UserSettings::SetAutoRetrieveUpdatesInterval(int hours)
{
    Put(kAutoRetrieveUpdatesInterval, hours);
}

bool UserSettings::GetKeepLauncherOpen()
{
    if (Contains(kKeepLauncherOpen))
        return Value(kKeepLauncherOpen).toBool();
    if (!Contains(kShowInTray))
        return false;
    const bool keepOpen = Value(kShowInTray).toBool();
    Put(kKeepLauncherOpen, keepOpen);
    return keepOpen;
}

void UserSettings::SetKeepLauncherOpen(bool value)
{
    Put(kKeepLauncherOpen, value);
}

QByteArray UserSettings::GetWindowGeometry()
{
    return Value(kWindowGeometry).toByteArray();
}

void UserSettings::SetWindowGeometry(const QByteArray& geometry)
{
    Put(kWindowGeometry, geometry);
}

bool UserSettings::GetPreCache()
{
    if (Contains(kPreCache))
        return Value(kPreCache).toBool();
    const bool preCache = GetPreCacheDefault();
    Put(kPreCache, preCache);
    return preCache;
}

void UserSettings::SetPreCache(bool value)
{
    Put(kPreCache, value);
}

bool UserSettings::GetUseLegacyClient()
{
    // Only a legacy client an authenticated origin names may be chosen.
    if (!Config::HasAuthenticatedValue(QStringLiteral("GameClient.WIN32Legacy.Filename")))
        return false;
    if (Contains(kUseLegacyClient))
        return Value(kUseLegacyClient).toBool();
    return IsLegacyClientDefaultOs();
}

void UserSettings::SetUseLegacyClient(bool value)
{
    Put(kUseLegacyClient, value);
}

bool UserSettings::GetFirstRun()
{
    return Value(kFirstRun, true).toBool();
}

void UserSettings::SetFirstRun(bool value)
{
    Put(kFirstRun, value);
}

// --- Proxy -----------------------------------------------------------------------

void UserSettings::StoreProxyValue(const QString& key, const QVariant& current, const QVariant& value)
{
    if (current != value)
        m_bProxySettingsChanged = true;
    Put(key, value);
}

int UserSettings::GetHttpProxyAccess()
{
    const QString text = Value(kHttpProxyAccess).toString();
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
            Put(kHttpProxyAccess, QString(known.text));
    }
}

QString UserSettings::GetHttpProxy()
{
    return Value(kHttpProxy).toString();
}

void UserSettings::SetHttpProxy(const QString& proxy)
{
    Instance()->StoreProxyValue(kHttpProxy, GetHttpProxy(), proxy);
}

bool UserSettings::GetHttpProxyAuthenticate()
{
    return Value(kHttpProxyAuthenticate, false).toBool();
}

void UserSettings::SetHttpProxyAuthenticate(bool value)
{
    Instance()->StoreProxyValue(kHttpProxyAuthenticate, GetHttpProxyAuthenticate(), value);
}

QString UserSettings::GetHttpProxyUsername()
{
    return Value(kHttpProxyUsername).toString();
}

void UserSettings::SetHttpProxyUsername(const QString& name)
{
    Instance()->StoreProxyValue(kHttpProxyUsername, GetHttpProxyUsername(), name);
}

QString UserSettings::GetHttpProxyPassword()
{
    return Value(kHttpProxyPassword).toString();
}

void UserSettings::SetHttpProxyPassword(const QString& password)
{
    Instance()->StoreProxyValue(kHttpProxyPassword, GetHttpProxyPassword(), password);
}

QString UserSettings::GetHttpProxyBypass()
{
    return Value(kHttpProxyBypass).toString();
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

namespace {

// A file name from a list as its record's key: '\' read as '/' (the two
// name the same file), then every byte of its UTF-8 but letters, digits and
// "-._~" percent-encoded, so each name has a key of its own and no key
// holds a group separator.
QString DownloadRecordKey(const QString& fileName)
{
    QString slashed = fileName;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return kDownloadRecords + QLatin1Char('/') + QString::fromLatin1(slashed.toUtf8().toPercentEncoding());
}

const QLatin1String kVerifiedMark("verified");

} // namespace

bool UserSettings::DownloadRecord::IsValid() const
{
    return time.isValid() && size >= 0 && sha256.size() == 64;
}

UserSettings::DownloadRecord UserSettings::GetDownloadRecord(const QString& fileName)
{
    if (fileName.isEmpty())
        return DownloadRecord(); // names no file (see SetDownloadRecord)
    // "<ISO time> <size> <SHA-256 hex>[ verified]"
    const QStringList parts = Value(DownloadRecordKey(fileName)).toString().split(QLatin1Char(' '));
    DownloadRecord record;
    if (parts.size() != 3 && !(parts.size() == 4 && parts.at(3) == kVerifiedMark))
        return record;
    bool sized = false;
    const qint64 size = parts.at(1).toLongLong(&sized, 10);
    const QByteArray sha256 = parts.at(2).toLatin1();
    bool hex = sha256.size() == 64;
    for (const char c : sha256)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!sized || size < 0 || !hex)
        return record;
    record.time = FromIsoText(parts.at(0));
    record.size = size;
    record.sha256 = sha256;
    record.authenticated = parts.size() == 4;
    return record.IsValid() ? record : DownloadRecord();
}

void UserSettings::SetDownloadRecord(const QString& fileName, const DownloadRecord& record)
{
    // An empty name names no file: its key would be the group itself, whose
    // removal removed every record (and the write that did so was refused
    // for good); nor does a name whose earlier key escapes to nothing name
    // an earlier time.
    if (fileName.isEmpty()) {
        qWarning() << "UserSettings - a download with no file name has no record kept";
        return;
    }
    if (const QString earlier = EscapeKey(fileName); !earlier.isEmpty())
        Erase(kDownloadFileTimes + QLatin1Char('/') + earlier);
    if (!record.IsValid()) {
        Erase(DownloadRecordKey(fileName));
        return;
    }
    QString text = IsoText(record.time) + QLatin1Char(' ') + QString::number(record.size) + QLatin1Char(' ') +
        QString::fromLatin1(record.sha256.toLower());
    if (record.authenticated)
        text += QLatin1Char(' ') + kVerifiedMark;
    Put(DownloadRecordKey(fileName), text);
}

void UserSettings::RemoveDownloadRecord(const QString& fileName)
{
    SetDownloadRecord(fileName, DownloadRecord());
}

QString UserSettings::EscapeKey(const QString& name)
{
    QString key = name.simplified();
    for (const char* separator : {"/", "\\", ".", " "})
        key.replace(QLatin1String(separator), QLatin1String("-"));
    // Until none is left, where two passes leave "--" of five separators
    // or more: the key read back from the file is escaped again, and must
    // stay the same (else an account's agreement, written as "a--b" and
    // read back as "a-b", was asked for again, and the file never came
    // back as it was written).
    while (key.contains(QLatin1String("--")))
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

QList<UserAccount*> UserSettings::ReadAccounts(const IniDocument& settings)
{
    QList<UserAccount*> accounts;
    for (int n = 1;; ++n) {
        const QString group = NumberedKey("User_", n) + QLatin1Char('/');
        if (!settings.Contains(group + QStringLiteral("UserName")))
            break;
        auto* account = new UserAccount;
        account->userName = settings.Value(group + QStringLiteral("UserName")).toString().trimmed();
        for (int w = 1;; ++w) {
            const QString name = group + NumberedKey("WorldName_", w);
            const QString time = group + NumberedKey("LastPlayed_", w);
            if (!settings.Contains(name) || !settings.Contains(time))
                break;
            account->worlds.append(
                {settings.Value(name).toString().trimmed(), settings.Value(time).toDateTime()});
        }
        for (int k = 1;; ++k) {
            const QString file = group + NumberedKey("UserFileName_", k);
            const QString time = group + NumberedKey("UserAckTime_", k);
            if (!settings.Contains(file) || !settings.Contains(time))
                break;
            account->agreementAcks.insert(
                EscapeKey(settings.Value(file).toString()), settings.Value(time).toDateTime());
        }
        accounts.append(account);
    }
    return accounts;
}

void UserSettings::ChangeAccounts(const std::function<void()>& change)
{
    (void)Flush(true, change);
}

QList<UserAccount*> UserSettings::FirstOfEachName(
    const QList<UserAccount*>& accounts, QList<UserAccount*>* others)
{
    // Looked up by name in a hash: a file may hold many thousands of
    // accounts, and the merge runs under the settings lock.
    QList<UserAccount*> first;
    QSet<QString> names;
    names.reserve(int(accounts.size()));
    for (UserAccount* account : accounts) {
        const QString name = account->userName.trimmed().toCaseFolded();
        if (names.contains(name)) {
            if (others != nullptr)
                others->append(account);
            continue;
        }
        names.insert(name);
        first.append(account);
    }
    return first;
}

UserSettings::Twice UserSettings::LostByMerge(const IniDocument& settings, const QList<UserAccount*>& read)
{
    // What a group says is compared as it is written: the world's name and
    // time, the agreement's key and time.
    const auto holds = [](const UserAccount& first, const UserAccount& other) {
        for (const PlayedWorld& world : other.worlds) {
            if (!std::any_of(first.worlds.cbegin(), first.worlds.cend(), [&world](const PlayedWorld& each) {
                    return each.name == world.name && IsoText(each.lastPlayed) == IsoText(world.lastPlayed);
                }))
                return false;
        }
        for (auto ack = other.agreementAcks.cbegin(); ack != other.agreementAcks.cend(); ++ack) {
            const auto found = first.agreementAcks.constFind(ack.key());
            if (found == first.agreementAcks.cend() || IsoText(*found) != IsoText(ack.value()))
                return false;
        }
        return true;
    };
    QList<UserAccount*> others;
    const QList<UserAccount*> distinct = FirstOfEachName(read, &others);
    for (const UserAccount* other : qAsConst(others)) {
        const UserAccount* first = FindIn(distinct, other->userName);
        if (first == nullptr || !holds(*first, *other)) {
            Twice twice;
            twice.group = int(read.indexOf(const_cast<UserAccount*>(other))) + 1;
            IniDocument merged = settings.Blank();
            SaveAccounts(merged, distinct, int(read.size()));
            twice.merged = merged.ToBytes();
            return twice;
        }
    }
    return {};
}

int UserSettings::Twice::Line(const QByteArray& stored) const
{
    // A line of that group the merged groups do not hold: there is one, as
    // the group's number holds another name there, or none.
    const int number = group;
    return IniDocument::FirstLineNotIn(stored, merged, [number](const QString& key) {
        return !key.startsWith(NumberedKey("User_", number) + QLatin1Char('/'));
    });
}

void UserSettings::MergeAccounts(const QList<UserAccount*>& stored)
{
    // The file's accounts first, then the list's; of two with one name the
    // first stays (an earlier launcher may have written a name twice, and
    // the more recent comes first).
    QList<UserAccount*> others;
    m_accounts = FirstOfEachName(stored + m_accounts, &others);
    qDeleteAll(others);
}

void UserSettings::SaveAccounts(IniDocument& settings, const QList<UserAccount*>& accounts, int groupsRead)
{
    const int count = std::min<int>(int(accounts.size()), kMaxSavedAccounts);
    for (int n = 1; n <= count; ++n) {
        const UserAccount& account = *accounts[n - 1];
        const QString group = NumberedKey("User_", n);
        settings.Remove(group);
        const QString prefix = group + QLatin1Char('/');
        settings.SetValue(prefix + QStringLiteral("UserName"), account.userName);
        int w = 0;
        for (const PlayedWorld& world : account.worlds) {
            ++w;
            settings.SetValue(prefix + NumberedKey("WorldName_", w), world.name);
            settings.SetValue(prefix + NumberedKey("LastPlayed_", w), IsoText(world.lastPlayed));
        }
        int k = 0;
        for (auto ack = account.agreementAcks.cbegin(); ack != account.agreementAcks.cend(); ++ack) {
            ++k;
            settings.SetValue(prefix + NumberedKey("UserFileName_", k), ack.key());
            settings.SetValue(prefix + NumberedKey("UserAckTime_", k), IsoText(ack.value()));
        }
    }
    // A name the file held twice was merged into one account: its second
    // group goes, so the file lists it once. Groups past the 99 written stay.
    for (int n = count + 1; n <= std::min(groupsRead, kMaxSavedAccounts); ++n)
        settings.Remove(NumberedKey("User_", n));
}

QStringList UserSettings::GetUserNames()
{
    QStringList names;
    for (const UserAccount* account : Instance()->m_accounts)
        names << account->userName;
    return names;
}

bool UserSettings::AccountTextsStorable(const QString& user, const QString& world, const QString& agreement)
{
    // Checked in the key each is stored under in the first group: a value's
    // form does not depend on its key's number.
    UserSettings* self = Instance();
    return self->Storable(QStringLiteral("User_1/UserName"), user.trimmed(), tr("account name")) &&
        (world.isNull() ||
            self->Storable(QStringLiteral("User_1/WorldName_1"), world.trimmed(), tr("world name"))) &&
        (agreement.isNull() ||
            self->Storable(
                QStringLiteral("User_1/UserFileName_1"), EscapeKey(agreement), tr("agreement name")));
}

void UserSettings::MakeAccountMostRecent(const QString& user)
{
    if (!AccountTextsStorable(user))
        return;
    UserSettings* self = Instance();
    self->ChangeAccounts([self, user] {
        if (UserAccount* account = self->FindAccount(user))
            self->m_accounts.move(self->m_accounts.indexOf(account), 0);
        else
            self->AddAccount(user);
    });
}

void UserSettings::SetLastPlayedWorld(const QString& user, const QString& world)
{
    if (!AccountTextsStorable(user, world.isNull() ? QStringLiteral("") : world))
        return;
    UserSettings* self = Instance();
    const QDateTime now = QDateTime::currentDateTime();
    self->ChangeAccounts([self, user, world, now] {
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
    if (!AccountTextsStorable(user, QString(), file.isNull() ? QStringLiteral("") : file))
        return;
    UserSettings* self = Instance();
    self->ChangeAccounts([self, user, file, time] {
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
