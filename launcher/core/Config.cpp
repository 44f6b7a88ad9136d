#include "core/Config.h"

#include "core/BoundedNetworkAccess.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GlsSoap.h"
#include "core/InstallationMaker.h"
#include "core/LauncherUtils.h"
#include "core/Prompter.h"
#include "core/RequestBounds.h"
#include "core/UrlOpener.h"
#include "core/XmlReader.h"
#include "platform/Elevation.h"
#include "platform/FdIo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QTimerEvent>
#include <QtDebug>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

Config* Config::s_pInstance = nullptr;
bool Config::s_bConfigFailed = false;

namespace {

// The built-in defaults, written in this order before the local file is
// read. The operator's addresses use a reserved host name, so a run without a
// real configuration fails fast instead of reaching a real host.
struct Default {
    const char* key;
    const char* value;
};
const Default kDefaults[] = {
    {"Launcher.DocumentFolder", "Launcher"},
    {"Launcher.ThemeFile", "NIMRA.qss"},
    {"Launcher.SupportedLocaleList", "en|de|fr"},
    {"Launcher.NewsFeedCSS", "qesnewsfeed.css"},
    {"URL.NewsFeed", "http://www.nimra.example/{lang}/launcher-feed.xml"},
    {"Launcher.NewsFeedRefreshInSec", "300"},
    {"Launcher.LoginPhaseLinkStyle", "color:orange"},
    {"Launcher.TranslatorFile", "Launcher_{lang}.qm"},
    {"Launcher.LanguageIconFile", "icon.png"},
    {"Legal.Titles.KeyTemplate", "Legal.{lang}.Titles"},
    {"Legal.FilePaths.KeyTemplate", "Legal.{lang}.FilePaths"},
    {"ShardTransfer.Enabled", "FALSE"},
    {"ShardTransfer.GuideURL", "https://www.nimra.example/en/game/articles/nimra-world-transfer-guide"},
    {"URL.VIPUpsell", "https://www.nimra.example/{lang}/Upgrade-to-VIP"},
    {"URL.LegendaryServerInfo", "http://www.nimra.example/{lang}/legendary"},
    {"WorldQueue.LoginQueue.RefreshSeconds", "20"},
};

const Config::ValueHash& EmptyHash()
{
    static const Config::ValueHash empty;
    return empty;
}

// An attribute's text; a missing attribute gives a null string, a present
// but empty one an empty, non-null string.
QString AttributeText(const QXmlStreamAttributes& attributes, const QString& name)
{
    return attributes.hasAttribute(name) ? attributes.value(name).toString() : QString();
}

} // namespace

Config::Config(QObject* parent) : Config(QCoreApplication::applicationDirPath(), parent)
{
}

Config::Config(const QString& programDir, QObject* parent) : QObject(parent), m_programDir(programDir)
{
    s_pInstance = this;
    // Only one Config lives in a process; a new one (in tests) starts with a
    // configuration that has not failed yet.
    s_bConfigFailed = false;
}

Config::~Config()
{
    if (s_pInstance == this)
        s_pInstance = nullptr;
    // Replies still under way end with the manager; none reaches this
    // half-destroyed object.
    if (m_pWorldStatusManager != nullptr)
        disconnect(m_pWorldStatusManager, nullptr, this, nullptr);
    delete m_pWorldStatusManager;
    if (m_nPollTimerId > 0)
        killTimer(m_nPollTimerId);
}

Config* Config::GetInstance()
{
    LAUNCHER_CHECK_GUI_THREAD("Config::GetInstance");
    return s_pInstance;
}

// --- Values ----------------------------------------------------------------

QString Config::GetValue(const QString& key)
{
    QString value;
    TryGetValue(key, value);
    return value;
}

const Config::ValueHash* Config::Entries::Answering(const QString& key) const
{
    const bool ordinary = values.contains(key);
    if (!overrides.contains(key))
        return ordinary ? &values : nullptr;
    // The installation's file never outranks the operator's verified copy.
    if (ordinary && overrideOrigins.value(key, ValueOrigin::Local) == ValueOrigin::InstallationFile &&
        valueOrigins.value(key, ValueOrigin::Local) == ValueOrigin::ServerVerified)
        return &values;
    return &overrides;
}

Config::ValueOrigin Config::Entries::OriginOf(const QString& key) const
{
    const ValueHash* hash = Answering(key);
    if (hash == nullptr)
        return ValueOrigin::Local;
    return (hash == &overrides ? overrideOrigins : valueOrigins).value(key, ValueOrigin::Local);
}

void Config::Entries::Set(const QString& key, const QString& value, bool authoritative, ValueOrigin origin)
{
    (authoritative ? overrides : values).insert(key, value);
    QHash<QString, ValueOrigin>& origins = authoritative ? overrideOrigins : valueOrigins;
    if (origin == ValueOrigin::Local)
        origins.remove(key);
    else
        origins.insert(key, origin);
}

bool Config::TryGetValue(QString key, QString& value)
{
    if (s_pInstance == nullptr)
        return false;
    key = key.toLower();
    const ValueHash* hash = s_pInstance->m_entries.Answering(key);
    if (hash == nullptr)
        return false;
    value = hash->value(key);
    return true;
}

bool Config::HasValue(QString key)
{
    return ContainsKey(key);
}

bool Config::ContainsKey(const QString& key)
{
    if (s_pInstance == nullptr)
        return false;
    const QString lower = key.toLower();
    return s_pInstance->m_entries.overrides.contains(lower) || s_pInstance->m_entries.values.contains(lower);
}

bool Config::IsOverridden(const QString& key)
{
    return s_pInstance != nullptr &&
        s_pInstance->m_entries.Answering(key.toLower()) == &s_pInstance->m_entries.overrides;
}

bool Config::GetBoolValue(const QString& key)
{
    return GetValue(key).toUpper() == QLatin1String("TRUE");
}

void Config::SetValue(const QString& key, const QString& value, bool authoritative, ValueOrigin origin)
{
    if (s_pInstance == nullptr)
        return;
    const QString lower = key.toLower();
    s_pInstance->m_entries.Set(lower, value, authoritative, origin);
    if (IsAuthenticated(origin))
        s_pInstance->m_authenticated.Set(lower, value, authoritative, origin);
}

Config::ValueOrigin Config::GetValueOrigin(const QString& key)
{
    return s_pInstance != nullptr ? s_pInstance->m_entries.OriginOf(key.toLower()) : ValueOrigin::Local;
}

bool Config::IsAuthenticated(ValueOrigin origin)
{
    return origin != ValueOrigin::ServerUnverified;
}

bool Config::TryGetAuthenticatedValue(const QString& key, QString& value)
{
    if (s_pInstance == nullptr)
        return false;
    const QString lower = key.toLower();
    const Entries& all = s_pInstance->m_entries;
    const Entries& authenticated = s_pInstance->m_authenticated;
    const ValueHash* hash = authenticated.Answering(lower);
    if (!IsAuthenticated(all.OriginOf(lower))) {
        const ValueHash* passedOver = all.Answering(lower);
        if (hash == nullptr || passedOver->value(lower) != hash->value(lower))
            qWarning().noquote() << "Config - the value of [" + key +
                    "] from a server copy that came over plain HTTP is ignored: it may not choose "
                    "what the launcher runs";
    }
    if (hash == nullptr)
        return false;
    value = hash->value(lower);
    return true;
}

QString Config::GetAuthenticatedValue(const QString& key)
{
    QString value;
    TryGetAuthenticatedValue(key, value);
    return value;
}

bool Config::HasAuthenticatedValue(const QString& key)
{
    QString value;
    return TryGetAuthenticatedValue(key, value);
}

bool Config::IsAuthenticatedOverride(const QString& key)
{
    return s_pInstance != nullptr &&
        s_pInstance->m_authenticated.Answering(key.toLower()) == &s_pInstance->m_authenticated.overrides;
}

Config::ValueHash::const_iterator Config::ValuesBegin()
{
    return s_pInstance != nullptr ? s_pInstance->m_entries.values.constBegin() : EmptyHash().constBegin();
}

Config::ValueHash::const_iterator Config::ValuesEnd()
{
    return s_pInstance != nullptr ? s_pInstance->m_entries.values.constEnd() : EmptyHash().constEnd();
}

Config::ValueHash::const_iterator Config::OverridesBegin()
{
    return s_pInstance != nullptr ? s_pInstance->m_entries.overrides.constBegin() : EmptyHash().constBegin();
}

Config::ValueHash::const_iterator Config::OverridesEnd()
{
    return s_pInstance != nullptr ? s_pInstance->m_entries.overrides.constEnd() : EmptyHash().constEnd();
}

QString Config::GetGameName()
{
    return GetValue(QStringLiteral("DataCenter.GameName"));
}

QString Config::GetDefaultDataCenterName()
{
    return GetValue(QStringLiteral("DataCenter.DefaultCenter"));
}

void Config::SetDefaults()
{
    for (const Default& entry : kDefaults)
        SetValue(QString::fromLatin1(entry.key), QString::fromLatin1(entry.value), false);
}

// --- The configuration file --------------------------------------------------

bool Config::ReadAppSettings(XmlReader& reader, ValueOrigin origin)
{
    const QString appSettings = QStringLiteral("appSettings");
    const QString add = QStringLiteral("add");
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement() || reader.name() != appSettings)
            continue;
        // Everything up to this element's own end is inside it, also what
        // follows an appSettings element nested in it; nothing after it is.
        int depth = 1;
        while (depth > 0 && !reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement() && reader.name() == add) {
                const QXmlStreamAttributes attributes = reader.attributes();
                SetValue(AttributeText(attributes, QStringLiteral("key")),
                    AttributeText(attributes, QStringLiteral("value")),
                    attributes.value(QStringLiteral("authoritative"))
                            .compare(QLatin1String("true"), Qt::CaseInsensitive) == 0,
                    origin);
            } else if (reader.name() == appSettings) {
                if (reader.isStartElement())
                    ++depth;
                else if (reader.isEndElement())
                    --depth;
            }
        }
    }
    return true;
}

QString Config::LocateConfigFile(QWidget* parent)
{
    if (s_pInstance == nullptr)
        return QString();
    Config& config = *s_pInstance;
    if (!config.m_configFilePath.isEmpty()) {
        qDebug() << "LAUNCHER CONFIG: Using [" << config.m_configFilePath << "] as the config file.";
        return config.m_configFilePath;
    }

    const QDir programDir(config.m_programDir.absolutePath());
    const QString pattern = QStringLiteral("*.launcherconfig");
    const QFileInfoList found = programDir.entryInfoList(QStringList{pattern});
    QString path;
    if (found.isEmpty()) {
        path = programDir.path() + QStringLiteral("/CorvaneLauncher.exe.config");
        qDebug() << "LAUNCHER CONFIG: No" << pattern << "file found, trying" << path;
    } else if (found.size() == 1) {
        path = found.first().absoluteFilePath();
        qDebug() << "LAUNCHER CONFIG: One" << pattern << "file found:" << path;
    } else {
        QStringList names;
        for (const QFileInfo& info : found)
            names << info.fileName();
        qDebug() << "LAUNCHER CONFIG: Multiple" << pattern << "files found:" << names;
        path = Prompter::OpenFileName(parent, tr("Please select a config file ..."), programDir.path(),
            tr("Config (*.launcherconfig *.config)"));
    }
    config.m_configFilePath = path;
    qDebug() << "LAUNCHER CONFIG: Using [" << path << "] as the config file.";
    return path;
}

bool Config::ReadConfigFile(const QString& path, QString* error)
{
    if (!m_entries.values.isEmpty())
        return true;
    // Only a regular file, opened without waiting: a FIFO with a
    // configuration's name would hold the launcher's start for good.
    QByteArray content;
    if (!ReadRegularFile(path, &content)) {
        if (error != nullptr)
            *error = tr("Could not open \"%1\"").arg(path);
        return false;
    }
    SetDefaults();
    XmlReader reader(content, content.size());
    ReadAppSettings(reader, ValueOrigin::InstallationFile);
    return true;
}

bool Config::IsConfigAvailable(QWidget* parent)
{
    if (s_bConfigFailed) {
        qCritical() << "LAUNCHER CONFIG: no config file - quitting ...";
        QCoreApplication::quit();
        return false;
    }
    if (!LauncherAssert(s_pInstance != nullptr, "Config::IsConfigAvailable"))
        return false;

    const QString path = LocateConfigFile(parent);
    qDebug() << "LAUNCHER CONFIG: Config::IsConfigAvailable - Reading/Using the config file:" << path;
    QString error;
    if (!s_pInstance->ReadConfigFile(path, &error)) {
        qCritical() << "LAUNCHER CONFIG: Config::IsConfigAvailable - Error reading config file!  [err="
                    << error << "]";
        QCoreApplication::quit();
        s_bConfigFailed = true;
        return false;
    }
    return true;
}

// --- State -------------------------------------------------------------------

bool Config::ConfigIsUpToDate()
{
    return s_pInstance != nullptr && s_pInstance->m_bUpToDate;
}

GLSDataCenterServerResponse* Config::GetGLSDataCenterResponse()
{
    return s_pInstance != nullptr ? s_pInstance->m_pResponse : nullptr;
}

void Config::onDataCenterUpdated(GLSDataCenterServerResponse* response)
{
    m_pResponse = response;
    m_bUpToDate = true;
    qDebug();
    qDebug() << "Config::onDataCenterUpdated - Config is up to date!  emitting onConfigIsUpToDate signal.";
    emit onConfigIsUpToDate();
}

void Config::SetTransmogrifyAccount(const QString& name)
{
    if (s_pInstance != nullptr)
        s_pInstance->m_transmogrifyAccount = name;
}

QString Config::GetTransmogrifyAccount()
{
    return s_pInstance != nullptr ? s_pInstance->m_transmogrifyAccount : QString();
}

void Config::SetDatRepairRequested()
{
    if (s_pInstance != nullptr)
        s_pInstance->m_bDatRepairRequested = true;
}

bool Config::IsDatRepairRequested()
{
    return s_pInstance != nullptr && s_pInstance->m_bDatRepairRequested;
}

// --- World-status polling ------------------------------------------------------

namespace {

// The interval when "WorldQueue.PollTimer" is missing, 0 or not a number: a
// 0 ms timer would send a full status fetch on every pass of the event loop.
constexpr int kDefaultPollMs = 5000;

// One line, no declaration; the blanks between the tags are the service's
// usual indentation with the line breaks taken out.
QByteArray BulkStatusBody(const QString& gameName)
{
    const QString body = QStringLiteral("<soapenv:Envelope xmlns:soapenv=\"") + GlsSoap::EnvelopeNamespace +
        QStringLiteral("\" xmlns:gls=\"") + GlsSoap::ServiceNamespace + QStringLiteral("\">") +
        QStringLiteral("  <soapenv:Header/>") + QStringLiteral("  <soapenv:Body>") +
        QStringLiteral("    <gls:GetDatacenterStatus>") + QStringLiteral("      <gls:game>") +
        GlsSoap::Escape(gameName) + QStringLiteral("</gls:game>") +
        QStringLiteral("    </gls:GetDatacenterStatus>") + QStringLiteral("  </soapenv:Body>") +
        QStringLiteral("</soapenv:Envelope>");
    return body.toUtf8();
}

} // namespace

int Config::GetPollIntervalMs()
{
    bool ok = false;
    const qint64 seconds = GetValue(QStringLiteral("WorldQueue.PollTimer")).toLongLong(&ok, 10);
    if (!ok || seconds == 0)
        return kDefaultPollMs;
    if (seconds < 0)
        return -1;
    // The value may come from the server copy: a huge one must not wrap.
    return static_cast<int>(qMin<qint64>(seconds * 1000, std::numeric_limits<int>::max()));
}

void Config::StartWorldStatusPolling()
{
    if (s_pInstance == nullptr || s_pInstance->m_bPolling)
        return;
    Config& config = *s_pInstance;
    config.m_bPolling = true;
    config.FetchWorldStatus(-1);
    // A timer left from a stop whose tick has not come yet goes now, so at
    // most one poll timer ever runs.
    if (config.m_nPollTimerId > 0)
        config.killTimer(config.m_nPollTimerId);
    config.m_nPollTimerId = -1;
    config.m_nPollIntervalMs = GetPollIntervalMs();
    if (config.m_nPollIntervalMs < 0) {
        qWarning() << "Config::StartWorldStatusPolling - negative WorldQueue.PollTimer, no polling after the "
                      "first fetch";
        return;
    }
    config.m_nPollTimerId = config.startTimer(config.m_nPollIntervalMs);
}

void Config::StopWorldStatusPolling()
{
    if (s_pInstance == nullptr)
        return;
    Config& config = *s_pInstance;
    config.m_bPolling = false;
    config.m_queuedStatusWorlds.clear();
    // A stalled status server would otherwise hold these open long after
    // the world list is gone.
    const QHash<int, QPointer<QNetworkReply>> replies = std::exchange(config.m_worldStatusReplies, {});
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply == nullptr)
            continue;
        disconnect(reply, &QNetworkReply::errorOccurred, &config, nullptr);
        request_bounds::Cancel(reply);
    }
}

bool Config::StatusRequestUnderWay(int key) const
{
    const QPointer<QNetworkReply> reply = m_worldStatusReplies.value(key);
    return reply != nullptr && !reply->isFinished();
}

void Config::TrackStatusRequest(int key, QNetworkReply* reply)
{
    m_worldStatusReplies.insert(key, reply);
}

void Config::FetchWorldStatus(int worldIndex)
{
    if (m_pWorldStatusManager == nullptr) {
        m_pWorldStatusManager = new BoundedNetworkAccess();
        connect(m_pWorldStatusManager, &QNetworkAccessManager::finished, this, &Config::onWorldStatusUpdated,
            Qt::UniqueConnection);
    }
    if (worldIndex >= 0) {
        if (!LauncherAssert(m_pResponse != nullptr, "Config::FetchWorldStatus"))
            return;
        const int nWorldIndex = worldIndex; // the name the assertion's text uses
        if (!LauncherAssert(nWorldIndex < m_pResponse->GetWorldCount(), "Config::FetchWorldStatus"))
            return;
        const QUrl url = m_pResponse->GetWorld(nWorldIndex).StatusServerUrl;
        // The address comes from the data-centre reply: only web addresses
        // are fetched, never a local file or an inline resource.
        if (!UrlOpener::IsOpenable(url)) {
            qWarning() << "Config::FetchWorldStatus - not a web address, world status not fetched:"
                       << url.toDisplayString();
            return;
        }
        // A slow status server gets no second request for the same world.
        if (StatusRequestUnderWay(nWorldIndex) || m_queuedStatusWorlds.contains(nWorldIndex)) {
            qDebug() << "Config::FetchWorldStatus - the last request for world" << nWorldIndex
                     << "is still under way";
            return;
        }
        // At most kMaxStatusRequestsInFlight at once; the others wait their turn.
        if (StatusRequestsInFlight() >= kMaxStatusRequestsInFlight) {
            m_queuedStatusWorlds.append(nWorldIndex);
            return;
        }
        qWarning().noquote() << "Config::FetchWorldStatus - World Status URL:" << url.toString() << "\n";
        QNetworkReply* reply = request_bounds::Get(
            *m_pWorldStatusManager, QNetworkRequest(url), request_bounds::RequestKind::WorldStatus);
        TrackStatusRequest(nWorldIndex, reply);
        connect(reply, &QNetworkReply::errorOccurred, this, &Config::onGetWorldStatusError);
        return;
    }
    if (worldIndex != -1)
        return;
    if (GetValue(QStringLiteral("DataCenterBrowser.BatchWorldStatus")) == QLatin1String("true")) {
        if (StatusRequestUnderWay(-1)) {
            qDebug() << "Config::FetchWorldStatus - the last bulk request is still under way";
            return;
        }
        m_bulkStatusRequest = BulkStatusBody(GetGameName());
        const QUrl url(GetValue(QStringLiteral("Launcher.DataCenterService.GLS")));
        qWarning().noquote() << "Config::FetchWorldStatus - World Status URL:" << url.toString() << "\n";
        QNetworkRequest request(url);
        GlsSoap::RawHeaders headers;
        headers.post = "/Service.asmx HTTP/1.1";
        GlsSoap::SetRawHeaders(request, headers, m_bulkStatusRequest);
        TrackStatusRequest(-1,
            request_bounds::Post(*m_pWorldStatusManager, request, m_bulkStatusRequest,
                request_bounds::RequestKind::WorldStatus));
        return;
    }
    // The data-centre reply names the worlds: however many it names, a round
    // asks for at most kMaxStatusWorlds of them.
    const int worlds = m_pResponse != nullptr ? m_pResponse->GetWorldCount() : 0;
    if (worlds > kMaxStatusWorlds)
        qWarning() << "Config::FetchWorldStatus - the data centre names" << worlds
                   << "worlds; the status of the first" << kMaxStatusWorlds << "is fetched";
    for (int i = 0; i < qMin(worlds, kMaxStatusWorlds); ++i)
        FetchWorldStatus(i);
}

int Config::StatusRequestsInFlight() const
{
    int count = 0;
    for (auto it = m_worldStatusReplies.constBegin(); it != m_worldStatusReplies.constEnd(); ++it) {
        if (it.key() >= 0 && it.value() != nullptr && !it.value()->isFinished())
            ++count;
    }
    return count;
}

void Config::SendQueuedStatusRequests()
{
    while (!m_queuedStatusWorlds.isEmpty() && StatusRequestsInFlight() < kMaxStatusRequestsInFlight) {
        const int world = m_queuedStatusWorlds.takeFirst();
        if (m_pResponse != nullptr && world < m_pResponse->GetWorldCount())
            FetchWorldStatus(world);
    }
}

void Config::timerEvent(QTimerEvent* event)
{
    // A tick of a timer that is not the current one (left from an earlier
    // start) only ends that timer.
    if (event->timerId() != m_nPollTimerId) {
        killTimer(event->timerId());
        return;
    }
    if (m_bPolling) {
        FetchWorldStatus(-1);
        return;
    }
    killTimer(m_nPollTimerId);
    m_nPollTimerId = -1;
}

void Config::onWorldStatusUpdated(QNetworkReply* reply)
{
    reply->deleteLater();
    // Its place in flight goes to the next world waiting (after this reply
    // is read, so the waiting one is sent from the event loop, not from
    // within a receiver of this one's result).
    if (!m_queuedStatusWorlds.isEmpty())
        QMetaObject::invokeMethod(this, &Config::SendQueuedStatusRequests, Qt::QueuedConnection);
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
    if (read.cancelled)
        return; // polling stopped; nobody waits for it
    if (read.Failed()) {
        qCritical() << "Config::onWorldStatusUpdate - error getting world status!";
        qCritical().noquote() << "\terror:" << read.errorText;
        emit onWorldStatusUpdateFailed();
        return;
    }
    if (!LauncherAssert(m_pResponse, "Config::onWorldStatusUpdated"))
        return;
    // Status documents never carry a document type declaration; one is how
    // entity expansion would reach the XML reader.
    GlsSoap::XmlProblem problem;
    if (!GlsSoap::CheckBody(read.body, &problem)) {
        qWarning() << "Config::onWorldStatusUpdated - status reply refused:" << problem.message;
        return;
    }
    const int result = m_pResponse->ParseWorldStatus(read.body);
    if (result != -2)
        emit onWorldStatusIsUpToDate(result);
}

void Config::onGetWorldStatusError(QNetworkReply::NetworkError code)
{
    qWarning();
    qWarning().noquote() << QStringLiteral(
        "Config::onGetWorldStatusError - error getting the world status!  err: %1")
                                .arg(static_cast<int>(code));
}

// --- Folders and process ---------------------------------------------------------

QDir Config::GetConfigDir()
{
    return s_pInstance != nullptr ? s_pInstance->m_programDir : QDir();
}

QString Config::GetConfigFilePath()
{
    return s_pInstance != nullptr ? s_pInstance->m_configFilePath : QString();
}

QString Config::GetCurrentDirNative()
{
    return QDir::toNativeSeparators(QDir::currentPath());
}

namespace {

// How deep a working folder's tree is looked through before narrowing it:
// the patch client's copies mirror the game's folders, a few levels deep.
constexpr int kWorkingFolderDepth = 64;

// The mode without the write rights of the group and of others.
mode_t Narrowed(mode_t mode)
{
    return mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
}

QString OctalMode(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// Looks at every entry below the folder open as `folder` (links not
// followed) and, with `narrow`, takes the write rights of the group and of
// others from each; stops at the first entry that is not this user's
// (`foreign` names it below the folder, `owner` says whose it is) or that
// cannot be looked at, opened or narrowed (`foreign` names it, `error` says
// why). True when the whole tree is this user's (and narrowed).
bool NarrowOwnTree(
    int folder, bool narrow, const QByteArray& at, int depth, QByteArray& foreign, uid_t& owner, int& error)
{
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        error = errno;
        if (listed >= 0)
            ::close(listed);
        foreign = at;
        return false;
    }
    // A copy of the descriptor shares its place in the folder: from the
    // start.
    ::rewinddir(dir);
    bool own = true;
    while (own) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                error = errno;
                foreign = at;
                own = false;
            }
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = at.isEmpty() ? name : at + '/' + name;
        struct stat st { };
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // gone meanwhile
            error = errno;
            foreign = path;
            own = false;
            break;
        }
        if (st.st_uid != ::geteuid()) {
            owner = st.st_uid;
            foreign = path;
            own = false;
            break;
        }
        // A link's mode means nothing, and what is neither a folder nor a
        // file is nothing the patch client uses.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;
        const int fd = ::openat(folder, name.constData(),
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
        struct stat opened { };
        errno = 0;
        const bool narrowed = fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
            opened.st_ino == st.st_ino && opened.st_uid == ::geteuid() &&
            (!narrow || Narrowed(opened.st_mode) == (opened.st_mode & 07777) ||
                ::fchmod(fd, Narrowed(opened.st_mode)) == 0);
        if (!narrowed) {
            error = errno != 0 ? errno : EBUSY; // EBUSY: replaced while it was looked at
            foreign = path;
            own = false;
        } else if (S_ISDIR(opened.st_mode)) {
            if (depth >= kWorkingFolderDepth) {
                error = ELOOP;
                foreign = path;
                own = false;
            } else {
                own = NarrowOwnTree(fd, narrow, path, depth + 1, foreign, owner, error);
            }
        }
        if (fd >= 0)
            ::close(fd);
    }
    ::closedir(dir);
    return own;
}

// A working folder of the patch client's that stood there already, open as
// `fd`. The patch client uses only a folder no one but its owner can write
// (a mended fault: the launcher made these folders 0777 less the umask, so
// under the umask 002 each was its group's to write, and the patch client
// refused it for good). One this user owns that holds nothing of anyone
// else's loses the group's and others' write rights, and so do its folders
// and files (what an earlier run of the patch client made there): no one
// else can write there any longer, nor in a file of it through another
// name. One that is another user's, or that holds something of another
// user's, stays as it is (the patch client refuses it) and `problem` says
// why. 0, or -1 with `problem`.
int NarrowWorkingFolder(int fd, QString& problem)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        problem = QStringLiteral("cannot be looked at (%1)").arg(qt_error_string(errno));
        return -1;
    }
    if (Narrowed(st.st_mode) == (st.st_mode & 07777))
        return 0; // no one else may write in it, as the patch client needs
    if (st.st_uid != ::geteuid()) {
        problem = QStringLiteral("belongs to user %1 and can be written by other users (mode %2)")
                      .arg(st.st_uid)
                      .arg(OctalMode(st.st_mode));
        return -1;
    }
    // The door closes first, so nothing new comes in while what the folder
    // holds is looked at; it opens again when something there is not ours,
    // and nothing in it is changed then.
    if (::fchmod(fd, Narrowed(st.st_mode)) != 0) {
        problem = QStringLiteral("can be written by other users (mode %1), which cannot be changed (%2)")
                      .arg(OctalMode(st.st_mode), qt_error_string(errno));
        return -1;
    }
    QByteArray foreign;
    uid_t owner = ::geteuid();
    int error = 0;
    if (!NarrowOwnTree(fd, false, QByteArray(), 0, foreign, owner, error) ||
        !NarrowOwnTree(fd, true, QByteArray(), 0, foreign, owner, error)) {
        (void)::fchmod(fd, st.st_mode & 07777);
        const QString entry = foreign.isEmpty() ? QStringLiteral(".") : QFile::decodeName(foreign);
        problem = owner != ::geteuid()
            ? QStringLiteral(
                  "can be written by other users (mode %1) and holds \"%2\", which belongs to user %3")
                  .arg(OctalMode(st.st_mode), entry)
                  .arg(owner)
            : QStringLiteral(
                  "can be written by other users (mode %1), and \"%2\" in it cannot be checked (%3)")
                  .arg(OctalMode(st.st_mode), entry, qt_error_string(error));
        return -1;
    }
    qInfo().noquote() << QStringLiteral(
        "Config::EnsureDirectory - a working folder of mode %1 and what it holds no longer give the group "
        "or others the right to write")
                             .arg(OctalMode(st.st_mode));
    return 0;
}

// Finds or makes the folder `name` of the current folder, never through a
// link: 0 when a folder stands there, reached without one; else the errno of
// the call that failed (ENOTDIR: a link or a file stands there, found on the
// open's own errno, never by a second look). A working folder of the patch
// client's (`working`) is made 0700 exactly, whatever the umask, and one
// found is narrowed (NarrowWorkingFolder): -1 with `problem` when it cannot
// be used.
int MakeFolderHere(const QByteArray& name, bool working, QString& problem)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const platform::UniqueFd here(::open(".", kFlags));
    if (here.Get() < 0)
        return errno;
    // An elevated launcher makes it the installation owner's.
    const installation_maker::Maker maker = installation_maker::MakerOf(here.Get());
    const uid_t makerUid = maker.Active() ? maker.uid : ::geteuid();
    // Twice at most: a name taken between the look and the mkdir is looked at once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(here.Get(), name.constData(), kFlags);
        bool made = false;
        if (fd < 0) {
            if (errno != ENOENT)
                return errno;
            // mkdirat never follows a link: one put in between fails it (EEXIST).
            if (installation_maker::MakeFolder(maker, here.Get(), name.constData(), working ? 0700 : 0777) !=
                0) {
                if (errno == EEXIST)
                    continue;
                return errno;
            }
            if (!working)
                return 0;
            // Opened again without following a link (one swapped in since
            // fails it) to give it its mode exactly.
            fd = ::openat(here.Get(), name.constData(), kFlags);
            if (fd < 0)
                return errno == ELOOP ? ENOTDIR : errno;
            made = true;
        }
        struct stat st { };
        int result = 0;
        if (working && made && ::fstat(fd, &st) == 0 && st.st_uid == makerUid)
            result = ::fchmod(fd, 0700) == 0 ? 0 : errno;
        else if (working)
            result = NarrowWorkingFolder(fd, problem);
        ::close(fd);
        return result;
    }
    return EEXIST;
}

} // namespace

std::optional<QDir> Config::EnsureDirectory(QString name, bool working)
{
    const QString path = QDir::toNativeSeparators(GetCurrentDirNative() + QLatin1Char('/') + name);
    QString problem;
    const int error = MakeFolderHere(QFile::encodeName(name), working, problem);
    if (error == 0)
        return QDir(path);
    if (!problem.isEmpty()) {
        // Found, but not a folder the patch client may use, nor one the
        // launcher may narrow: the player is told what to do.
        qWarning().noquote() << QStringLiteral("Config::EnsureDirectory - [%1] %2").arg(path, problem);
        Prompter::Information(nullptr, tr("Unusable Directory"),
            tr("The \"%1\" directory [%2] %3, so the patcher cannot use it. Please move it out of the way or "
               "remove it, and start the launcher again.")
                .arg(name, QDir(path).absolutePath(), problem));
        QCoreApplication::exit(0);
        return std::nullopt;
    }
    // Only a permission error: a link under the name (leading anywhere), a
    // file, or a race is never a reason to elevate (the elevated run could
    // not make the folder either, and must not follow the link).
    if (ElevateProcess(error))
        return std::nullopt; // the elevated copy takes over
    qWarning().noquote()
        << QStringLiteral("Config::EnsureDirectory - [%1]: %2").arg(path, qt_error_string(error));
    Prompter::Information(nullptr, tr("Missing Directory"),
        tr("The \"%1\" directory does not exist and I failed to create it! Please create the following "
           "directory and try again: [%2]")
            .arg(name, QDir(path).absolutePath()));
    QCoreApplication::exit(0);
    return std::nullopt;
}

std::optional<QDir> Config::GetForwardDir()
{
    return EnsureDirectory(QStringLiteral("forward"), true);
}

std::optional<QDir> Config::GetTempDir()
{
    return EnsureDirectory(QStringLiteral("tmp"), true);
}

std::optional<QDir> Config::GetBackupDir()
{
    return EnsureDirectory(QStringLiteral("backup"), true);
}

QDir Config::GetDownloadingDir()
{
    // A link under the name, even one leading nowhere, is left to the
    // downloads, which refuse it with a message and never follow it.
    const QString name = QStringLiteral("downloading");
    const QString path = QDir::toNativeSeparators(GetCurrentDirNative() + QLatin1Char('/') + name);
    if (QFileInfo(path).isSymLink())
        return QDir(path);
    return EnsureDirectory(name).value_or(QDir(path));
}

bool Config::IsProcessElevated()
{
    return IsLauncherElevated();
}
