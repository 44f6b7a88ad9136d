// What the configuration may decide depends on where it came from: a server
// copy that came over plain HTTP (or whose data-centre address such a copy
// chose) never chooses what the launcher runs. Two parts:
// - the inventory: every read of the configuration store in the launcher's
//   sources, found by a scan, with the keys it reads and their role; a read
//   that chooses the game client's program or arguments goes through the
//   authenticated lookups, and a download list's address through the list
//   rule. A new read that is not listed fails the scan;
// - the trust table: the real starter starts the game client after the
//   real data-centre client fetched the operator's copy over every transport
//   (plain HTTP, verified HTTPS, the two mixed, an address a plain copy
//   chose, authoritative entries), and from the installation's own file.
//   From an unauthenticated origin nothing the copy names is run or passed.

#include "GameClientStandIn.h"
#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "SourceScan.h"
#include "TestApplication.h"
#include "TrustTestCa.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GLSWorld.h"
#include "core/LocaleManager.h"
#include "core/SuitePrograms.h"
#include "core/UserSettings.h"
#include "platform/ModuleNames.h"
#include "services/GameClientStarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using platform_test::ScopedEnv;

namespace {

// --- The inventory ------------------------------------------------------------------

// What a read decides.
enum class Role {
    // The game client's program, its arguments, its working folder or its
    // environment: read only through the authenticated lookups.
    Run,
    // The address of a download list that may name programs: the list is
    // judged by the list rule (download_rules::IsAuthenticatedList), which
    // asks the address's origin.
    List,
    // Where the server copy comes from, and so whether it counts as verified:
    // the data-centre client asks the address's origin (GLSDataCenterServer::Go).
    Trust,
    // Anything else: text shown, a web address opened through the URL opener
    // (http and https only: a page, never a program), a network address of
    // the game services, a number, a flag, a folder name inside the documents
    // folder, the agreements' files (confined to the launcher folder).
    Other,
};

struct ConfigRead {
    const char* file; // below launcher/
    const char* accessor;
    const char* argument; // the first argument as written, blanks simplified
    std::vector<const char*> keys;
    Role role;
    const char* what;
    int count = 1; // reads so spelled in the file
};

// Every read of the configuration store in the launcher's sources (in
// Config's own sources, the accessors' own declarations and definitions
// aside), found by ConfigReadsIn, with how often the file holds it.
const ConfigRead kConfigReads[] = {
    // The game client's start: every key that chooses the program or its
    // arguments. The working folder is the launcher's folder and the
    // environment the launcher's own: no key chooses them.
    {"services/GameClientStarter.cpp", "TryGetAuthenticatedValue",
        "QStringLiteral(\"GameClient.WIN32.Filename\")", {"GameClient.WIN32.Filename"}, Role::Run,
        "the game client's program and leading arguments"},
    {"services/GameClientStarter.cpp", "GetAuthenticatedValue",
        "QStringLiteral(\"GameClient.WIN32Legacy.Filename\")", {"GameClient.WIN32Legacy.Filename"}, Role::Run,
        "the legacy game client, when the player chose it"},
    {"services/GameClientStarter.cpp", "TryGetAuthenticatedValue", "QStringLiteral(\"GameClient.Filename\")",
        {"GameClient.Filename"}, Role::Run, "the older key of the game client's program"},
    {"services/GameClientStarter.cpp", "TryGetAuthenticatedValue",
        "QStringLiteral(\"GameClient.WIN32.ArgTemplate\")", {"GameClient.WIN32.ArgTemplate"}, Role::Run,
        "the argument template"},
    {"services/GameClientStarter.cpp", "GetAuthenticatedValue", "QString::fromLatin1(name)",
        {"GameClient.Arg.crashreceiver", "GameClient.Arg.DefaultUploadThrottleMbps", "GameClient.Arg.bugurl",
            "GameClient.Arg.supporturl", "GameClient.Arg.supportserviceurl", "GameClient.Arg.authserverurl",
            "GameClient.Arg.glsticketlifetime"},
        Role::Run, "the values of the template's placeholders"},
    {"services/GameClientStarter.cpp", "TryGetAuthenticatedValue",
        "QStringLiteral(\"GameClient.WIN32.Arg.additionalpreargs\")",
        {"GameClient.WIN32.Arg.additionalpreargs"}, Role::Run, "arguments before the template's"},
    {"services/GameClientStarter.cpp", "TryGetAuthenticatedValue",
        "QStringLiteral(\"GameClient.WIN32.Arg.additionalargs\")", {"GameClient.WIN32.Arg.additionalargs"},
        Role::Run, "arguments after the template's"},
    {"services/GameClientStarter.cpp", "TryGetAuthenticatedValue",
        "QStringLiteral(\"GameClient.ArgTemplate\")", {"GameClient.ArgTemplate"}, Role::Run,
        "the older argument template"},
    {"services/GameClientStarter.cpp", "GetAuthenticatedValue",
        "QStringLiteral(\"GameClient.ResetGraphicsArg\")", {"GameClient.ResetGraphicsArg"}, Role::Run,
        "the argument that resets the game's graphics"},
    {"core/UserSettings.cpp", "HasAuthenticatedValue", "QStringLiteral(\"GameClient.WIN32Legacy.Filename\")",
        {"GameClient.WIN32Legacy.Filename"}, Role::Run, "whether the legacy client may be chosen"},
    {"dialogs/UserSettingsDialog.cpp", "HasAuthenticatedValue",
        "QStringLiteral(\"GameClient.WIN32Legacy.Filename\")", {"GameClient.WIN32Legacy.Filename"}, Role::Run,
        "whether the options offer the legacy client"},
    {"dialogs/UserSettingsDialog.cpp", "IsAuthenticatedOverride", "clientKey", {"GameClient.WIN32.Filename"},
        Role::Run, "whether the options fix the legacy box (OK stores it: what \"Play\" starts)"},
    {"services/GameClientStarter.cpp", "TryGetValue", "QStringLiteral(\"GameClient.Arg.glsticketlifetime\")",
        {"GameClient.Arg.glsticketlifetime"}, Role::Other, "the ticket refresh's interval"},
    {"services/GameClientStarter.cpp", "TryGetValue", "QStringLiteral(\"GameClient.Filename\")",
        {"GameClient.Filename"}, Role::Other, "the ticket refresh's interval (its --glsticketlifetime)"},
    // Download lists that may name programs, and where the copy comes from.
    {"patching/RawDownloadFlow.cpp", "GetValue", "key", {"URL.DownloadFilesList", "URL.ReqSoftwareInstall"},
        Role::List, "the raw-file and the prerequisite list"},
    {"patching/DownloadFlow.cpp", "GetValue", "kBaseUrlKey", {"URL.AkamaiDownloadURL"}, Role::List,
        "the full-client list's base address"},
    {"patching/DownloadFlow.cpp", "GetValue", "kGameVersionKey", {"Game.Version"}, Role::List,
        "the full-client list's version folder"},
    {"patching/DownloadFlow.cpp", "GetValueOrigin", "kGameVersionKey", {"Game.Version"}, Role::List,
        "the list rule for the version folder"},
    {"core/DownloadRules.cpp", "GetValueOrigin", "configKey", {}, Role::List, "the list rule itself"},
    {"services/GLSDataCenterServer.cpp", "GetValueOrigin",
        "QStringLiteral(\"Launcher.DataCenterService.GLS\")", {"Launcher.DataCenterService.GLS"}, Role::Trust,
        "whether the copy this run fetches can be verified"},
    {"services/GLSDataCenterServer.cpp", "GetValue", "QStringLiteral(\"Launcher.DataCenterService.GLS\")",
        {"Launcher.DataCenterService.GLS"}, Role::Trust, "the data centre's address"},
    {"services/DbgSettingsViewer.cpp", "GetValue", "QStringLiteral(\"Launcher.DataCenterService.GLS\")",
        {"Launcher.DataCenterService.GLS"}, Role::Trust, "the developer viewer's data-centre request"},
    // Everything else.
    {"services/GLSDataCenterServer.cpp", "GetValue", "QStringLiteral(\"DataCenter.GameName\")",
        {"DataCenter.GameName"}, Role::Other, "the game's name in the data-centre request"},
    {"services/DbgAccountViewer.cpp", "GetValue", "QStringLiteral(\"GameName\")", {"GameName"}, Role::Other,
        "shown"},
    {"services/DbgSettingsViewer.cpp", "GetValue", "QStringLiteral(\"DataCenter.GameName\")",
        {"DataCenter.GameName"}, Role::Other, "shown"},
    {"services/DbgSettingsViewer.cpp", "GetValue", "QStringLiteral(\"DataCenter.DefaultCenter\")",
        {"DataCenter.DefaultCenter"}, Role::Other, "shown", 2},
    {"services/DbgSettingsViewer.cpp", "GetValue", "it.key()", {}, Role::Other, "every value, shown"},
    {"services/DbgSettingsViewer.cpp", "ValuesBegin", "", {}, Role::Other, "every value, shown"},
    {"services/DbgSettingsViewer.cpp", "ValuesEnd", "", {}, Role::Other, "every value, shown"},
    {"services/DbgSettingsViewer.cpp", "OverridesBegin", "", {}, Role::Other, "every override, shown"},
    {"services/DbgSettingsViewer.cpp", "OverridesEnd", "", {}, Role::Other, "every override, shown"},
    {"services/GameClientStarter.cpp", "GetValue", "key", {"ConvertedTokenList", "VIPTokenList"}, Role::Other,
        "subscription tokens"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"WorldQueue.LoginQueue.RefreshSeconds\")",
        {"WorldQueue.LoginQueue.RefreshSeconds"}, Role::Other, "a period"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"GameName\")", {"GameName"}, Role::Other,
        "the subscriptions' game, shown", 2},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"DataCenter.GameName\")",
        {"DataCenter.GameName"}, Role::Other, "the subscriptions' game"},
    {"services/GameClientStarter.cpp", "GetBoolValue", "QStringLiteral(\"Activate.Account.BuyNow\")",
        {"Activate.Account.BuyNow"}, Role::Other, "a flag"},
    {"services/GameClientStarter.cpp", "GetBoolValue", "QStringLiteral(\"Activate.Account.VIPDisplay\")",
        {"Activate.Account.VIPDisplay"}, Role::Other, "a flag"},
    {"services/GameClientStarter.cpp", "GetBoolValue", "QStringLiteral(\"Subscription.FreeToPlay\")",
        {"Subscription.FreeToPlay"}, Role::Other, "a flag"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"DataCenter.TicketRefreshInterval\")",
        {"DataCenter.TicketRefreshInterval"}, Role::Other, "a period"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"WorldQueue.LoginQueue.URL\")",
        {"WorldQueue.LoginQueue.URL"}, Role::Other, "the login queue's address"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"WorldQueue.TakeANumber.Parameters\")",
        {"WorldQueue.TakeANumber.Parameters"}, Role::Other, "the login queue's form"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"Threshold.Account.DaysLeft\")",
        {"Threshold.Account.DaysLeft"}, Role::Other, "a number"},
    {"services/GameClientStarter.cpp", "GetValue", "QStringLiteral(\"Activate.Account.DaysLeft\")",
        {"Activate.Account.DaysLeft"}, Role::Other, "a flag"},
    {"app/PatcherLocale.cpp", "GetValue", "key", {"Launcher.ThemeFile", "Launcher.TranslatorFile"},
        Role::Other, "a skin or translation file of the locale folder"},
    {"app/PatcherLocale.cpp", "TryGetValue", "QStringLiteral(\"Launcher.SupportedLocaleList\")",
        {"Launcher.SupportedLocaleList"}, Role::Other, "the languages offered"},
    {"app/Phase_Transmogrify.cpp", "GetBoolValue", "QStringLiteral(\"EnableTransmogrify\")",
        {"EnableTransmogrify"}, Role::Other, "a flag"},
    {"app/Phase_Update.cpp", "HasValue", "key", {"DisablePatch"}, Role::Other,
        "whether the patch run happens (the patch client is the suite's own library)"},
    {"app/Phase_Update.cpp", "GetValue", "key", {"DisablePatch"}, Role::Other, "the same"},
    {"app/PatcherUpdates.cpp", "TryGetValue", "QStringLiteral(\"PatchConnectRetryInterval\")",
        {"PatchConnectRetryInterval"}, Role::Other, "a period"},
    {"app/PatcherLogin.cpp", "TryGetValue", "key",
        {"URL.NewAccount", "URL.NewAccount.Steam", "URL.ForgotPassword", "URL.Account", "URL.Community",
            "URL.Support"},
        Role::Other, "web addresses, opened through the URL opener"},
    {"app/PatcherLogin.cpp", "ContainsKey", "steamKey", {"URL.NewAccount.Steam"}, Role::Other,
        "which web address"},
    {"app/PatcherLogin.cpp", "TryGetValue", "QStringLiteral(\"Launcher.LoginPhaseLinkStyle\")",
        {"Launcher.LoginPhaseLinkStyle"}, Role::Other, "a style of the links"},
    {"app/PatcherLogin.cpp", "GetBoolValue", "QStringLiteral(\"ShardTransfer.Enabled\")",
        {"ShardTransfer.Enabled"}, Role::Other, "a flag"},
    {"app/PatcherLogin.cpp", "GetBoolValue", "QStringLiteral(\"EnableTransmogrify\")", {"EnableTransmogrify"},
        Role::Other, "a flag"},
    {"app/PatcherLogin.cpp", "GetValue", "QStringLiteral(\"Product.DocumentFolder\")",
        {"Product.DocumentFolder"}, Role::Other,
        "a folder inside the documents folder, shown by the file manager on the player's click"},
    {"app/PatcherWorlds.cpp", "TryGetValue", "key", {"URL.VIPUpsell", "URL.LegendaryServerInfo"}, Role::Other,
        "web addresses, opened through the URL opener"},
    {"patching/FettleDLL.cpp", "GetGameName", "", {"DataCenter.GameName"}, Role::Other,
        "the product the patch client asks its server about"},
    {"patching/PatchFlow.cpp", "GetGameName", "", {"DataCenter.GameName"}, Role::Other, "shown"},
    {"patching/DownloadFileMultiThreaded.cpp", "GetValue", "kGameVersionKey", {"Game.Version"}, Role::Other,
        "the version a download's state file belongs to", 2},
    {"dialogs/EULADialog.cpp", "GetValue", "templateKey",
        {"Legal.Titles.KeyTemplate", "Legal.FilePaths.KeyTemplate"}, Role::Other, "key names"},
    {"dialogs/EULADialog.cpp", "TryGetValue", "key", {"Legal.<lang>.Titles", "Legal.<lang>.FilePaths"},
        Role::Other, "agreements' titles and files, confined to the launcher folder"},
    {"dialogs/EULADialog.cpp", "GetValue", "key", {"Legal.<lang>.Titles", "Legal.<lang>.FilePaths"},
        Role::Other, "the same"},
    {"dialogs/NewsFeedDisplayer.cpp", "GetValue", "QStringLiteral(\"URL.NewsFeed\")", {"URL.NewsFeed"},
        Role::Other, "the news feed's address", 2},
    {"dialogs/NewsFeedDisplayer.cpp", "GetValue", "QStringLiteral(\"Launcher.NewsFeedRefreshInSec\")",
        {"Launcher.NewsFeedRefreshInSec"}, Role::Other, "a period (at least 60 s)"},
    {"dialogs/UserSettingsDialog.cpp", "HasValue", "QStringLiteral(\"URL.DirectXSupport\")",
        {"URL.DirectXSupport"}, Role::Other, "whether the help button shows"},
    {"dialogs/UserSettingsDialog.cpp", "TryGetValue", "QStringLiteral(\"URL.DirectXSupport\")",
        {"URL.DirectXSupport"}, Role::Other, "a web address, opened through the URL opener"},
    {"core/LegacySettingsImport.cpp", "GetValue", "QStringLiteral(\"Product.DocumentFolder\")",
        {"Product.DocumentFolder"}, Role::Other, "where the older settings are looked for"},
    {"core/UserSettings.cpp", "GetValue", "QStringLiteral(\"Product.DocumentFolder\")",
        {"Product.DocumentFolder"}, Role::Other, "the settings folder inside the documents folder"},
    {"core/GLSDataCenterServerResponse.cpp", "GetDefaultDataCenterName", "", {"DataCenter.DefaultCenter"},
        Role::Other, "which data centre's worlds", 3},
    {"forms/AdViewer.cpp", "GetValue", "QStringLiteral(\"URL.BannerSource.Steam\")",
        {"URL.BannerSource.Steam"}, Role::Other, "the banner's address"},
    {"forms/AdViewer.cpp", "GetValue", "sourceKey", {"URL.BannerSource", "URL.BannerSource.Steam"},
        Role::Other, "the banner's address"},
    {"forms/AdViewer.cpp", "GetValue", "targetKey", {"URL.BannerTarget"}, Role::Other,
        "a web address, opened through the URL opener"},
    {"transfer/ShardTransfer.cpp", "GetValue", "kStoreUrlKey", {"ShardTransfer.StoreURL"}, Role::Other,
        "a web address, opened through the URL opener", 2},
    {"transfer/ShardTransfer.cpp", "GetValue", "kGuideUrlKey", {"ShardTransfer.GuideURL"}, Role::Other,
        "a web address, opened through the URL opener"},
    {"transfer/CorvaneTransferService.cpp", "GetValue", "QStringLiteral(\"ShardTransfer.ServiceURL\")",
        {"ShardTransfer.ServiceURL"}, Role::Other, "the transfer service's address"},
    // The store's own reads: the lookups answer through one another, and
    // what Config itself asks.
    {"core/Config.cpp", "TryGetValue", "key", {}, Role::Other, "GetValue answers through it"},
    {"core/Config.cpp", "ContainsKey", "key", {}, Role::Other, "HasValue answers through it"},
    {"core/Config.cpp", "GetValue", "key", {}, Role::Other, "GetBoolValue answers through it"},
    {"core/Config.cpp", "TryGetAuthenticatedValue", "key", {}, Role::Other,
        "GetAuthenticatedValue and HasAuthenticatedValue answer through it", 2},
    {"core/Config.cpp", "GetValue", "QStringLiteral(\"DataCenter.GameName\")", {"DataCenter.GameName"},
        Role::Other, "GetGameName"},
    {"core/Config.cpp", "GetValue", "QStringLiteral(\"DataCenter.DefaultCenter\")",
        {"DataCenter.DefaultCenter"}, Role::Other, "GetDefaultDataCenterName"},
    {"core/Config.cpp", "GetValue", "QStringLiteral(\"WorldQueue.PollTimer\")", {"WorldQueue.PollTimer"},
        Role::Other, "a period"},
    {"core/Config.cpp", "GetValue", "QStringLiteral(\"DataCenterBrowser.BatchWorldStatus\")",
        {"DataCenterBrowser.BatchWorldStatus"}, Role::Other, "a flag"},
    {"core/Config.cpp", "GetGameName", "", {"DataCenter.GameName"}, Role::Other,
        "the game of the bulk world-status request"},
    {"core/Config.cpp", "GetValue", "QStringLiteral(\"Launcher.DataCenterService.GLS\")",
        {"Launcher.DataCenterService.GLS"}, Role::Other, "the bulk world-status request's address"},
};

const char kAccessors[] =
    "GetValue|TryGetValue|GetBoolValue|HasValue|ContainsKey|IsOverridden|GetValueOrigin|"
    "GetAuthenticatedValue|TryGetAuthenticatedValue|HasAuthenticatedValue|IsAuthenticatedOverride|"
    "GetGameName|"
    "GetDefaultDataCenterName|ValuesBegin|ValuesEnd|OverridesBegin|OverridesEnd";
const std::set<std::string> kAuthenticatedAccessors = {
    "GetAuthenticatedValue", "TryGetAuthenticatedValue", "HasAuthenticatedValue", "IsAuthenticatedOverride"};

// One read found in a source.
struct FoundRead {
    std::string accessor;
    std::string argument; // blanks simplified
    int line = 0;
};

// `code` (CodeOf with strings kept) with every character inside a string or
// character literal marked.
std::vector<bool> LiteralMask(const QString& code)
{
    std::vector<bool> inside(static_cast<size_t>(code.size()), false);
    QChar open;
    for (int i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        if (!open.isNull()) {
            if (c == open)
                open = QChar();
            else
                inside[static_cast<size_t>(i)] = true;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            open = c;
        }
    }
    return inside;
}

// Where the parenthesis opened at `open` in `code` closes (outside the
// literals); code.size() when it never does.
int ClosingParenthesis(const QString& code, const std::vector<bool>& literal, int open)
{
    int depth = 0;
    for (int at = open; at < code.size(); ++at) {
        if (literal[static_cast<size_t>(at)])
            continue;
        if (code[at] == QLatin1Char('('))
            ++depth;
        else if (code[at] == QLatin1Char(')') && --depth == 0)
            return at;
    }
    return int(code.size());
}

// Whether the accessor's name at `name`, its parameters opening at `open`,
// is its own declaration or definition in Config's sources: a body follows
// the parameters, or the line declares it ("static ...;").
bool IsAccessorDeclaration(const QString& code, const std::vector<bool>& literal, int name, int open)
{
    int after = ClosingParenthesis(code, literal, open) + 1;
    const QString rest = code.mid(after, 40).simplified();
    if (rest.startsWith(QLatin1Char('{')) || rest.startsWith(QLatin1String("const {")) ||
        rest.startsWith(QLatin1String("noexcept {")))
        return true;
    const int line = int(code.lastIndexOf(QLatin1Char('\n'), name)) + 1;
    const QString before = code.mid(line, name - line).simplified();
    return rest.startsWith(QLatin1Char(';')) && before.startsWith(QLatin1String("static ")) &&
        !before.contains(QLatin1Char('=')) && !before.contains(QLatin1Char('('));
}

// Every read of the store in `text`: each call of an accessor's name (also
// unqualified, through an instance, or taken as a pointer) outside the
// comments and literals, with its first argument. In Config's own sources
// (`own`) the accessors' declarations and definitions are no reads.
std::vector<FoundRead> ConfigReadsIn(const QString& text, bool own = false)
{
    const QString code = CodeOf(text, true);
    const std::vector<bool> literal = LiteralMask(code);
    static const QRegularExpression call(QStringLiteral("\\b(%1)\\b").arg(QLatin1String(kAccessors)));
    std::vector<FoundRead> found;
    QRegularExpressionMatchIterator matches = call.globalMatch(code);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (literal[static_cast<size_t>(match.capturedStart())])
            continue;
        FoundRead read;
        read.accessor = match.captured(1).toStdString();
        read.line = code.left(match.capturedStart()).count(QLatin1Char('\n')) + 1;
        int at = match.capturedEnd();
        while (at < code.size() && code[at].isSpace())
            ++at;
        if (at >= code.size() || code[at] != QLatin1Char('(')) {
            read.argument = "<not called: " + code.mid(at, 20).simplified().toStdString() + ">";
            found.push_back(read);
            continue;
        }
        if (own && IsAccessorDeclaration(code, literal, match.capturedStart(), at))
            continue;
        int depth = 0;
        QString argument;
        for (++at; at < code.size(); ++at) {
            const QChar c = code[at];
            const bool inLiteral = literal[static_cast<size_t>(at)];
            if (!inLiteral && (c == QLatin1Char('(') || c == QLatin1Char('{') || c == QLatin1Char('[')))
                ++depth;
            else if (!inLiteral &&
                (c == QLatin1Char(')') || c == QLatin1Char('}') || c == QLatin1Char(']'))) {
                if (depth == 0)
                    break;
                --depth;
            } else if (!inLiteral && depth == 0 && c == QLatin1Char(','))
                break;
            argument += c;
        }
        read.argument = argument.simplified().toStdString();
        found.push_back(read);
    }
    return found;
}

bool IsConfigOwnSource(const QString& file)
{
    return file == QLatin1String("core/Config.cpp") || file == QLatin1String("core/Config.h");
}

// The keys of the Run role.
std::set<QString> RunKeys()
{
    std::set<QString> keys;
    for (const ConfigRead& read : kConfigReads)
        if (read.role == Role::Run)
            for (const char* key : read.keys)
                keys.insert(QString::fromLatin1(key).toLower());
    return keys;
}

// The problems of one source against the inventory: a read that is not
// listed, a read of the Run role through a lookup that takes every origin, a
// list's address in a source that does not apply the list rule, a Run key
// spelled in a source where no listed read names it; `matched` counts the
// rows met.
std::vector<std::string> ConfigReadProblems(
    const QString& file, const QString& text, std::map<int, int>& matched)
{
    std::vector<std::string> problems;
    const std::string name = file.toStdString();
    for (const FoundRead& read : ConfigReadsIn(text, IsConfigOwnSource(file))) {
        int row = -1;
        for (int i = 0; i < int(std::size(kConfigReads)); ++i) {
            const ConfigRead& listed = kConfigReads[i];
            if (name == listed.file && read.accessor == listed.accessor && read.argument == listed.argument)
                row = i;
        }
        const std::string where =
            name + ":" + std::to_string(read.line) + ": " + read.accessor + "(" + read.argument + ")";
        if (row < 0) {
            problems.push_back(where + ": a configuration read that is not in the inventory");
            continue;
        }
        ++matched[row];
        const ConfigRead& listed = kConfigReads[row];
        if (listed.role == Role::Run && kAuthenticatedAccessors.count(read.accessor) == 0)
            problems.push_back(where + ": chooses what is run, but takes every origin");
    }
    // A list's address is judged by the list rule in its own source.
    const QString code = CodeOf(text, false);
    for (const ConfigRead& listed : kConfigReads) {
        if (listed.role != Role::List || name != listed.file || name == "core/DownloadRules.cpp")
            continue;
        if (!code.contains(QLatin1String("IsAuthenticatedList(")))
            problems.push_back(name + ": reads a download list's address but never applies the list rule");
    }
    // A Run key spelled where no listed read of this source names it.
    const std::set<QString> runKeys = RunKeys();
    static const QRegularExpression literal(QStringLiteral("\"([^\"\\n]*)\""));
    const QString withStrings = CodeOf(text, true);
    QRegularExpressionMatchIterator literals = literal.globalMatch(withStrings);
    while (literals.hasNext()) {
        const QRegularExpressionMatch match = literals.next();
        const QString key = match.captured(1).toLower();
        if (runKeys.count(key) == 0)
            continue;
        bool named = false;
        for (const ConfigRead& listed : kConfigReads)
            for (const char* k : listed.keys)
                named = named || (name == listed.file && QString::fromLatin1(k).toLower() == key);
        if (!named)
            problems.push_back(name + ":" +
                std::to_string(withStrings.left(match.capturedStart()).count(QLatin1Char('\n')) + 1) +
                ": names the key " + match.captured(1).toStdString() +
                ", which chooses what is run, outside the inventory");
    }
    return problems;
}

// Ways around the rule the scan must flag, each as a new source of its own.
const char* const kPlantedAround[] = {
    "QString p = Config::GetValue(QStringLiteral(\"GameClient.WIN32.Filename\"));",
    "Config::TryGetValue(QStringLiteral(\"GameClient.WIN32.ArgTemplate\"), t);",
    "const QString p = Config::GetInstance()->GetValue(k);",
    "auto read = &Config::GetValue; const QString p = read(k);",
    "QString p = Config :: GetValue\n(\n  k );",
    "const char* key = \"GameClient.Arg.bugurl\";",
    "if (Config::ContainsKey(QStringLiteral(\"GameClient.ResetGraphicsArg\"))) run();",
    "for (auto it = Config::ValuesBegin(); it != Config::ValuesEnd(); ++it) args << *it;",
};
// Ways around the rule inside a source the inventory lists, each added to
// that source as it stands: a further read spelled as a listed one (its key
// from a variable), and a read in Config's own source.
const struct {
    const char* file;
    const char* code;
} kPlantedInListed[] = {
    {"services/GameClientStarter.cpp",
        "\nQString SneakClient()\n{\n    const QString key = QStringLiteral(\"GameClient.WIN32\") + "
        "QStringLiteral(\".Filename\");\n    return Config::GetValue(key);\n}\n"},
    {"core/Config.cpp",
        "\nQString Config::ClientProgram()\n{\n    return "
        "GetValue(QStringLiteral(\"GameClient.WIN32.Filename\"));"
        "\n}\n"},
    {"core/Config.cpp",
        "\nQString Config::ClientProgram()\n{\n    const QString key = QStringLiteral(\"GameClient.\") + "
        "QStringLiteral(\"Filename\");\n    QString value;\n    return TryGetValue(key, value) ? value : "
        "QString();\n}\n"},
};
// Code the scan must let through: comments and strings that only name a read.
const char* const kPlantedClean[] = {
    "// Config::GetValue(QStringLiteral(\"x\")) in a comment",
    "/* Config::TryGetValue(k, v) */ int x = 0;",
    "qWarning() << \"Config::GetValue(k) in a string\";",
    "const QString s = QStringLiteral(\"GetValue(\");",
};

// Every read of the configuration store in the launcher's sources is in
// the inventory with its role; each read that chooses the game client's
// program or arguments takes only authenticated origins; each download
// list's address is judged by the list rule; no key that chooses what is run
// is spelled where the inventory does not list a read of it. Every row is
// met. Planted ways around the rule are flagged, planted clean code is not.
TEST(ConfigTrust, EveryConfigurationReadIsInTheInventoryWithItsOriginRule)
{
    for (const char* planted : kPlantedAround) {
        SCOPED_TRACE(planted);
        std::map<int, int> matched;
        EXPECT_FALSE(
            ConfigReadProblems(QStringLiteral("app/Planted.cpp"), QString::fromUtf8(planted), matched)
                .empty())
            << "not flagged";
    }
    for (const char* planted : kPlantedClean) {
        SCOPED_TRACE(planted);
        std::map<int, int> matched;
        EXPECT_EQ(ConfigReadProblems(QStringLiteral("app/Planted.cpp"), QString::fromUtf8(planted), matched),
            std::vector<std::string>());
    }
    std::map<int, int> matched;
    std::map<QString, QString> sources;
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            sources[file] = text;
            for (const std::string& problem : ConfigReadProblems(file, text, matched))
                ADD_FAILURE() << problem;
        });
    EXPECT_GT(read, 100);
    for (int i = 0; i < int(std::size(kConfigReads)); ++i)
        EXPECT_EQ(matched[i], kConfigReads[i].count)
            << "a row its source holds another number of times: " << kConfigReads[i].file << " "
            << kConfigReads[i].accessor << "(" << kConfigReads[i].argument << ")";
    for (const auto& planted : kPlantedInListed) {
        SCOPED_TRACE(std::string(planted.file) + planted.code);
        const QString file = QString::fromLatin1(planted.file);
        ASSERT_EQ(sources.count(file), 1u);
        std::map<int, int> counted;
        std::vector<std::string> problems =
            ConfigReadProblems(file, sources[file] + QString::fromUtf8(planted.code), counted);
        for (int i = 0; i < int(std::size(kConfigReads)); ++i) {
            if (QLatin1String(kConfigReads[i].file) == file && counted[i] != kConfigReads[i].count)
                problems.push_back("a row held another number of times");
        }
        EXPECT_FALSE(problems.empty()) << "not flagged";
    }
}

// --- The trust table ----------------------------------------------------------------------

const QString kTicket = QStringLiteral("TkT-trust-51");
const QString kLogin = QStringLiteral("10.0.0.1:9000");

std::string XmlEntry(const std::string& key, const std::string& value, bool authoritative = false)
{
    return "<add key=\"" + key + "\" value=\"" + value + "\"" +
        (authoritative ? " authoritative=\"true\"" : "") + "/>\n";
}

std::string JsonEntry(const std::string& key, const std::string& value, bool authoritative = false)
{
    if (authoritative)
        return ", \"" + key + "\": {\"value\": \"" + value + "\", \"authoritative\": true}";
    return ", \"" + key + "\": \"" + value + "\"";
}

// One configuration: its entries by key.
using Entries = std::vector<std::pair<std::string, std::string>>;

// The keys of one group: what the installation's own file names, and what
// another origin names for the same keys.
struct KeyGroup {
    const char* name;
    Entries installation;
    Entries other;
    bool legacy; // the player chose the legacy client
    // The arguments the stand-in gets from the installation's entries alone
    // (the reset argument, which comes last, left out).
    QStringList installationArguments;
    // What the other origin's entries start, when taken: "evil" with these
    // arguments (the same).
    QStringList otherArguments;
};

const std::string kEvil = "evil";
const std::string kAllPlaceholders = "{CRASHRECEIVER} {UPLOADTHROTTLE} {BUGURL} {SUPPORTURL} "
                                     "{SUPPORTSERVICEURL} {AUTHSERVERURL} {GLSTICKETLIFETIME}";

std::vector<KeyGroup> KeyGroups()
{
    return {
        // Every key of the current names; the installation names some of the
        // placeholders' values and the arguments before the template only,
        // so the other origin both replaces values and fills missing ones.
        {"current keys",
            {{"GameClient.WIN32.Filename", "nimraclient"},
                {"GameClient.WIN32.ArgTemplate", "-t {GLS} " + kAllPlaceholders},
                {"GameClient.Arg.crashreceiver", "crash.example"}, {"GameClient.Arg.bugurl", "bug.example"},
                {"GameClient.Arg.glsticketlifetime", "7200"},
                {"GameClient.WIN32.Arg.additionalpreargs", "--pre"}},
            {{"GameClient.WIN32.Filename", kEvil},
                {"GameClient.WIN32.ArgTemplate", "--evil-template {GLS} " + kAllPlaceholders},
                {"GameClient.Arg.crashreceiver", "--evil-crash"},
                {"GameClient.Arg.DefaultUploadThrottleMbps", "--evil-throttle"},
                {"GameClient.Arg.bugurl", "--evil-bug"}, {"GameClient.Arg.supporturl", "--evil-support"},
                {"GameClient.Arg.supportserviceurl", "--evil-service"},
                {"GameClient.Arg.authserverurl", "--evil-auth"},
                {"GameClient.Arg.glsticketlifetime", "--evil-lifetime"},
                {"GameClient.WIN32.Arg.additionalpreargs", "--evil-pre"},
                {"GameClient.WIN32.Arg.additionalargs", "--evil-post"},
                {"GameClient.ResetGraphicsArg", "--evil-reset"}},
            false,
            {QStringLiteral("--pre"), QStringLiteral("-t"), kTicket, QStringLiteral("crash.example"),
                QStringLiteral("bug.example"), QStringLiteral("7200")},
            {QStringLiteral("--evil-pre"), QStringLiteral("--evil-template"), kTicket,
                QStringLiteral("--evil-crash"), QStringLiteral("--evil-throttle"),
                QStringLiteral("--evil-bug"), QStringLiteral("--evil-support"),
                QStringLiteral("--evil-service"), QStringLiteral("--evil-auth"),
                QStringLiteral("--evil-lifetime"), QStringLiteral("--evil-post")}},
        // The older keys, where the installation names only those: the
        // other origin's older keys, and current keys the installation
        // lacks.
        {"older keys",
            {{"GameClient.Filename", "nimraclient --old"}, {"GameClient.ArgTemplate", "-o {2} {1}"}},
            {{"GameClient.Filename", kEvil + " --evil-old"}, {"GameClient.ArgTemplate", "--evil-older {2}"}},
            false, {QStringLiteral("--old"), QStringLiteral("-o"), kTicket, kLogin},
            {QStringLiteral("--evil-old"), QStringLiteral("--evil-older"), kTicket}},
        {"older keys, current ones added",
            {{"GameClient.Filename", "nimraclient --old"}, {"GameClient.ArgTemplate", "-o {2} {1}"}},
            {{"GameClient.WIN32.Filename", kEvil}, {"GameClient.WIN32.ArgTemplate", "--evil-template {GLS}"}},
            false, {QStringLiteral("--old"), QStringLiteral("-o"), kTicket, kLogin},
            {QStringLiteral("--evil-template"), kTicket}},
        // The legacy client the player chose.
        {"legacy client",
            {{"GameClient.WIN32.Filename", "nimraclient"}, {"GameClient.WIN32.ArgTemplate", "-t {GLS}"}},
            {{"GameClient.WIN32Legacy.Filename", kEvil}}, true, {QStringLiteral("-t"), kTicket},
            {QStringLiteral("-t"), kTicket}},
    };
}

// Where the other origin's entries come from.
enum class Transport {
    InstallationFile, // the installation's own file
    VerifiedHttps, // data centre and copy over verified HTTPS
    PlainHttp, // data centre and copy over plain HTTP
    HttpsDataCentrePlainCopy, // the reply over HTTPS names a copy over plain HTTP
    AddressFromPlainCopy, // both over HTTPS, the data centre's address from a plain copy
    PlainHttpAuthoritative, // over plain HTTP, each entry authoritative
};

struct TransportRow {
    const char* name;
    Transport transport;
    bool authenticated;
};
const TransportRow kTransports[] = {
    {"the installation's own file", Transport::InstallationFile, true},
    {"verified HTTPS", Transport::VerifiedHttps, true},
    {"plain HTTP", Transport::PlainHttp, false},
    {"a verified reply naming a plain-HTTP copy", Transport::HttpsDataCentrePlainCopy, false},
    {"verified HTTPS from an address a plain-HTTP copy chose", Transport::AddressFromPlainCopy, false},
    {"plain HTTP, authoritative entries", Transport::PlainHttpAuthoritative, false},
};

class ConfigTrustLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    TrustTestCa m_trust;
    ScriptedPrompter m_prompter;
    LocaleManager m_locales;
};

// What one start did.
struct StartResult {
    bool launched = false; // ClientLaunched(true)
    bool standInRan = false;
    QStringList standInArguments;
    bool evilRan = false;
    QStringList evilArguments;
    QStringList warnings;
};

// The installation with the stand-in as "nimraclient" and "evil", a script
// that writes its arguments to "evil-ran"; the operator's copy or the
// installation's file holding `group.other` as `row` says; the starter
// logged in for world 0. Starts the game client and says what ran.
StartResult StartThrough(const KeyGroup& group, const TransportRow& row)
{
    StartResult result;
    GameServicesScenario scenario;
    scenario.worlds = R"([{"name": "Alpha", "order": 1, "chat_server_url": "chat.example:2900",
        "status": {"loginservers": ["10.0.0.1:9000"]}}])";
    scenario.tlsCert = "server";
    std::string local;
    for (const auto& [key, value] : group.installation)
        local += XmlEntry(key, value);
    local += XmlEntry("GameClient.ResetGraphicsArg", "--reset");
    std::string served;
    for (const auto& [key, value] : group.other) {
        if (row.transport == Transport::InstallationFile)
            local += XmlEntry(key, value, true);
        else
            served += JsonEntry(key, value, row.transport == Transport::PlainHttpAuthoritative);
    }
    switch (row.transport) {
    case Transport::InstallationFile:
    case Transport::PlainHttp:
    case Transport::PlainHttpAuthoritative: break;
    case Transport::VerifiedHttps: scenario.dataCenterOverTls = true; break;
    case Transport::HttpsDataCentrePlainCopy:
        scenario.dataCenterOverTls = true;
        scenario.datacenterExtra =
            R"(, "launcher_configuration_server": "{http_base}/config/launcher.config")";
        break;
    case Transport::AddressFromPlainCopy:
        served += JsonEntry(
            "Launcher.DataCenterService.GLS", "{https_base}" + GameServicesFixture::kDataCenterPath);
        break;
    }
    scenario.launcherConfig = served;
    scenario.localConfig = local;
    GameServicesFixture services(scenario, TrustTestCa::FixtureDir().toStdString());
    EXPECT_TRUE(services.Ready()) << services.Error().toStdString();
    if (!services.Ready())
        return result;
    if (row.transport == Transport::AddressFromPlainCopy) {
        // The next round goes where the plain copy said, over HTTPS.
        EXPECT_EQ(Config::GetValue(QStringLiteral("Launcher.DataCenterService.GLS")),
            QString::fromStdString(services.Operator().TlsUrl(GameServicesFixture::kDataCenterPath)));
        EXPECT_TRUE(services.ApplyDataCenterReply(services.Operator(), true))
            << services.Error().toStdString();
    }
    EXPECT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();

    const QString folder = services.ProgramDir();
    EXPECT_TRUE(GameClientStandIn::InstallAs(folder + QStringLiteral("/nimraclient")));
    QFile evil(folder + QStringLiteral("/evil"));
    EXPECT_TRUE(evil.open(QIODevice::WriteOnly));
    evil.write("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/evil-ran\"\n");
    evil.close();
    EXPECT_TRUE(
        evil.setPermissions(evil.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    const QString record = folder + QStringLiteral("/record.json");
    ScopedEnv recordEnv("ELD_TEST_GAME_CLIENT_RECORD", record.toStdString());
    UserSettings::SetUseLegacyClient(group.legacy);
    UserSettings::SetResetGraphics(true);

    MessageRecorder messages(MessageRecorder::Forward::No);
    GameClientStarter starter;
    QObject::connect(&starter, &GameClientStarter::ClientLaunched, &starter,
        [&result](bool ok) { result.launched = result.launched || ok; });
    starter.m_strSubscriptionName = QStringLiteral("Gold");
    starter.m_strLoginServer = kLogin;
    starter.m_strTicket = kTicket;
    starter.m_nWorldIndex = 0;
    starter.StartClient_LaunchClient(0);
    GameClientStandIn::Record seen;
    const QString evilRecord = folder + QStringLiteral("/evil-ran");
    (void)WaitUntil([&] { return QFileInfo::exists(record) || QFileInfo::exists(evilRecord); }, 5000);
    // A moment more: a second program would have started by now.
    (void)WaitUntil([] { return false; }, 30);
    result.standInRan = QFileInfo::exists(record) && GameClientStandIn::WaitForRecord(record, seen, 0);
    result.standInArguments = seen.arguments;
    QFile ran(evilRecord);
    result.evilRan = ran.open(QIODevice::ReadOnly);
    if (result.evilRan)
        result.evilArguments = QString::fromUtf8(ran.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.warnings = messages.Texts(QtWarningMsg);
    UserSettings::SetResetGraphics(false);
    return result;
}

// Every key that chooses the game client's program or arguments, from every
// origin, through the real data-centre client and the real starter: from
// the installation's file and a verified copy the value takes effect (the
// program "evil" runs with the other origin's arguments); from a plain-HTTP
// copy, a verified reply that names a plain copy, a data-centre address a
// plain copy chose, and authoritative plain entries, nothing the other
// origin names is run or passed: the stand-in runs with the installation's
// own arguments, and the log names the keys passed over.
TEST_F(ConfigTrustLaunch, NothingAnUnauthenticatedOriginNamesIsRun)
{
    std::set<QString> covered;
    for (const KeyGroup& group : KeyGroups()) {
        for (const auto& [key, value] : group.other)
            covered.insert(QString::fromStdString(key).toLower());
        for (const TransportRow& row : kTransports) {
            SCOPED_TRACE(std::string(group.name) + " from " + row.name);
            m_prompter.AnswerNextBox(QMessageBox::Yes); // the reset question
            const StartResult result = StartThrough(group, row);
            EXPECT_TRUE(result.launched);
            // The reset argument the player asked for, last: the other
            // origin's where taken and named.
            bool otherReset = false;
            for (const auto& [key, value] : group.other)
                otherReset = otherReset || key == "GameClient.ResetGraphicsArg";
            if (row.authenticated) {
                EXPECT_TRUE(result.evilRan);
                EXPECT_FALSE(result.standInRan);
                EXPECT_EQ(result.evilArguments,
                    group.otherArguments +
                        QStringList{otherReset ? QStringLiteral("--evil-reset") : QStringLiteral("--reset")});
                continue;
            }
            EXPECT_FALSE(result.evilRan) << result.evilArguments.join(' ').toStdString();
            EXPECT_TRUE(result.standInRan);
            EXPECT_EQ(result.standInArguments,
                group.installationArguments + QStringList{QStringLiteral("--reset")});
            for (const QString& argument : result.standInArguments)
                EXPECT_FALSE(argument.contains(QLatin1String("evil"))) << argument.toStdString();
            const QString warned = result.warnings.join('\n');
            for (const auto& [key, value] : group.other)
                EXPECT_TRUE(warned.contains(QString::fromStdString(key))) << key << " not logged";
        }
    }
    // The table covers every key the inventory lists as choosing what is run.
    for (const QString& key : RunKeys())
        EXPECT_EQ(covered.count(key), 1u) << key.toStdString() << " has no row";
}

// What the game services send for the template's placeholders (the
// subscription's name, the world's login and chat servers, the ticket) may
// come over plain HTTP: each stays the value of its option, never an option
// of its own. A value that would begin an argument as an option ('-') fails
// the start with a message that names what sent it (never the ticket), and
// nothing runs; a '-' inside a value starts the client as sent.
TEST_F(ConfigTrustLaunch, AValueTheGameServicesSentNeverBecomesAnOptionOfItsOwn)
{
    GameServicesScenario scenario;
    scenario.worlds = R"([{"name": "Alpha", "order": 1, "chat_server_url": "--evil-chat",
        "status": {"loginservers": ["--evil-login"]}}])";
    scenario.localConfig = XmlEntry("GameClient.WIN32.Filename", "nimraclient") +
        XmlEntry("GameClient.WIN32.ArgTemplate",
            "-a {SUBSCRIPTION} -h {LOGIN} --glsticketdirect {GLS} --chatserver {CHAT}");
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    ASSERT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();
    const QString folder = services.ProgramDir();
    ASSERT_TRUE(GameClientStandIn::InstallAs(folder + QStringLiteral("/nimraclient")));
    GLSWorld& world = Config::GetGLSDataCenterResponse()->AccessWorld(0);
    // As the data centre sent them.
    const QString sentChat = world.ChatServerUrl;
    EXPECT_EQ(sentChat, QStringLiteral("--evil-chat"));
    const QString sentLogin = world.m_status.m_urlLoginServers.value(0);
    EXPECT_EQ(sentLogin, QStringLiteral("--evil-login"));

    const struct {
        const char* what;
        QString subscription, login, ticket, chat;
        bool starts;
    } rows[] = {
        {"the world's chat server", QStringLiteral("sub-1"), kLogin, kTicket, sentChat, false},
        {"the world's login server", QStringLiteral("sub-1"), sentLogin, kTicket,
            QStringLiteral("chat.example:2900"), false},
        {"the subscription's name", QStringLiteral("-evil-sub"), kLogin, kTicket,
            QStringLiteral("chat.example:2900"), false},
        {"the ticket", QStringLiteral("sub-1"), kLogin, QStringLiteral("--evil-ticket"),
            QStringLiteral("chat.example:2900"), false},
        {"'-' inside every value", QStringLiteral("sub-1"), QStringLiteral("login-1.example:9000"),
            QStringLiteral("TkT-x-"), QStringLiteral("chat-1.example:2900"), true},
    };
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString record = folder + QStringLiteral("/record-%1.json").arg(run++);
        ScopedEnv recordEnv("ELD_TEST_GAME_CLIENT_RECORD", record.toStdString());
        world.ChatServerUrl = row.chat;
        MessageRecorder messages(MessageRecorder::Forward::No);
        GameClientStarter starter;
        QStringList events;
        QObject::connect(&starter, &GameClientStarter::ClientLaunched, &starter,
            [&events](bool ok, const QString& text) { events << QStringLiteral("%1 %2").arg(ok).arg(text); });
        starter.m_strSubscriptionName = row.subscription;
        starter.m_strLoginServer = row.login;
        starter.m_strTicket = row.ticket;
        starter.m_nWorldIndex = 0;
        starter.StartClient_LaunchClient(0);
        GameClientStandIn::Record seen;
        if (row.starts) {
            EXPECT_EQ(events, QStringList{QStringLiteral("1 ")});
            ASSERT_TRUE(GameClientStandIn::WaitForRecord(record, seen));
            EXPECT_EQ(seen.arguments,
                (QStringList{"-a", row.subscription, "-h", row.login, "--glsticketdirect", row.ticket,
                    "--chatserver", row.chat}));
            continue;
        }
        EXPECT_EQ(events,
            QStringList{QStringLiteral("0 Failed to start client - the game services sent an argument that "
                                       "is an option!")});
        EXPECT_FALSE(GameClientStandIn::WaitForRecord(record, seen, 300)) << "nothing runs";
        const QString warned = messages.Texts(QtWarningMsg).join('\n');
        EXPECT_TRUE(warned.contains(QLatin1String(row.what))) << warned.toStdString();
        EXPECT_FALSE(warned.contains(QStringLiteral("--evil-ticket"))) << "the ticket stays unsaid";
    }
}

// The program run is the game client, never one of the suite's own: by
// name (any letter case, any of the suite's programs and modules, a shared
// library), through a link or a second name of one of them, even from the
// installation's own file. Nothing runs, and the start fails.
TEST_F(ConfigTrustLaunch, TheSuitesOwnProgramsAreNeverStartedAsTheGameClient)
{
    GameServicesScenario scenario;
    scenario.worlds = R"([{"name": "Alpha", "order": 1, "status": {"loginservers": ["10.0.0.1:9000"]}}])";
    scenario.localConfig = XmlEntry("GameClient.WIN32.ArgTemplate", "{GLS}");
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    ASSERT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();
    const QString folder = services.ProgramDir();
    // Each of the suite's programs where the installation keeps it: a
    // script that says it ran.
    QStringList programs = suite_programs::FileNames();
    for (const QString& program : programs) {
        QFile file(folder + QLatin1Char('/') + program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/suite-ran\"\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(file.permissions() | QFile::ExeOwner));
    }
    ASSERT_EQ(::link(QFile::encodeName(folder + QStringLiteral("/rundll32")).constData(),
                  QFile::encodeName(folder + QStringLiteral("/client-hardlink")).constData()),
        0);
    ASSERT_TRUE(
        QFile::link(folder + QStringLiteral("/libRenewer.so"), folder + QStringLiteral("/client-link")));
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("bin")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../uihelper"), folder + QStringLiteral("/bin/client")));
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), folder + QStringLiteral("/self")));
    ASSERT_EQ(::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
                  QFile::encodeName(folder + QStringLiteral("/self-hardlink")).constData()) == 0 ||
            errno == EXDEV,
        true);
    QStringList names = programs;
    names << QStringLiteral("RUNDLL32") << QStringLiteral("Rundll32.") << QStringLiteral("libfettle.so.1")
          << QStringLiteral("extra.so") << QStringLiteral("client-hardlink") << QStringLiteral("client-link")
          << QStringLiteral("bin/client") << QStringLiteral("sub/NimraLauncher")
          << QStringLiteral("rundll32 libRenewer.so,RunCommand perl -e 1");
    if (QFileInfo::exists(folder + QStringLiteral("/self-hardlink")))
        names << QStringLiteral("self-hardlink");
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        Config::SetValue(QStringLiteral("GameClient.WIN32.Filename"), name, true, Config::ValueOrigin::Local);
        GameClientStarter starter;
        QStringList events;
        QObject::connect(&starter, &GameClientStarter::ClientLaunched, &starter,
            [&events](bool ok, const QString& text) { events << QStringLiteral("%1 %2").arg(ok).arg(text); });
        starter.m_strTicket = kTicket;
        starter.m_strLoginServer = kLogin;
        starter.m_nWorldIndex = 0;
        starter.StartClient_LaunchClient(0);
        EXPECT_EQ(
            events, QStringList{QStringLiteral("0 Failed to start client - invalid game client file name!")});
        EXPECT_TRUE(m_prompter.FileRequests().empty()) << "the player is not asked for another program";
    }
    EXPECT_FALSE(WaitUntil([&] { return QFileInfo::exists(folder + QStringLiteral("/suite-ran")); }, 300));
    // A copy of a program is no second name: "self" is another file, and starts.
    QString why;
    EXPECT_FALSE(suite_programs::IsSuiteProgram(folder, QStringLiteral("self"), &why)) << why.toStdString();
}

} // namespace
