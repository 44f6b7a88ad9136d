#pragma once
// The operator's game services for launcher tests: a test operator with the
// data-centre, configuration, world-status, login and login-queue routes, a temporary
// install (HOME and XDG_* in a temporary folder, fresh player settings), a
// Config whose local file points at the operator, and the data-centre reply
// fetched from it and applied, as the data-centre phase does. Tests of the
// login, the login queue and the game start build on it.
//
//     GameServicesFixture services;            // the default scenario
//     ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
//     GameClientStarter starter;
//     starter.StartClient_GLS("player", "secret");
//
// Scenario texts are JSON pieces put into the scenario as they stand.

#include "TempConfig.h"
#include "TempInstall.h"
#include "services/GLSDataCenterServer.h"
#include "testsupport/TestOperator.h"

#include <QString>

#include <functional>

#include <memory>
#include <string>
#include <vector>

struct GameServicesScenario {
    // JSON list for game.accounts.
    std::string accounts = R"([{"user": "player", "password": "secret",
        "subscriptions": [{"name": "sub1", "description": "Subscription One"}]}])";
    // JSON list for the login route's faults.
    std::string loginFaults = "[]";
    // JSON list for the login-queue route's faults.
    std::string loginQueueFaults = "[]";
    // JSON object for game.login_queue.
    std::string loginQueue = "{}";
    // JSON list for the world-status route's faults.
    std::string statusFaults = "[]";
    // JSON lists for the data-centre and configuration routes' faults.
    std::string dataCenterFaults = "[]";
    std::string configFaults = "[]";
    // The login service's address in the data-centre reply.
    std::string authServer = "{base}/GLS.AuthServer/Service.asmx";
    // JSON list for the data centre's worlds.
    std::string worlds = R"([{"name": "Alpha", "order": 1}])";
    // More members of game.launcher_config, each starting with a comma
    // (`, "Key": "value"`); "GameName" and "DataCenter.DefaultCenter" are there.
    std::string launcherConfig;
    // More entries of the installation's own configuration file (XML add
    // elements): what must come from an authenticated origin, such as the
    // game client's keys, when the operator speaks plain HTTP.
    std::string localConfig;
    // Base name of a certificate in tests/fixtures/tls for an HTTPS listener
    // ("server", "untrusted-server"); empty: plain HTTP only.
    std::string tlsCert;
    // Fetch the data-centre reply over the HTTPS listener.
    bool dataCenterOverTls = false;
    // More routes, each starting with a comma (`, {"prefix": ..., "service": ...}`).
    std::string extraRoutes;
    // More members of the game section, each starting with a comma
    // (`, "transfer": {...}`).
    std::string gameExtra;
    // More members of the data centre, each starting with a comma
    // (`, "patch_server": "{base}"`).
    std::string datacenterExtra;
    // The program folder's name inside the temporary folder (may hold
    // blanks); empty: the temporary folder itself.
    std::string programSubfolder;
};

// The scenario JSON for `scenario`; `tlsDir` is tests/fixtures/tls.
std::string GameServicesScenarioJson(const GameServicesScenario& scenario, const std::string& tlsDir);

class GameServicesFixture {
public:
    // The game name of the scenario and of the local configuration.
    static const QString kGameName;
    static const std::string kDataCenterPath;
    static const std::string kLoginPath;
    static const std::string kLoginQueuePath;

    // Starts the operator, loads the local configuration and applies the
    // data-centre reply; Ready() tells whether all of it worked.
    explicit GameServicesFixture(const GameServicesScenario& scenario = GameServicesScenario(),
        const std::string& tlsDir = std::string());
    ~GameServicesFixture();
    GameServicesFixture(const GameServicesFixture&) = delete;
    GameServicesFixture& operator=(const GameServicesFixture&) = delete;

    bool Ready() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    testsupport::TestOperator& Operator() { return *m_operator; }
    TempInstall& Install() { return m_install; }
    // The launcher's program folder (Config::GetConfigDir).
    QString ProgramDir() const { return m_config.Dir(); }

    // Fetches GetDatacenters and the configuration file from `from`'s
    // data-centre route (over HTTPS when `overTls`) and waits until Config
    // has applied them. False (and Error() says why) when the client
    // reported an error or nothing came within 10 s.
    bool ApplyDataCenterReply(testsupport::TestOperator& from, bool overTls = false);

    // Fetches world `index`'s status document from its status address and
    // has the current data-centre reply parse it, as the world-status
    // polling does. False (Error() says why) unless that world's status
    // became valid.
    bool ApplyWorldStatus(int index);

    // The requests the operator's login route received, in order.
    std::vector<testsupport::OperatorRequest> LoginRequests() const;
    // The same for any operator and path.
    static std::vector<testsupport::OperatorRequest> RequestsTo(
        const testsupport::TestOperator& op, const std::string& path);

private:
    TempInstall m_install{TempInstall::Binary::None};
    std::unique_ptr<testsupport::TestOperator> m_operator;
    std::string m_programSubfolder;
    TempConfig m_config{QString::fromStdString(m_programSubfolder)};
    GLSDataCenterServer m_server;
    QString m_error;
};

// Whether the names of `request`'s headers hold `wanted` in this order
// (others, such as those the network layer adds, may come between).
bool HeadersInOrder(const testsupport::OperatorRequest& request, const std::vector<std::string>& wanted);

// A well-formed body whose document type declaration nests entities ten
// deep (each level ten times the one below), used inside a `root` element;
// an XML reader that expands it builds 10^9 copies of "lol".
std::string EntityExpansionBody(const std::string& root);

// Runs the event loop until `done` holds or `timeoutMs` passed; the result
// is `done()` at the end.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000);
