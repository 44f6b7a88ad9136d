#pragma once
// The launcher's one process-wide store of configuration values, and the
// process-wide facts every launcher part asks for.
//
// Values are strings under dotted keys that compare without regard to letter
// case (keys are stored lower-cased; values unchanged). They come from the
// built-in defaults, the local configuration file in the program folder and
// the server copy of that file, which arrives with every data-centre reply.
// Each entry is ordinary or authoritative; a lookup asks the authoritative
// entries first, so the precedence, weakest first, is: built-in default,
// local ordinary, server ordinary, local authoritative, server authoritative.
// One exception: a file read from the installation never outranks the
// operator's verified copy, so an authoritative entry of the local file
// yields to an entry of a server copy that arrived over verified HTTPS (the
// installation's files are only as safe as every door that writes there).
// Nothing is ever removed from the store. Each entry also keeps its origin:
// local (built-in, set in-process), the installation's configuration file,
// or a server copy, verified (it and the data-centre reply that named it
// came over verified HTTPS, from a data-centre address of an authenticated
// origin) or not; readers of keys that name download lists or programs trust
// a value no further than its transport. Every origin but a server copy over
// plain HTTP is authenticated. What chooses a program the launcher runs, its
// arguments, its working folder or its environment is read through the
// Authenticated lookups, which answer as if no unauthenticated entry had
// ever been stored (the entries it replaced still count) and log the entry
// they passed over.
//
// main makes exactly one instance; every accessor is static and reaches it
// (without an instance they return null/false/empty and store nothing).
// GUI thread only; nothing is locked.

#include <QDir>
#include <QHash>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class BoundedNetworkAccess;
class GLSDataCenterServer;
class GLSDataCenterServerResponse;
class QTimerEvent;
class QWidget;
class XmlReader;

class Config : public QObject {
    Q_OBJECT
public:
    using ValueHash = QHash<QString, QString>;

    // Where a value came from.
    enum class ValueOrigin {
        Local, // built-in default, set in-process
        InstallationFile, // the local configuration file (ReadConfigFile)
        ServerVerified, // server copy that arrived over verified HTTPS
        ServerUnverified, // server copy that arrived over plain HTTP (at any step)
    };

    // Becomes the process-wide instance; the program folder is the folder of
    // the program file.
    explicit Config(QObject* parent = nullptr);
    // The same with the program folder given (tests use a temporary folder).
    explicit Config(const QString& programDir, QObject* parent = nullptr);
    ~Config() override;

    // The singleton; null before construction and after destruction.
    static Config* GetInstance();

    // --- Values -----------------------------------------------------------

    // The authoritative entry, else the ordinary one, else a null QString. An
    // entry written without a value is null too, while HasValue is true.
    static QString GetValue(const QString& key);
    // The same lookup; on a miss `value` is left as it was and false returned.
    static bool TryGetValue(QString key, QString& value);
    // Whether the key stands in either hash (both give the same answer).
    static bool HasValue(QString key);
    static bool ContainsKey(const QString& key);
    // Whether the key's value comes from an authoritative entry (one that
    // a verified server copy has not outranked), which the player cannot
    // change from the options dialog.
    static bool IsOverridden(const QString& key);
    // True exactly when the value, upper-cased, is "TRUE".
    static bool GetBoolValue(const QString& key);
    // Stores the value in the authoritative or the ordinary hash, replacing an
    // entry of that hash; the other hash is not touched.
    static void SetValue(const QString& key, const QString& value, bool authoritative,
        ValueOrigin origin = ValueOrigin::Local);
    // The origin of the entry GetValue answers from; Local when there is none.
    static ValueOrigin GetValueOrigin(const QString& key);
    // Whether values of `origin` may choose what is trusted or run: every
    // origin but a server copy that came over plain HTTP.
    static bool IsAuthenticated(ValueOrigin origin);
    // TryGetValue, GetValue and HasValue over the entries of authenticated
    // origins alone, with the same precedence: an entry of a server copy
    // over plain HTTP is passed over (with a warning naming the key when it
    // would have changed the answer), and what it replaced answers instead.
    static bool TryGetAuthenticatedValue(const QString& key, QString& value);
    static QString GetAuthenticatedValue(const QString& key);
    static bool HasAuthenticatedValue(const QString& key);
    // IsOverridden over the same entries: whether the authenticated lookups
    // answer from an authoritative entry.
    static bool IsAuthenticatedOverride(const QString& key);
    // The ordinary ("All Config Values") and authoritative ("Override Values")
    // entries, for the configuration viewer.
    static ValueHash::const_iterator ValuesBegin();
    static ValueHash::const_iterator ValuesEnd();
    static ValueHash::const_iterator OverridesBegin();
    static ValueHash::const_iterator OverridesEnd();
    // "DataCenter.GameName" and "DataCenter.DefaultCenter".
    static QString GetGameName();
    static QString GetDefaultDataCenterName();

    // Writes the built-in defaults as ordinary entries.
    static void SetDefaults();

    // --- The configuration file ------------------------------------------

    // Reads the entries of every "appSettings" element from the reader's
    // position to the end of the document. Always true: an XML error ends the
    // reading and keeps what was read before it. Every entry read gets `origin`.
    static bool ReadAppSettings(XmlReader& reader, ValueOrigin origin = ValueOrigin::Local);
    // The local configuration file: the path found earlier, else the one
    // "*.launcherconfig" file of the program folder, else the player's choice
    // among several (empty when cancelled), else "CorvaneLauncher.exe.config"
    // in the program folder. The path is kept for the rest of the process.
    static QString LocateConfigFile(QWidget* parent);
    // Writes the defaults and reads the file (its entries of origin
    // InstallationFile), once per process: true at once when the store
    // already holds ordinary entries. On failure *error says why.
    bool ReadConfigFile(const QString& path, QString* error);
    // Locates and reads the local file. False when the launcher cannot run:
    // the application has then been asked to quit, and every later call
    // fails at once.
    static bool IsConfigAvailable(QWidget* parent);

    // --- State ------------------------------------------------------------

    // False until the first data-centre reply (with its server copy of the
    // configuration) has been applied.
    static bool ConfigIsUpToDate();
    // The latest data-centre reply (not owned); null until the first one.
    static GLSDataCenterServerResponse* GetGLSDataCenterResponse();
    // Connects the server's reply to onDataCenterUpdated and sends the
    // data-centre request. Defined with the data-centre client.
    static void SetupGLSDataCenterUpdates(GLSDataCenterServer* server);

    // The account name confirmed on the transmogrify page.
    static void SetTransmogrifyAccount(const QString& name);
    static QString GetTransmogrifyAccount();

    // The dat-repair request: set when a data archive could not be deleted
    // for a repair or the player asked for one; a restart then passes
    // "-deletedats" on. RequestDatRepair is the same call.
    static void SetDatRepairRequested();
    static void RequestDatRepair() { SetDatRepairRequested(); }
    static bool IsDatRepairRequested();

    // --- World-status polling (while the world selection is current) ------
    // Fetches the worlds' status (FetchWorldStatus(-1)) and then at each tick
    // of the one poll timer (interval from "WorldQueue.PollTimer", see GetPollIntervalMs);
    // nothing when polling is on already.
    static void StartWorldStatusPolling();
    // Clears the polling flag; the next tick fetches nothing and ends the
    // timer. Status requests still under way are aborted at once, without a
    // failure signal: nobody waits for them any more.
    static void StopWorldStatusPolling();
    // worldIndex >= 0: that world of the default data centre (web addresses
    // only); -1: all worlds (the first kMaxStatusWorlds), one request each or
    // one bulk request when "DataCenterBrowser.BatchWorldStatus" is exactly
    // "true"; below -1: nothing. At most one request per world (and one bulk
    // request) is under way or waiting: a world whose last request has not
    // ended is skipped. At most kMaxStatusRequestsInFlight world requests are
    // under way at once; the others wait, in order, for a place, and
    // StopWorldStatusPolling drops them. Each request is bounded as a
    // world-status request (RequestBounds.h): one past its time-out or its
    // bytes is aborted and reported as a failed update.
    void FetchWorldStatus(int worldIndex);
    // The most worlds one round asks about (a data-centre reply at its
    // bound can name thousands), and the most world requests under way.
    static constexpr int kMaxStatusWorlds = 256;
    static constexpr int kMaxStatusRequestsInFlight = 4;
    // "WorldQueue.PollTimer" seconds in ms: 5000 when missing, 0 or not a
    // number; -1 when negative (no timer); at most INT_MAX.
    static int GetPollIntervalMs();

    // --- Folders and process ---------------------------------------------

    // A copy of the program folder.
    static QDir GetConfigDir();
    // The local configuration file in use; empty before it was located.
    static QString GetConfigFilePath();
    // The current folder with native separators (main makes the program
    // folder current at start-up).
    static QString GetCurrentDirNative();
    // The sub-folder `name` of the current folder, found or created there
    // without following a link. When it cannot be created for a permission
    // error, the launcher restarts elevated; where that is not possible, or
    // anything else fails it (a link or a file under the name, whatever it
    // leads to, put there before or during the call: never a reason to
    // elevate), the player is told ("Missing Directory") and the application
    // asked to exit with 0. Empty in both cases: there is no folder to hand on.
    // A working folder of the patch client's (`working`) is made 0700
    // exactly, whatever the umask, since the patch client uses only a folder
    // no one but its owner can write. One found that others may write (an
    // earlier launcher made it 0777 less the umask) loses those rights, and
    // so does what it holds, when it and all it holds are this user's own;
    // otherwise it stays as it is and the player is told why and what to do
    // ("Unusable Directory"), and the application asked to exit with 0.
    [[nodiscard]] static std::optional<QDir> EnsureDirectory(QString name, bool working = false);
    // EnsureDirectory of "forward", "tmp" and "backup", the patch client's
    // working folders (`working`).
    [[nodiscard]] static std::optional<QDir> GetForwardDir();
    [[nodiscard]] static std::optional<QDir> GetTempDir();
    [[nodiscard]] static std::optional<QDir> GetBackupDir();
    // EnsureDirectory of "downloading", whose users never follow a link (the
    // file door, DownloadFiles.h): a link there, or a folder that could not
    // be made, is returned as it stands, for the downloads to refuse.
    static QDir GetDownloadingDir();

    // Whether the launcher runs with administrator rights (asked through the
    // elevation hooks, IsLauncherElevated, so tests can answer it).
    static bool IsProcessElevated();

signals:
    // After each applied data-centre reply.
    void onConfigIsUpToDate();
    // A world's status (its index), or every world's (-1), was refreshed.
    void onWorldStatusIsUpToDate(int worldIndex);
    void onWorldStatusUpdateFailed();

public slots:
    void onDataCenterUpdated(GLSDataCenterServerResponse* response);
    void onWorldStatusUpdated(QNetworkReply* reply);
    void onGetWorldStatusError(QNetworkReply::NetworkError code);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // Entries of the two kinds with their origins (Local ones not noted).
    struct Entries {
        ValueHash values;
        ValueHash overrides;
        QHash<QString, ValueOrigin> valueOrigins;
        QHash<QString, ValueOrigin> overrideOrigins;

        // The hash a lookup of the lower-cased `key` answers from (see the
        // exception to the precedence above); null when there is none.
        const ValueHash* Answering(const QString& key) const;
        ValueOrigin OriginOf(const QString& key) const;
        void Set(const QString& key, const QString& value, bool authoritative, ValueOrigin origin);
    };

    // Whether the status request for `key` (a world index, -1 for the bulk
    // request) has been sent and not yet finished.
    bool StatusRequestUnderWay(int key) const;
    // Keeps `reply` as the request for `key`.
    void TrackStatusRequest(int key, QNetworkReply* reply);
    // The world requests (not the bulk one) under way.
    int StatusRequestsInFlight() const;
    // Sends the waiting world requests while there is room in flight.
    void SendQueuedStatusRequests();

    QString m_configFilePath;
    // Every entry stored, and those of authenticated origins alone.
    Entries m_entries;
    Entries m_authenticated;
    GLSDataCenterServerResponse* m_pResponse = nullptr;
    bool m_bUpToDate = false;
    int m_nPollTimerId = -1;
    int m_nPollIntervalMs = -1; // what the current poll timer was started with
    BoundedNetworkAccess* m_pWorldStatusManager = nullptr;
    // The status requests sent, by world index (-1: the bulk request); an
    // entry counts while its reply has not finished.
    QHash<int, QPointer<QNetworkReply>> m_worldStatusReplies;
    // The worlds whose request waits for a place in flight, in order.
    QList<int> m_queuedStatusWorlds;
    QByteArray m_bulkStatusRequest;
    QDir m_programDir;
    bool m_bPolling = false;
    QString m_transmogrifyAccount;
    bool m_bDatRepairRequested = false;

    friend class WorldStatusPollingTestAccess;
    static Config* s_pInstance;
    static bool s_bConfigFailed;
};
