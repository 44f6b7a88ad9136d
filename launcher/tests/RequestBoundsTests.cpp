// Every kind of request in the inventory (core/RequestBounds.h), sent by the
// part of the launcher that sends it, against the test operator's faults: a
// reply that declares far more than any bound, one that never ends, a gzip
// bomb under its Content-Length and chunked, one that stops mid-body and
// stays open, a body trickling just above the floor of the time-out without
// progress, and a server that never answers. Each request ends within its
// time-out (for the trickle: its deadline) plus a margin, but the kinds
// written to disk as they arrive, which a trickle above the floor keeps
// going; the process's peak memory rises by less than the kind's bound plus
// a fixed allowance, every request asked for the body as it is, and a normal
// reply works before the faults and after them. The table
// runs in a process of its own, so the memory it measures is its own and a
// reply that took gigabytes fails the table instead of the test program.
// Also: no launcher source, and no object of the launcher library, sends a
// request around the inventory.

#include "GameServicesFixture.h"
#include "RawDownloadHarness.h"
#include "ScriptedPrompter.h"
#include "ShortRequestTimeouts.h"
#include "SourceScan.h"
#include "TestApplication.h"
#include "UnboundedReplies.h"
#include "WorldStatusPollingTestAccess.h"
#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LocaleManager.h"
#include "core/RequestBounds.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/AdViewer.h"
#include "forms/WebContentView.h"
#include "patching/DownloadFileMultiThreaded.h"
#include "patching/DownloadFlow.h"
#include "patching/RawDownloadFlow.h"
#include "services/GLSDataCenterServer.h"
#include "services/GameClientStarter.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/TestOperator.h"
#include "transfer/CorvaneTransferRequests.h"
#include "transfer/CorvaneTransferService.h"
#include "transfer/ShardTransferConfig.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using request_bounds::RequestKind;
using testsupport::JsonValue;
using testsupport::OperatorRequest;

namespace {

constexpr qint64 MiB = 1024 * 1024;
// The time-outs of the table: a window of the time-out without progress, and
// the deadline of the kinds that have one.
constexpr int kStallMs = 1000;
constexpr int kDeadlineMs = 4000;
// A request stopped mid-body or never answered ends within two windows; the
// margin is for a machine busy with other builds.
constexpr int kMarginMs = 3000;
// What a case may add to the peak resident size beyond its kind's bound: Qt's
// buffers and connections, the operator's replies in flight, the allocator.
constexpr qint64 kAllowanceKiB = 32 * 1024;
// The raw-file bound (1 GiB) is lowered so that an endless file ends soon.
constexpr qint64 kRawFileBoundForTests = 16 * MiB;
// A small file of every kind that serves files.
constexpr int kFileSize = 3000;
const char kChildVariable[] = "ELD_REQUEST_BOUNDS_CHILD";
const QString kVersion = QStringLiteral("1.0");

// A body that never ends, trickling at twice the floor of the time-out
// without progress: only a deadline for the whole reply ends it.
const std::string kTrickleAboveTheFloor =
    R"("endless": "chunked", "rate": )" + std::to_string(2 * request_bounds::kStallFloorBytesPerSecond);

// One fault of a table: its name, the fault's members (JSON) besides its
// path and count, whether it ends by a time-out, whether it fails every
// request (a range is fetched again and then comes right), and whether only
// a deadline for the whole reply ends it.
struct TableCase {
    QString name;
    std::string fault;
    bool endsByTime = false;
    bool fails = true;
    bool endsByDeadline = false;
};
// The faults of the bounds table: the unbounded replies that end without a
// deadline, and the trickle just above the floor.
std::vector<TableCase> BoundsCases()
{
    std::vector<TableCase> cases;
    for (const UnboundedReply& reply : UnboundedReplies()) {
        if (!reply.needsDeadline)
            cases.push_back({QString::fromLatin1(reply.name), reply.fault,
                reply.error == request_bounds::TimedOutText(), true});
    }
    cases.push_back({QStringLiteral("trickle above the floor"), kTrickleAboveTheFloor, true, true, true});
    return cases;
}
// The faults of the documents table: what the one XML reader must end. A
// kind whose reply is no XML reads them as the bytes they are, and one that
// reads XML may find what it needs before the end, so their outcome is not
// checked, only their time, memory and the launcher's life.
std::vector<TableCase> DocumentCases()
{
    return {
        {QStringLiteral("30,000 elements nested"), R"("hostile": "xml_deep")", false, false},
        {QStringLiteral("an entity referenced to the bound"), R"("hostile": "xml_entities")", false, false},
    };
}
// The table this process runs. Case 0 and the last case are normal replies.
std::vector<TableCase>& Cases()
{
    static std::vector<TableCase> cases = BoundsCases();
    return cases;
}
int CaseCount()
{
    return static_cast<int>(Cases().size()) + 2;
}
bool IsFault(int index)
{
    return index > 0 && index <= static_cast<int>(Cases().size());
}
// Whether case `index` ends by a time-out (all kinds then run at once: the
// round takes one time-out instead of one per kind).
bool EndsByTime(int index)
{
    return IsFault(index) && Cases().at(index - 1).endsByTime;
}
// Whether case `index` is the trickle, which only a deadline ends.
bool EndsByDeadline(int index)
{
    return IsFault(index) && Cases().at(index - 1).endsByDeadline;
}
// The kinds whose replies go to disk as they arrive: a trickle above the
// floor is a slow download, not a fault, and keeps them going.
bool WrittenToDisk(RequestKind kind)
{
    return kind == RequestKind::RawFile || kind == RequestKind::Range;
}
QString CaseName(int index)
{
    return IsFault(index) ? Cases().at(index - 1).name
        : index == 0      ? QStringLiteral("normal, before")
                          : QStringLiteral("normal, after");
}

// A route's faults for the cases in their order, each met once by the one
// request its case sends: `before` requests of others first (the fixture's
// own), case 0 and the last case normal. `match` are members (JSON) every
// fault carries, such as the path.
std::string SequenceFaults(const std::string& match, int before = 0)
{
    std::string faults;
    const auto add = [&](const std::string& fault) {
        faults += std::string(faults.empty() ? "[" : ", ") + "{" + match + (match.empty() ? "" : ", ") +
            fault + R"(, "times": 1})";
    };
    // A delay of a millisecond is a normal reply that takes a fault's turn.
    for (int i = 0; i < before + 1; ++i)
        add(R"("delay_ms": 1)");
    for (const TableCase& c : Cases())
        add(c.fault);
    return faults + "]";
}

// One fault, or none, for the one request case `index` sends to `path`.
std::string PathFault(const std::string& path, int index)
{
    if (!IsFault(index))
        return std::string();
    return R"({"path": )" + JsonValue::Quote(path) + ", " + Cases().at(index - 1).fault + R"(, "times": 1})";
}

QByteArray Md5Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray Content(int seed)
{
    QByteArray bytes(kFileSize, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
    return bytes;
}

// A style sheet of about kFileSize bytes, as the web views load one.
QByteArray StyleSheet(int seed)
{
    QByteArray sheet;
    for (int i = 0; sheet.size() < kFileSize; ++i)
        sheet += ".c" + QByteArray::number(seed) + "-" + QByteArray::number(i) + " { color: #123456; }\n";
    return sheet;
}

QByteArray SmallPng()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// --- The drivers: one kind of request each, sent as the launcher sends it ------

// Sends the request of case `index` and learns how it ended: ok when the
// component reported a normal reply's result.
class Driver {
public:
    virtual ~Driver() = default;
    virtual const char* Name() const = 0;
    virtual RequestKind Kind() const = 0;
    // What the case's memory may rise by beyond the allowance: what the kind
    // keeps of a reply (its bound read at the end, a read-ahead as it arrives).
    virtual qint64 BoundKiB() const
    {
        const request_bounds::Bounds bounds = request_bounds::BoundsOf(Kind());
        return (bounds.reading == request_bounds::Reading::AtEnd ? bounds.maxBytes : 0) / 1024;
    }

    void Start(int index)
    {
        m_ended = false;
        m_ok = false;
        m_elapsedMs = -1;
        m_poll.stop();
        m_clock.start();
        Send(index);
    }
    // Ends a request that is still running (a download kept going by a
    // trickle) by letting go of the component that sends it.
    virtual void Stop() { }
    bool Ended() const { return m_ended; }
    bool Ok() const { return m_ok; }
    qint64 ElapsedMs() const { return m_elapsedMs; }

protected:
    virtual void Send(int index) = 0;
    void End(bool ok)
    {
        if (m_ended)
            return;
        m_poll.stop();
        m_ended = true;
        m_ok = ok;
        m_elapsedMs = m_clock.elapsed();
    }
    // For a component that says nothing of some outcomes: asks `done` every
    // few milliseconds and ends with `ok` once it holds.
    void EndWhen(std::function<bool()> done, std::function<bool()> ok)
    {
        m_poll.disconnect();
        QObject::connect(&m_poll, &QTimer::timeout, &m_context, [this, done, ok] {
            if (done())
                End(ok());
        });
        m_poll.start(5);
    }
    QObject m_context; // receives the signals of the component under test

private:
    bool m_ended = false;
    bool m_ok = false;
    qint64 m_elapsedMs = -1;
    QElapsedTimer m_clock;
    QTimer m_poll;
};

// What every driver may use: the operator and the child's folders.
struct Setting {
    GameServicesFixture* services = nullptr;
    QString launcherDir; // the current folder
    QString filesDir; // what "/bounds/files/" serves
    std::string Url(const std::string& path) const { return services->Operator().Url(path); }
    QString QUrlText(const std::string& path) const { return QString::fromStdString(Url(path)); }
};

// A data-centre run: its GetDatacenters request faulted (on a route of its
// own), or the configuration fetch it goes on to. A run ends with the
// configuration read or a failure.
class DataCenterDriver : public Driver {
public:
    DataCenterDriver(const Setting& setting, RequestKind kind) : m_setting(setting), m_kind(kind) { }
    const char* Name() const override
    {
        return m_kind == RequestKind::DataCenter ? "data centre" : "launcher configuration";
    }
    RequestKind Kind() const override { return m_kind; }

protected:
    void Send(int) override
    {
        m_server = std::make_unique<GLSDataCenterServer>();
        QObject::connect(m_server.get(), &GLSDataCenterServer::Response, &m_context, [this] { End(true); });
        QObject::connect(
            m_server.get(), &GLSDataCenterServer::ErrorResponse, &m_context, [this] { End(false); });
        const std::string path = m_kind == RequestKind::DataCenter ? std::string("/bounds/dc/Service.asmx")
                                                                   : GameServicesFixture::kDataCenterPath;
        m_server->Go(GameServicesFixture::kGameName, QUrl(m_setting.QUrlText(path)));
    }

private:
    Setting m_setting;
    RequestKind m_kind;
    std::unique_ptr<GLSDataCenterServer> m_server;
};

class LoginDriver : public Driver {
public:
    const char* Name() const override { return "login service (LoginAccount)"; }
    RequestKind Kind() const override { return RequestKind::LoginService; }

protected:
    void Send(int) override
    {
        m_starter = std::make_unique<GameClientStarter>();
        QObject::connect(m_starter.get(), &GameClientStarter::AuthenticationComplete, &m_context,
            [this](bool success) { End(success); });
        m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    }

private:
    std::unique_ptr<GameClientStarter> m_starter;
};

class LoginQueueDriver : public Driver {
public:
    LoginQueueDriver()
    {
        // A logged-in player who chose a subscription; world 0 runs a queue.
        m_starter.m_strTicket = QStringLiteral("TICKET-1");
        m_starter.m_strSubscriptionName = QStringLiteral("sub1");
        m_starter.m_bAuthenticated = true;
        m_starter.m_bSubscriptionSelected = true;
        // No take of its own between the cases.
        m_starter.m_loginQueueTimer.setInterval(3600 * 1000);
        QObject::connect(&m_starter, &GameClientStarter::ClientLaunched, &m_context, [this] { End(false); });
        QObject::connect(
            &m_starter, &GameClientStarter::ReportLoginQueueStatus, &m_context, [this] { End(true); });
        QObject::connect(
            &m_starter, &GameClientStarter::ReadyToLaunchClient, &m_context, [this] { End(true); });
    }
    const char* Name() const override { return "login queue"; }
    RequestKind Kind() const override { return RequestKind::LoginQueue; }

protected:
    void Send(int) override
    {
        m_starter.m_bReadyToLaunch = false;
        m_starter.m_loginQueueTimer.stop();
        m_starter.StartLoginQueue(0);
    }

private:
    GameClientStarter m_starter;
};

class WorldStatusDriver : public Driver {
public:
    WorldStatusDriver()
    {
        QObject::connect(
            Config::GetInstance(), &Config::onWorldStatusIsUpToDate, &m_context, [this] { End(true); });
        QObject::connect(
            Config::GetInstance(), &Config::onWorldStatusUpdateFailed, &m_context, [this] { End(false); });
    }
    const char* Name() const override { return "world status"; }
    RequestKind Kind() const override { return RequestKind::WorldStatus; }

protected:
    void Send(int) override
    {
        Config::GetInstance()->FetchWorldStatus(1);
        // A reply that is no usable status is announced by nothing: the
        // request has ended once it is no longer under way.
        EndWhen([] { return WorldStatusPollingTestAccess::RequestsUnderWay() == 0; }, [] { return false; });
    }
};

class NewsFeedDriver : public Driver {
public:
    explicit NewsFeedDriver(const Setting& setting) : m_setting(setting) { }
    const char* Name() const override { return "news feed"; }
    RequestKind Kind() const override { return RequestKind::NewsFeed; }

protected:
    void Send(int index) override
    {
        m_view = std::make_unique<NewsFeedDisplayer>();
        QObject::connect(m_view.get(), &NewsFeedDisplayer::FeedLoaded, &m_context,
            [this] { End(!m_view->Items().isEmpty()); });
        m_view->Fetch(m_setting.QUrlText("/bounds/files/feed-" + std::to_string(index) + ".xml"));
    }

private:
    Setting m_setting;
    std::unique_ptr<NewsFeedDisplayer> m_view;
};

class BannerDriver : public Driver {
public:
    explicit BannerDriver(const Setting& setting) : m_setting(setting) { }
    const char* Name() const override { return "banner"; }
    RequestKind Kind() const override { return RequestKind::Banner; }

protected:
    void Send(int index) override
    {
        m_banner = std::make_unique<AdViewer>(false, &m_placeholder);
        m_banner->LoadAd(QUrl(m_setting.QUrlText("/bounds/files/banner-" + std::to_string(index) + ".png")));
        const QList<QNetworkReply*> replies = m_banner->findChildren<QNetworkReply*>();
        if (replies.size() != 1) {
            End(false);
            return;
        }
        // After the banner has read it and decoded its picture.
        EndWhen([this] { return !m_banner->IsLoading(); },
            [this] { return !m_banner->pixmap(Qt::ReturnByValue).isNull(); });
    }

private:
    Setting m_setting;
    QWidget m_placeholder;
    std::unique_ptr<AdViewer> m_banner;
};

class FullClientListDriver : public Driver {
public:
    explicit FullClientListDriver(const Setting& setting) : m_setting(setting) { }
    const char* Name() const override { return "download list (full client)"; }
    RequestKind Kind() const override { return RequestKind::DownloadList; }
    static std::string Path(int index)
    {
        return "/bounds/files/list-" + std::to_string(index) + "/" + kVersion.toStdString() + "/" +
            ListName().toStdString();
    }
    static QString ListName()
    {
        return LocaleManager::GetCurrentLanguageCode() + QStringLiteral("_lowres_download_list.xml");
    }

protected:
    void Send(int index) override
    {
        RawDownloadHarness::SetValue(QStringLiteral("URL.AkamaiDownloadURL"),
            m_setting.QUrlText("/bounds/files/list-" + std::to_string(index)));
        m_flow = std::make_unique<DownloadFlow>(nullptr);
        QObject::connect(
            m_flow.get(), &DownloadFlow::DownloadComplete, &m_context, [this](bool ok) { End(ok); });
        m_flow->Go();
    }

private:
    Setting m_setting;
    std::unique_ptr<DownloadFlow> m_flow;
};

// The raw-file flow: its list faulted (a download list), or the one file
// its list names (a raw file).
class RawDownloadDriver : public Driver {
public:
    RawDownloadDriver(const Setting& setting, bool faultTheFile)
        : m_setting(setting), m_faultTheFile(faultTheFile)
    {
    }
    const char* Name() const override { return m_faultTheFile ? "raw file" : "download list (raw files)"; }
    RequestKind Kind() const override
    {
        return m_faultTheFile ? RequestKind::RawFile : RequestKind::DownloadList;
    }
    static std::string ListPath(bool file, int index)
    {
        return "/bounds/files/" + std::string(file ? "filelist-" : "rawlist-") + std::to_string(index) +
            ".xml";
    }
    static std::string FilePath(bool file, int index)
    {
        return "/bounds/files/" + std::string(file ? "rawfile-" : "listed-") + std::to_string(index) + ".bin";
    }

protected:
    void Send(int index) override
    {
        RawDownloadHarness::SetValue(
            QStringLiteral("URL.DownloadFilesList"), m_setting.QUrlText(ListPath(m_faultTheFile, index)));
        RawDownloadHarness::SetValue(
            QStringLiteral("URL.ReqSoftwareInstall"), m_setting.QUrlText("/bounds/files/prerequisites.xml"));
        m_target = m_setting.launcherDir + QString::fromStdString(FilePath(m_faultTheFile, index)).mid(13);
        m_flow = std::make_unique<RawDownloadFlow>();
        QObject::connect(
            m_flow.get(), &RawDownloadFlow::DownloadComplete, &m_context, [this, index](bool ok) {
                QFile file(m_target);
                End(ok && file.open(QIODevice::ReadOnly) && file.readAll() == Content(index));
            });
        m_flow->Go();
    }

public:
    void Stop() override { m_flow.reset(); }

private:
    Setting m_setting;
    bool m_faultTheFile;
    QString m_target;
    std::unique_ptr<RawDownloadFlow> m_flow;
};

class RangeDriver : public Driver {
public:
    explicit RangeDriver(const Setting& setting) : m_setting(setting) { }
    const char* Name() const override { return "range (full client)"; }
    RequestKind Kind() const override { return RequestKind::Range; }
    static std::string Path(int index) { return "/bounds/files/range-" + std::to_string(index) + ".bin"; }

protected:
    void Send(int index) override
    {
        // A refused reply is retried at once; the retry is served.
        m_download = std::make_unique<DownloadFileMultiThreaded>();
        m_download->SetSourceUrl(QUrl(m_setting.QUrlText(Path(index))));
        m_target = m_setting.launcherDir + QStringLiteral("/range-%1.bin").arg(index);
        m_download->SetTargetFile(m_target);
        m_download->SetFileSize(kFileSize);
        m_download->SetMD5(QString::fromLatin1(Md5Hex(Content(index))));
        m_download->SetRetryScheduler([](QObject* context, int, std::function<void()> fire) {
            QTimer::singleShot(0, context, std::move(fire));
        });
        QObject::connect(
            m_download.get(), &DownloadFileMultiThreaded::DownloadDone, &m_context, [this, index] {
                QFile file(m_target);
                End(file.open(QIODevice::ReadOnly) && file.readAll() == Content(index));
            });
        (void)m_download->StartDownload();
    }

public:
    void Stop() override { m_download.reset(); }

private:
    Setting m_setting;
    QString m_target;
    std::unique_ptr<DownloadFileMultiThreaded> m_download;
};

class TransferDriver : public Driver {
public:
    TransferDriver() { CorvaneTransferService::CreateInstance(); }
    const char* Name() const override { return "transfer service (GetPointBalance)"; }
    RequestKind Kind() const override { return RequestKind::TransferService; }

protected:
    void Send(int) override
    {
        m_request = std::make_unique<GetPointBalanceRequest>(QStringLiteral("sub1"));
        QObject::connect(m_request.get(), &GetPointBalanceRequest::PointBalanceReceived, &m_context,
            [this] { End(true); });
        QObject::connect(m_request.get(), &CorvaneTransferServiceRequest::AdmitFailure, &m_context,
            [this] { End(false); });
        m_request->SendRequest();
    }

private:
    std::unique_ptr<GetPointBalanceRequest> m_request;
};

// What a news, alert or agreement view loads by itself (a style sheet, which
// the view's access reads whole, checks and hands on), asked for and read as
// the web engine does: each piece as it arrives, kept in memory.
class WebContentDriver : public Driver {
public:
    explicit WebContentDriver(const Setting& setting) : m_setting(setting) { }
    const char* Name() const override { return "web content"; }
    RequestKind Kind() const override { return RequestKind::WebContent; }
    qint64 BoundKiB() const override { return request_bounds::BoundsOf(Kind()).maxBytes / 1024; }
    static std::string Path(int index) { return "/bounds/files/web-" + std::to_string(index) + ".css"; }

protected:
    void Send(int index) override
    {
        m_body.clear();
        QNetworkRequest request(QUrl(m_setting.QUrlText(Path(index))));
        request.setRawHeader("Accept", "text/css,*/*;q=0.1");
        QNetworkReply* reply = m_page.networkAccessManager()->get(request);
        QObject::connect(
            reply, &QNetworkReply::readyRead, &m_context, [this, reply] { m_body += reply->readAll(); });
        QObject::connect(reply, &QNetworkReply::finished, &m_context, [this, reply, index] {
            End(reply->error() == QNetworkReply::NoError && m_body == StyleSheet(index));
            reply->deleteLater();
        });
    }

private:
    Setting m_setting;
    WebContentPage m_page;
    QByteArray m_body;
};

// The bulk world status of every world, whose results are documents of
// their own: among them one nested 30,000 deep, one of entity references
// and one with a document type declaration (the scenario's worlds Gamma,
// Delta and Epsilon). Ends with the update of every world or a failure.
class BulkStatusDriver : public Driver {
public:
    explicit BulkStatusDriver(const Setting& setting) : m_setting(setting)
    {
        QObject::connect(
            Config::GetInstance(), &Config::onWorldStatusIsUpToDate, &m_context, [this](int index) {
                if (index == -1)
                    End(true);
            });
        QObject::connect(
            Config::GetInstance(), &Config::onWorldStatusUpdateFailed, &m_context, [this] { End(false); });
    }
    const char* Name() const override { return "world status (bulk, inner documents)"; }
    RequestKind Kind() const override { return RequestKind::WorldStatus; }

protected:
    void Send(int) override
    {
        RawDownloadHarness::SetValue(
            QStringLiteral("DataCenterBrowser.BatchWorldStatus"), QStringLiteral("true"));
        RawDownloadHarness::SetValue(QStringLiteral("Launcher.DataCenterService.GLS"),
            m_setting.QUrlText("/bounds/bulk/Service.asmx"));
        Config::GetInstance()->FetchWorldStatus(-1);
        EndWhen([] { return WorldStatusPollingTestAccess::RequestsUnderWay() == 0; }, [] { return false; });
    }

private:
    Setting m_setting;
};

// The transfer configuration, a document inside the GetTransferConfiguration
// reply (the scenario's: entity references), read as the wizard reads it.
// Ends with the configuration read or a failure.
class TransferConfigurationDriver : public Driver {
public:
    TransferConfigurationDriver() { CorvaneTransferService::CreateInstance(); }
    const char* Name() const override { return "transfer service (configuration inside)"; }
    RequestKind Kind() const override { return RequestKind::TransferService; }

protected:
    void Send(int) override
    {
        m_config = std::make_unique<ShardTransferConfig>();
        m_request = std::make_unique<GetTransferConfigurationRequest>();
        QObject::connect(m_request.get(), &GetTransferConfigurationRequest::ConfigurationReceived, &m_context,
            [this](const QString& xml) { m_config->FromXML(xml); });
        QObject::connect(m_config.get(), &ShardTransferConfig::Ready, &m_context, [this] { End(true); });
        QObject::connect(m_request.get(), &CorvaneTransferServiceRequest::AdmitFailure, &m_context,
            [this] { End(false); });
        m_request->SendRequest();
    }

private:
    std::unique_ptr<ShardTransferConfig> m_config;
    std::unique_ptr<GetTransferConfigurationRequest> m_request;
};

// The operator's scenario: the game services with the fixture's routes
// faulted in turn, and the routes of the kinds that fetch files.
GameServicesScenario BoundsScenario(const QString& filesDir)
{
    GameServicesScenario scenario;
    // World 0 runs a queue (the login queue's driver), world 1 is the one
    // whose status the table fetches.
    // Gamma, Delta and Epsilon are only in the bulk status: documents the
    // one XML reader must end.
    scenario.worlds = R"([
        {"name": "Alpha", "order": 1, "status": {"queueurls": ["{base}/queues/alpha"],
            "loginservers": ["10.0.0.1:9000"], "nowservingqueuenumber": 18}},
        {"name": "Beta", "order": 2},
        {"name": "Gamma", "order": 3, "status_document": {"hostile": "xml_deep"}},
        {"name": "Delta", "order": 4, "status_document": {"hostile": "xml_entities", "size": 100000}},
        {"name": "Epsilon", "order": 5,
            "status_document": "<!DOCTYPE Status><Status><name>Epsilon</name><loginservers>x</loginservers></Status>"}])";
    scenario.launcherConfig = R"(, "WorldQueue.LoginQueue.URL": "{base}/GLS.AuthServer/LoginQueue.aspx", )"
                              R"("WorldQueue.LoginQueue.RefreshSeconds": "3600", )"
                              R"("WorldQueue.TakeANumber.Parameters": "sub={0}&ticket={1}&queue={2}")";
    // The fixture fetches it once first, the data centre's first normal run
    // once after that.
    scenario.configFaults = SequenceFaults("", 2);
    scenario.loginFaults = SequenceFaults(R"("action": "LoginAccount")");
    scenario.loginQueueFaults = SequenceFaults("");
    scenario.statusFaults = SequenceFaults(R"("path": "/status/Beta")");
    std::string fileFaults;
    for (int index = 0; index < CaseCount(); ++index) {
        for (const std::string& path : {"/bounds/files/feed-" + std::to_string(index) + ".xml",
                 "/bounds/files/banner-" + std::to_string(index) + ".png", FullClientListDriver::Path(index),
                 RawDownloadDriver::ListPath(false, index), RawDownloadDriver::FilePath(true, index),
                 RangeDriver::Path(index), WebContentDriver::Path(index)}) {
            const std::string fault = PathFault(path, index);
            if (!fault.empty())
                fileFaults += (fileFaults.empty() ? "" : ", ") + fault;
        }
    }
    // Each transfer call meets the faults of its own sequence.
    std::string transferFaults = SequenceFaults(R"("action": "GetPointBalance")");
    transferFaults.pop_back();
    transferFaults += ", " + SequenceFaults(R"("action": "GetTransferConfiguration")").substr(1);
    scenario.extraRoutes = R"(, {"prefix": "/bounds/dc/", "service": "datacenter", "faults": )" +
        SequenceFaults("") + R"(}, {"prefix": "/bounds/bulk/", "service": "datacenter", "faults": )" +
        SequenceFaults("") + R"(}, {"prefix": "/bounds/transfer/", "service": "transfer", "faults": )" +
        transferFaults + R"(}, {"prefix": "/bounds/files/", "service": "static", "root": )" +
        JsonValue::Quote(filesDir.toStdString()) + R"(, "faults": [)" + fileFaults + "]}";
    scenario.gameExtra = R"(, "transfer": {"configuration": {"hostile": "xml_entities", "size": 100000}})";
    return scenario;
}

// Writes what "/bounds/files/" serves for every case.
bool WriteFiles(const QString& filesDir, const std::string& base)
{
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        const QString path = filesDir + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    bool ok = write(QStringLiteral("prerequisites.xml"), RawDownloadHarness::ListXml(QByteArray()));
    for (int index = 0; index < CaseCount(); ++index) {
        const QString n = QString::number(index);
        const auto url = [&](const std::string& path) { return QString::fromStdString(base + path); };
        ok = ok &&
            write(QStringLiteral("feed-%1.xml").arg(n),
                "<rss version=\"2.0\"><channel><item><title>News</title></item></channel></rss>") &&
            write(QStringLiteral("banner-%1.png").arg(n), SmallPng()) &&
            write(QString::fromStdString(FullClientListDriver::Path(index)).mid(14),
                "<DownloadList></DownloadList>") &&
            write(QStringLiteral("rawlist-%1.xml").arg(n),
                RawDownloadHarness::ListXml(
                    RawDownloadHarness::FileXml(QStringLiteral("listed-%1.bin").arg(n),
                        url(RawDownloadDriver::FilePath(false, index))))) &&
            write(QStringLiteral("filelist-%1.xml").arg(n),
                RawDownloadHarness::ListXml(
                    RawDownloadHarness::FileXml(QStringLiteral("rawfile-%1.bin").arg(n),
                        url(RawDownloadDriver::FilePath(true, index))))) &&
            write(QStringLiteral("listed-%1.bin").arg(n), Content(index)) &&
            write(QStringLiteral("rawfile-%1.bin").arg(n), Content(index)) &&
            write(QStringLiteral("range-%1.bin").arg(n), Content(index)) &&
            write(QStringLiteral("web-%1.css").arg(n), StyleSheet(index));
    }
    return ok;
}

// Runs the event loop until every driver of `drivers` ended, at most `ms`.
void RunUntilEnded(const std::vector<Driver*>& drivers, int ms)
{
    (void)WaitUntil(
        [&] {
            for (const Driver* driver : drivers) {
                if (!driver->Ended())
                    return false;
            }
            return true;
        },
        ms);
}

// Checks one ended case of `driver`.
void CheckCase(const Driver& driver, int index, long growthKiB)
{
    // One line per case, for the parent's report when the table fails.
    std::printf("CASE %-38s %-28s ended %d ok %d ms %5lld growth %7ld KiB\n", driver.Name(),
        CaseName(index).toUtf8().constData(), driver.Ended() ? 1 : 0, driver.Ok() ? 1 : 0,
        static_cast<long long>(driver.ElapsedMs()), growthKiB);
    std::fflush(stdout);
    SCOPED_TRACE(std::string(driver.Name()) + ", " + CaseName(index).toStdString());
    if (EndsByDeadline(index) && WrittenToDisk(driver.Kind())) {
        EXPECT_FALSE(driver.Ended()) << "a download above the floor was cut after " << driver.ElapsedMs()
                                     << " ms";
        return;
    }
    ASSERT_TRUE(driver.Ended()) << "it never ended";
    const int limitMs = (EndsByDeadline(index)      ? kDeadlineMs
                                : EndsByTime(index) ? 2 * kStallMs
                                                    : 0) +
        kMarginMs;
    EXPECT_LT(driver.ElapsedMs(), limitMs);
    if (!IsFault(index) || Cases().at(index - 1).fails) {
        EXPECT_EQ(driver.Ok(), !IsFault(index) || driver.Kind() == RequestKind::Range)
            << "a fault fails the request (a range is fetched again and then comes right), a normal reply "
               "works";
    }
    if (growthKiB >= 0) {
        EXPECT_LT(growthKiB, driver.BoundKiB() + kAllowanceKiB)
            << "the bound is " << driver.BoundKiB() << " KiB";
    }
}

// The table of Cases() through every kind (and, with `innerDocuments`, the
// documents inside the bulk world status and the transfer configuration), in
// a process of its own (below).
void RunTable(bool innerDocuments)
{
    TestApplication();
    ScriptedPrompter prompter; // a launcher assertion fails the table
    const ShortRequestTimeouts timeouts(kStallMs, kDeadlineMs);
    request_bounds::SetMaxBytesForTests(RequestKind::RawFile, kRawFileBoundForTests);
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));

    const QString filesDir = QDir::currentPath() + QStringLiteral("/served");
    ASSERT_TRUE(QDir().mkpath(filesDir));
    GameServicesFixture services(BoundsScenario(filesDir));
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    ASSERT_TRUE(WriteFiles(filesDir, services.Operator().Url("")));
    ASSERT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();
    RawDownloadHarness::SetValue(QStringLiteral("Game.Version"), kVersion);
    RawDownloadHarness::SetValue(QStringLiteral("ShardTransfer.ServiceURL"),
        QString::fromStdString(services.Operator().Url("/bounds/transfer/Service.svc")));

    const Setting setting{&services, QDir::currentPath(), filesDir};
    std::vector<std::unique_ptr<Driver>> owned;
    owned.push_back(std::make_unique<DataCenterDriver>(setting, RequestKind::DataCenter));
    owned.push_back(std::make_unique<DataCenterDriver>(setting, RequestKind::LauncherConfiguration));
    owned.push_back(std::make_unique<LoginDriver>());
    owned.push_back(std::make_unique<LoginQueueDriver>());
    owned.push_back(std::make_unique<WorldStatusDriver>());
    owned.push_back(std::make_unique<NewsFeedDriver>(setting));
    owned.push_back(std::make_unique<BannerDriver>(setting));
    owned.push_back(std::make_unique<FullClientListDriver>(setting));
    owned.push_back(std::make_unique<RawDownloadDriver>(setting, false));
    owned.push_back(std::make_unique<RawDownloadDriver>(setting, true));
    owned.push_back(std::make_unique<RangeDriver>(setting));
    owned.push_back(std::make_unique<TransferDriver>());
    owned.push_back(std::make_unique<WebContentDriver>(setting));
    if (innerDocuments) {
        owned.push_back(std::make_unique<BulkStatusDriver>(setting));
        owned.push_back(std::make_unique<TransferConfigurationDriver>());
    }
    std::vector<Driver*> drivers;
    for (const auto& driver : owned)
        drivers.push_back(driver.get());
    // Every kind of the inventory has a driver.
    for (int kind = 0; kind < request_bounds::kKindCount; ++kind) {
        EXPECT_TRUE(std::any_of(drivers.begin(), drivers.end(), [&](const Driver* driver) {
            return static_cast<int>(driver->Kind()) == kind;
        })) << request_bounds::KindName(static_cast<RequestKind>(kind));
    }

    for (int index = 0; index < CaseCount(); ++index) {
        if (EndsByTime(index)) {
            // All kinds at once: the round takes one time-out. The kinds kept
            // going by a trickle are stopped once every other kind ended
            // (past its deadline, so they saw its windows go by).
            const testsupport::PeakMemory peak;
            std::vector<Driver*> ending;
            for (Driver* driver : drivers) {
                driver->Start(index);
                if (!EndsByDeadline(index) || !WrittenToDisk(driver->Kind()))
                    ending.push_back(driver);
            }
            RunUntilEnded(ending, (EndsByDeadline(index) ? kDeadlineMs : 2 * kStallMs) + kMarginMs + 2000);
            for (Driver* driver : drivers) {
                CheckCase(*driver, index, -1);
                driver->Stop();
            }
            EXPECT_LT(peak.GrowthKiB(), kAllowanceKiB)
                << CaseName(index).toStdString() << ": nothing arrives";
            continue;
        }
        for (Driver* driver : drivers) {
            const testsupport::PeakMemory peak;
            driver->Start(index);
            RunUntilEnded({driver}, kMarginMs + 2000);
            CheckCase(*driver, index, peak.Valid() ? peak.GrowthKiB() : -1);
        }
    }

    // Every request asked for the body as it is (but the fixture's own fetch
    // of world 0's status, which is the test's).
    for (const OperatorRequest& request : services.Operator().Journal()) {
        if (request.path == "/status/Alpha")
            continue;
        EXPECT_EQ(request.Header("Accept-Encoding").value_or("<none>"), "identity")
            << request.method << " " << request.path;
    }
}

// The tables, each in a process of its own. Skipped in an ordinary run.
TEST(RequestBoundsChild, EveryKindUnderEveryFault)
{
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "run by RequestBounds.EveryRequestKindEndsInTimeAndBoundedMemoryUnderEveryFault";
    RunTable(false);
}
TEST(RequestBoundsChild, EveryKindAndInnerDocumentUnderHostileDocuments)
{
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "run by RequestBounds.EveryKindAndInnerDocumentReadsHostileXmlInTimeAndBoundedMemory";
    Cases() = DocumentCases();
    RunTable(true);
}

// Runs the child test `name`: its peak memory is the table's own, and a
// crash (a reader that recursed once per element) fails it.
void RunChild(const std::string& name)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("request_bounds_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    testsupport::ProcessSetup setup;
    setup.workingFolder = folder.string();
    setup.extraEnvironment = {std::string(kChildVariable) + "=1"};
    const testsupport::ProcessResult result =
        testsupport::RunProcess({std::filesystem::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=RequestBoundsChild." + name},
            setup, {}, std::chrono::seconds(150));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(RequestBounds, EveryRequestKindEndsInTimeAndBoundedMemoryUnderEveryFault)
{
    RunChild("EveryKindUnderEveryFault");
}

// Every kind, the documents inside the bulk world status and the transfer
// configuration, and the news feed, against documents nested 30,000 deep,
// an entity referenced until the reply's bound, and (inside) a document type
// declaration: each ends in time, in bounded memory, and the launcher lives.
TEST(RequestBounds, EveryKindAndInnerDocumentReadsHostileXmlInTimeAndBoundedMemory)
{
    RunChild("EveryKindAndInnerDocumentUnderHostileDocuments");
}

// The request module: the only sources (and objects) that may make, subclass
// or ask a network access manager for a request.
const QStringList kModuleSources = {QStringLiteral("core/RequestBounds.cpp"),
    QStringLiteral("core/BoundedNetworkAccess.h"), QStringLiteral("core/BoundedNetworkAccess.cpp")};
const std::vector<std::string> kModuleObjects = {"RequestBounds.cpp.o", "BoundedNetworkAccess.cpp.o"};

// What the source scan flags in one launcher source outside the module, as
// "<line>: <text>": a call of a member named like a manager's request
// members with an argument (whatever the receiver is called, however the
// call is laid out over lines), one of those members' addresses, one named to
// invokeMethod, any mention of the members no launcher code has another use
// for (createRequest, connectToHost, connectToHostEncrypted,
// sendCustomRequest), and any use of the manager's class but a pointer to
// one, its finished signal, its header or its declaration: so no manager is
// made, held by value, aliased or subclassed outside the module.
std::vector<std::string> SourceProblems(const QString& file, const QString& text)
{
    const QString members =
        QStringLiteral("(get|post|put|head|deleteResource|sendCustomRequest|createRequest|"
                       "connectToHost|connectToHostEncrypted)");
    static const QRegularExpression call(
        QStringLiteral(R"((->|\.)\s*)") + members + QStringLiteral(R"(\s*\(\s*[^)\s])"));
    static const QRegularExpression address(QStringLiteral(R"(&\s*QNetworkAccessManager\s*::\s*)") + members);
    static const QRegularExpression byName(
        QStringLiteral(R"(invokeMethod\s*\([^;]*"\s*)") + members + QStringLiteral(R"(\s*")"));
    static const QRegularExpression named(
        QStringLiteral(R"(\b(createRequest|connectToHost|connectToHostEncrypted|sendCustomRequest)\b)"));
    // Any use of the class but a pointer to one (a pointer's template
    // argument, "<QNetworkAccessManager>", is no pointer), its finished
    // signal, its operations' names, its header or its declaration.
    static const QRegularExpression theClass(
        QStringLiteral(R"(\bQNetworkAccessManager\b(?!\s*\*)(?!\s*::\s*(finished|\w+Operation)\b)(?!\s*>))"));
    static const QRegularExpression inTemplate(QStringLiteral(R"(<\s*QNetworkAccessManager\s*>)"));
    static const QRegularExpression header(QStringLiteral(R"(#\s*include\s*<QNetworkAccessManager>)"));
    static const QRegularExpression declaration(QStringLiteral(R"(\bclass\s+QNetworkAccessManager\s*;)"));
    std::vector<std::string> problems;
    const auto report = [&](const QRegularExpression& pattern, const QString& in) {
        for (std::string& where : Matches(file, in, pattern))
            problems.push_back(std::move(where));
    };
    QString code = CodeOf(text, false);
    report(call, code);
    report(address, code);
    report(byName, CodeOf(text, true));
    report(named, code);
    code.replace(header, QString());
    code.replace(declaration, QString());
    report(theClass, code);
    report(inTemplate, code);
    return problems;
}

// Code a source scan must flag: ways to send a request around the module,
// each in a source of its own.
const char* const kPlantedAround[] = {
    // A subclass that only names the manager's request member, never made,
    // whose member pointer is called on a manager: no symbol shows it.
    R"(class AnyDoor : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::createRequest;
};
QNetworkReply* Fetch(QNetworkAccessManager& manager, const QNetworkRequest& request)
{
    const auto send = &AnyDoor::createRequest;
    return (manager.*send)(QNetworkAccessManager::GetOperation, request, nullptr);
})",
    "void Open(QNetworkAccessManager& manager) { manager.connectToHost(host, port); }",
    "void Open(QNetworkAccessManager* m) { m->connectToHostEncrypted(host); }",
    "QNetworkReply* r = manager->sendCustomRequest(req, \"PUT\");",
    "QNetworkReply* r = m_net->get(req);",
    "QNetworkReply* r = m_net\n    .post(\n        req, body);",
    "QMetaObject::invokeMethod(manager, \"head\", Q_ARG(QNetworkRequest, r));",
    "auto member = &QNetworkAccessManager::deleteResource;",
    "m_manager = new QNetworkAccessManager(this);",
    "QNetworkAccessManager m_manager;",
    "auto manager = std::make_unique<QNetworkAccessManager>();",
    "struct Door : QNetworkAccessManager { };",
    "using Manager = QNetworkAccessManager;\nclass Door : public Manager { };",
    "class Door : public QObject, private QNetworkAccessManager { };",
};
// Code the scan must let through.
const char* const kPlantedClean[] = {
    "#include <QNetworkAccessManager>\nclass QNetworkAccessManager;",
    "connect(m_pManager, &QNetworkAccessManager::finished, this, &X::Done);",
    "QNetworkAccessManager* manager = reply->manager();",
    "setOperation(QNetworkAccessManager::GetOperation);",
    "auto* m = view->findChild<QNetworkAccessManager*>();",
    "QNetworkReply* r = request_bounds::Get(*m_pManager, QNetworkRequest(url), kind, reply);",
    "std::unique_ptr<QFile> file; QFile* raw = file.get();",
    "// A comment may name createRequest or a new QNetworkAccessManager.",
};

// Every request the launcher sends goes through the inventory: no source
// outside the request module shows any of SourceProblems, and the scan
// flags every planted way around it (and none of the planted clean code).
// (The library's symbols are checked below as well, and every manager
// refuses a request not made by the module: what a source scan cannot see,
// a call cannot hide.)
TEST(RequestBounds, NoLauncherSourceSendsARequestAroundTheInventory)
{
    for (const char* planted : kPlantedAround) {
        SCOPED_TRACE(planted);
        EXPECT_FALSE(SourceProblems(QStringLiteral("planted.cpp"), QString::fromUtf8(planted)).empty())
            << "not flagged";
    }
    for (const char* planted : kPlantedClean) {
        SCOPED_TRACE(planted);
        EXPECT_EQ(SourceProblems(QStringLiteral("planted.cpp"), QString::fromUtf8(planted)),
            std::vector<std::string>());
    }
    const QString root = QStringLiteral(ELD_LAUNCHER_SOURCE_DIR);
    const int read = ForEachLauncherSource(root, [&](const QString& file, const QString& text) {
        if (kModuleSources.contains(file))
            return;
        for (const std::string& where : SourceProblems(file, text))
            ADD_FAILURE() << where;
    });
    EXPECT_GT(read, 100);
}

// What the symbol scan flags in one object's symbols (what it refers to,
// and what it defines), outside the request module: a manager made (its
// constructor), subclassed or looked at as a type (its vtable or type
// information), or asked for a request by a call the compiler could see;
// and, anywhere, a socket made or connected by the launcher's own code.
std::vector<std::string> SymbolProblems(const std::string& object, const std::vector<std::string>& symbols)
{
    static const std::regex manager(R"(^(QNetworkAccessManager::(QNetworkAccessManager|get|post|put|head|)"
                                    R"(deleteResource|sendCustomRequest|createRequest|connectToHost|)"
                                    R"(connectToHostEncrypted)\(|(vtable|typeinfo|typeinfo name) for )"
                                    R"(QNetworkAccessManager$))");
    static const std::regex socket(R"(^((QAbstractSocket|QTcpSocket|QSslSocket|QUdpSocket)::)"
                                   R"((connectToHost|connectToHostEncrypted|QAbstractSocket|QTcpSocket|)"
                                   R"(QSslSocket|QUdpSocket)\(|(vtable|typeinfo) for )"
                                   R"((QAbstractSocket|QTcpSocket|QSslSocket|QUdpSocket)$))");
    const bool module =
        std::find(kModuleObjects.begin(), kModuleObjects.end(), object) != kModuleObjects.end();
    std::vector<std::string> problems;
    for (const std::string& symbol : symbols) {
        if ((!module && std::regex_search(symbol, manager)) || std::regex_search(symbol, socket))
            problems.push_back(object + ": " + symbol);
    }
    return problems;
}

// The same rule read from the launcher library's compiled code, where no
// name, macro, alias, template or line break can hide a call or a manager:
// only the request module's objects (compiled alone for this) make,
// subclass or ask a network access manager, and no object opens a socket of
// its own. Planted symbol lists of an object outside the module are flagged
// as they must be.
TEST(RequestBounds, NoLauncherCodeCallsANetworkAccessManagerAroundTheInventory)
{
    const struct {
        const char* symbol;
        bool flagged;
    } planted[] = {
        {"QNetworkAccessManager::QNetworkAccessManager(QObject*)", true},
        {"vtable for QNetworkAccessManager", true},
        {"typeinfo for QNetworkAccessManager", true},
        {"QNetworkAccessManager::get(QNetworkRequest const&)", true},
        {"QNetworkAccessManager::createRequest(QNetworkAccessManager::Operation, QNetworkRequest const&, "
         "QIODevice*)",
            true},
        {"QNetworkAccessManager::connectToHost(QString const&, unsigned short)", true},
        {"QNetworkAccessManager::connectToHostEncrypted(QString const&, unsigned short, QSslConfiguration "
         "const&)",
            true},
        {"QNetworkAccessManager::sendCustomRequest(QNetworkRequest const&, QByteArray const&, QIODevice*)",
            true},
        {"QTcpSocket::QTcpSocket(QObject*)", true},
        {"QAbstractSocket::connectToHost(QString const&, unsigned short, QFlags<QIODevice::OpenModeFlag>, "
         "QAbstractSocket::NetworkLayerProtocol)",
            true},
        {"QNetworkAccessManager::finished(QNetworkReply*)", false},
        {"QNetworkAccessManager::staticMetaObject", false},
        {"BoundedNetworkAccess::BoundedNetworkAccess(QObject*)", false},
        {"typeinfo for BoundedNetworkAccess", false},
        {"request_bounds::Get(BoundedNetworkAccess&, QNetworkRequest, request_bounds::RequestKind, "
         "QNetworkReply const*)",
            false},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.symbol);
        EXPECT_EQ(SymbolProblems("Planted.cpp.o", {p.symbol}).size(), p.flagged ? 1u : 0u);
    }

    std::string error;
    const std::map<std::string, std::vector<std::string>> undefined =
        LibrarySymbols(ELD_NM, ELD_LAUNCHER_LIBRARY, true, &error);
    ASSERT_FALSE(undefined.empty()) << error;
    const std::map<std::string, std::vector<std::string>> definitions =
        LibrarySymbols(ELD_NM, ELD_LAUNCHER_LIBRARY, false, &error);
    ASSERT_FALSE(definitions.empty()) << error;
    const auto refersTo = [](const std::map<std::string, std::vector<std::string>>& objects,
                              const std::string& object, const std::string& prefix) {
        const auto found = objects.find(object);
        return found != objects.end() &&
            std::any_of(found->second.begin(), found->second.end(),
                [&](const std::string& symbol) { return symbol.rfind(prefix, 0) == 0; });
    };
    // The scan sees the module's own doings where they are.
    ASSERT_TRUE(refersTo(definitions, "RequestBounds.cpp.o", "request_bounds::Get("))
        << "compiled alone (SKIP_UNITY_BUILD_INCLUSION)";
    ASSERT_TRUE(
        refersTo(definitions, "BoundedNetworkAccess.cpp.o", "BoundedNetworkAccess::BoundedNetworkAccess("));
    for (const char* used : {"QNetworkAccessManager::QNetworkAccessManager(", "QNetworkAccessManager::get(",
             "QNetworkAccessManager::post(", "QNetworkAccessManager::createRequest("}) {
        EXPECT_TRUE(refersTo(undefined, "BoundedNetworkAccess.cpp.o", used)) << used;
    }
    int objects = 0;
    for (const auto* table : {&undefined, &definitions}) {
        for (const auto& [object, symbols] : *table) {
            ++objects;
            for (const std::string& problem : SymbolProblems(object, symbols))
                ADD_FAILURE() << problem;
        }
    }
    EXPECT_GT(objects, 10);
}

// A manager of the launcher sends only what the module asks it for: a
// request made on it any other way (its own request members, connectToHost,
// its createRequest reached through a subclass's member pointer, which no
// symbol shows) gets a reply that fails at once and never reaches the
// network; a request sent through the module right after it on the same
// manager arrives, alone.
TEST(RequestBounds, AManagerSendsNothingButWhatTheModuleAsksFor)
{
    TestApplication();
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray seen;
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, [&seen, socket] { seen += socket->readAll(); });
        }
    });
    const QString host = QStringLiteral("127.0.0.1");
    const quint16 port = server.serverPort();
    const QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/around").arg(port)));
    BoundedNetworkAccess manager;
    QNetworkAccessManager& plain = manager;
    struct AnyDoor : QNetworkAccessManager {
        using QNetworkAccessManager::createRequest;
    };
    const auto door = &AnyDoor::createRequest;
    QBuffer body;
    const std::vector<std::pair<const char*, std::function<QNetworkReply*()>>> around = {
        {"get", [&] { return plain.get(request); }},
        {"post", [&] { return plain.post(request, QByteArray("x")); }},
        {"put", [&] { return plain.put(request, QByteArray("x")); }},
        {"head", [&] { return plain.head(request); }},
        {"deleteResource", [&] { return plain.deleteResource(request); }},
        {"sendCustomRequest", [&] { return plain.sendCustomRequest(request, "PATCH", &body); }},
        {"createRequest through a member pointer",
            [&] { return (plain.*door)(QNetworkAccessManager::GetOperation, request, nullptr); }},
        {"connectToHost",
            [&] {
                plain.connectToHost(host, port);
                return nullptr;
            }},
        {"connectToHostEncrypted",
            [&] {
                plain.connectToHostEncrypted(host, port);
                return nullptr;
            }},
    };
    std::vector<std::unique_ptr<QNetworkReply>> replies;
    for (const auto& [name, send] : around) {
        if (QNetworkReply* reply = send())
            replies.emplace_back(reply);
    }
    std::unique_ptr<QNetworkReply> control(request_bounds::Get(manager,
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(port))), RequestKind::Banner));
    EXPECT_TRUE(WaitUntil([&] { return seen.contains("\r\n\r\n"); }));
    // Whatever else was under way has had its chance to connect by now.
    (void)WaitUntil([] { return false; }, 300);
    EXPECT_EQ(connections, 1);
    EXPECT_TRUE(seen.startsWith("GET /control ")) << seen.constData();
    EXPECT_FALSE(seen.contains("/around")) << seen.constData();
    for (const auto& reply : replies) {
        EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }, 5000));
        EXPECT_NE(reply->error(), QNetworkReply::NoError);
    }
}

// The deadline bounds the whole request, redirects included: every kind's
// request follows a chain of redirects (each hop answered within the
// time-out without progress, the chain far longer than the deadline) as the
// launcher's components follow them, naming the reply that redirected it.
// A kind with a deadline ends by it (plus a margin for a busy machine),
// however many hops are left; one written to disk as it arrives (no deadline)
// follows the chain to its end.
TEST(RequestBounds, ARedirectedRequestEndsByItsFirstHopsDeadline)
{
    TestApplication();
    constexpr int kHops = 8;
    constexpr int kHopMs = 500;
    constexpr int kChainDeadlineMs = 1500;
    constexpr int kChainMarginMs = 2500;
    RawDownloadHarness h;
    ASSERT_TRUE(h.IsValid());
    std::string faults = "[";
    for (int kind = 0; kind < request_bounds::kKindCount; ++kind) {
        ASSERT_TRUE(h.Write(h.OperatorDir() + QStringLiteral("/files/k%1-end").arg(kind), "the end"));
        for (int hop = 0; hop < kHops; ++hop) {
            const std::string here = "/files/k" + std::to_string(kind) + "-h" + std::to_string(hop);
            const std::string next = hop + 1 < kHops
                ? "/files/k" + std::to_string(kind) + "-h" + std::to_string(hop + 1)
                : "/files/k" + std::to_string(kind) + "-end";
            faults += std::string(faults.size() > 1 ? ", " : "") + R"({"path": )" + JsonValue::Quote(here) +
                R"(, "delay_ms": )" + std::to_string(kHopMs) + R"(, "redirect": )" + JsonValue::Quote(next) +
                "}";
        }
    }
    h.StartOperator(faults + "]");
    const ShortRequestTimeouts timeouts(kChainDeadlineMs + 1000, kChainDeadlineMs);
    BoundedNetworkAccess manager;
    struct Chain {
        RequestKind kind;
        int hops = 0;
        qint64 endedMs = -1;
        request_bounds::Verdict verdict = request_bounds::Verdict::None;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
    };
    std::vector<Chain> chains;
    for (int kind = 0; kind < request_bounds::kKindCount; ++kind)
        chains.push_back(Chain{static_cast<RequestKind>(kind)});
    QElapsedTimer clock;
    clock.start();
    std::function<void(Chain&, const QUrl&, QNetworkReply*)> send = [&](Chain& chain, const QUrl& url,
                                                                        QNetworkReply* redirectOf) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = request_bounds::Get(manager, request, chain.kind, redirectOf);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { (void)reply->readAll(); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply, url] {
            reply->deleteLater();
            const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
            if (reply->error() == QNetworkReply::NoError && target.isValid()) {
                ++chain.hops;
                send(chain, url.resolved(target.toUrl()), reply);
                return;
            }
            chain.endedMs = clock.elapsed();
            chain.verdict = request_bounds::VerdictOf(reply);
            chain.error = reply->error();
        });
    };
    for (Chain& chain : chains) {
        send(chain, QUrl(h.Url(QStringLiteral("/files/k%1-h0").arg(static_cast<int>(chain.kind)))), nullptr);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::all_of(chains.begin(), chains.end(), [](const Chain& c) { return c.endedMs >= 0; });
        },
        kHops * kHopMs + 20000));
    for (const Chain& chain : chains) {
        SCOPED_TRACE(request_bounds::KindName(chain.kind));
        if (request_bounds::BoundsOf(chain.kind).deadlineMs > 0) {
            EXPECT_EQ(chain.verdict, request_bounds::Verdict::TimedOut) << chain.hops << " hops";
            EXPECT_LT(chain.hops, kHops);
            EXPECT_LE(chain.endedMs, kChainDeadlineMs + kChainMarginMs) << chain.hops << " hops";
        } else {
            EXPECT_EQ(chain.error, QNetworkReply::NoError);
            EXPECT_EQ(chain.hops, kHops);
        }
    }
}

} // namespace
