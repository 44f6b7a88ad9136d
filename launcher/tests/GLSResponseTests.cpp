// The data-centre reply without a server: server addresses, world names and
// qualifiers, the world lookup, the reply's shapes, the default data centre,
// world status documents (one world and bulk) and the access-role rule.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GameSubscription.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

// A reply for the data centre "Nimra" with the worlds Alpha [EN-RP] and Beta.
const QByteArray kReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<GetDatacentersResponse xmlns=\"http://www.nimra.example/SE/GLS\"><GetDatacentersResult>"
    "<Datacenter><Name>Nimra</Name><AuthServer>https://auth.example/Service.asmx</AuthServer>"
    "<PatchServer>patch.example:6015</PatchServer>"
    "<LauncherConfigurationServer>http://cfg.example/launcher.config"
    "</LauncherConfigurationServer><Worlds>"
    "<World><Name>Alpha [EN-RP]</Name><Order>2</Order><Language>EN</Language></World>"
    "<World><Name>Beta</Name></World></Worlds></Datacenter>"
    "</GetDatacentersResult></GetDatacentersResponse></soap:Body></soap:Envelope>";

// A Config whose default data centre is "Nimra", and a response read from
// `reply`.
class Reply : public ::testing::Test {
protected:
    // The default data centre is set to "Nimra", the name the replies in this file give the data
    // centre whose auth server and worlds the response exposes.
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_config.IsValid());
        Config::SetValue(QStringLiteral("DataCenter.DefaultCenter"), QStringLiteral("Nimra"), false);
    }

    // m_response lives for the whole test, so each call reads into the same object that earlier
    // calls filled.
    bool Read(const QByteArray& reply) { return m_response.ReadXML(reply); }

    TempConfig m_config;
    GLSDataCenterServerResponse m_response;
};

// A "host:port" text gives no scheme. A port that is not a number, or is out of range as 99999 is,
// becomes 0. Text with a scheme is read as a full URL. A bare name with no colon ends up as the
// URL's path, with an empty host.
TEST(GLSParseServer, HostPortOrWholeAddress)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"patch.example:6015", "", "patch.example", 6015, ""},
        {"127.0.0.1:6015", "", "127.0.0.1", 6015, ""},
        {"patch.example:port", "", "patch.example", 0, ""},
        {"patch.example:99999", "", "patch.example", 0, ""},
        {"patch.example::6015", "", "patch.example", 6015, ""}, // empty pieces are dropped
        {"http://patch.example:8080/files", "http", "patch.example", 8080, "/files"},
        // With a scheme and no port the text is an address, not host "http".
        {"http://patch.example/files", "http", "patch.example", -1, "/files"},
        {"https://patch.example", "https", "patch.example", -1, ""},
        {"patch.example", "", "", -1, "patch.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QUrl url = GLSDataCenterServerResponse::ParseServer(QLatin1String(c.text));
        EXPECT_EQ(url.scheme(), QLatin1String(c.scheme));
        EXPECT_EQ(url.host(), QLatin1String(c.host));
        // QUrl reports -1 when no port is set. So -1 rows mean no port was given, while 0 rows
        // mean the port text was unusable.
        EXPECT_EQ(url.port(), c.port);
        EXPECT_EQ(url.path(), QLatin1String(c.path));
    }
}

// The first "[...]" pair becomes the qualifiers and the rest is simplified. For example, "
// Alpha\t[EN]  RP " gives "Alpha RP" and "EN", and "A [b] [c]" takes only "b", leaving "A [c]".
// Without an opening bracket followed by a closing one, the text passes through as the name
// untouched.
TEST(GLSSplitNameAndQualifiers, BracketsAndSimplifying)
{
    struct Case {
        const char* full;
        const char* name;
        const char* qualifiers; // "old" when they stay as they were
    };
    const Case cases[] = {
        {"Alpha [Beta] Gamma", "Alpha Gamma", "Beta"},
        {"Alpha [Beta", "Alpha [Beta", "old"},
        {"[Beta]", "", "Beta"},
        {"  Alpha  Gamma ", "  Alpha  Gamma ", "old"}, // no brackets: not simplified
        {" Alpha\t[EN]  RP ", "Alpha RP", "EN"},
        {"Alpha [] x", "Alpha x", ""},
        {"Alpha ]x[ y", "Alpha ]x[ y", "old"},
        {"A [b] [c]", "A [c]", "b"},
        {"", "", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full);
        // The starting values show which outputs get written. The name is written on every row,
        // even as "" for empty input. The qualifiers are written only when a bracket pair is
        // found.
        QString name = QStringLiteral("unset");
        QString qualifiers = QStringLiteral("old");
        SplitNameAndQualifiers(QLatin1String(c.full), name, qualifiers);
        EXPECT_EQ(name, QLatin1String(c.name));
        EXPECT_EQ(qualifiers, QLatin1String(c.qualifiers));
    }
}

// Worlds are stored under their names without qualifiers. The query's own name part is then
// compared exactly and case-sensitively. So " Alpha" keeps its space (no brackets, no
// simplifying), and "[Alpha]" has an empty name part, so neither matches.
TEST_F(Reply, FindWorldIndexTakesTheNamePartExactly)
{
    ASSERT_TRUE(Read(kReply));
    const std::pair<const char*, int> cases[] = {
        {"Alpha", 0},
        {"Alpha [Beta]", 0},
        {"Alpha [EN-RP]", 0},
        {"Beta", 1},
        {"alpha", -1},
        {"ALPHA [EN-RP]", -1},
        {" Alpha", -1},
        {"", -1},
        {"[Alpha]", -1},
        {"Gamma", -1},
    };
    for (const auto& [name, index] : cases)
        EXPECT_EQ(m_response.FindWorldIndex(QLatin1String(name)), index) << name;
}

// Datacenter elements are found at any depth by local name, ignoring namespace prefixes, but
// element names are case-sensitive. World is taken only as a direct child of Worlds, so "Hidden"
// inside Group is not listed. A read succeeds when the default "Nimra" data centre was read before
// any XML error.
TEST_F(Reply, ReplyShapes)
{
    struct Case {
        const char* name;
        QByteArray body;
        bool result;
        const char* authServer; // of "Nimra"
        QStringList worlds;
    };
    const Case cases[] = {
        {"the usual reply", kReply, true, "https://auth.example/Service.asmx", {"Alpha", "Beta"}},
        {"no envelope at all",
            "<Datacenter><Name>Nimra</Name><AuthServer>http://a/</AuthServer></Datacenter>", true,
            "http://a/", {}},
        {"nested deeply, prefixes ignored",
            "<a><b><c><d><x:Datacenter xmlns:x=\"urn:x\"><x:Name>Nimra</x:Name><x:AuthServer>http://deep/"
            "</x:AuthServer></x:Datacenter></d></c></b></a>",
            true, "http://deep/", {}},
        {"a later data centre of the same name replaces the earlier",
            "<r><Datacenter><Name>Nimra</Name><AuthServer>http://first/</AuthServer><Worlds><World><Name>Old"
            "</Name></World></Worlds></Datacenter><Datacenter><Name>Nimra</Name><AuthServer>http://second/"
            "</AuthServer></Datacenter></r>",
            true, "http://second/", {}},
        {"an unknown field before AuthServer does not lose it",
            "<r><Datacenter><Name>Nimra</Name><Region>north</Region><AuthServer>http://kept/</AuthServer>"
            "<Worlds><World><Name>Alpha</Name></World></Worlds></Datacenter></r>",
            true, "http://kept/", {"Alpha"}},
        {"an unknown element is skipped whole, children included",
            "<r><Datacenter><Name>Nimra</Name><Extra><Name>Wrong</Name><AuthServer>http://wrong/</AuthServer>"
            "</Extra><AuthServer>http://right/</AuthServer></Datacenter></r>",
            true, "http://right/", {}},
        {"unknown elements among and inside the worlds",
            "<r><Datacenter><Name>Nimra</Name><Worlds><Note>text</Note><World><Tag>x</Tag><Name>Alpha</Name>"
            "</World><Group><World><Name>Hidden</Name></World></Group><World><Name>Beta</Name></World></"
            "Worlds>"
            "<AuthServer>http://after/</AuthServer></Datacenter></r>",
            true, "http://after/", {"Alpha", "Beta"}},
        {"broken XML after the default data centre keeps it",
            "<r><Datacenter><Name>Nimra</Name><AuthServer>http://a/</AuthServer></Datacenter><oops></r>",
            true, "http://a/", {}},
        {"broken XML before it", "<r><oops></r><Datacenter><Name>Nimra</Name></Datacenter>", false, "", {}},
        {"no default data centre", "<r><Datacenter><Name>Other</Name></Datacenter></r>", false, "", {}},
        {"case matters", "<r><DataCenter><Name>Nimra</Name></DataCenter></r>", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-empty bodies never show a box, even when the read fails.
        ScriptedPrompter prompter;
        EXPECT_EQ(Read(c.body), c.result);
        EXPECT_TRUE(prompter.Boxes().empty());
        // Rows share one response. The empty auth server and world list expected on failing rows
        // therefore show that each non-empty read drops what the previous row stored.
        EXPECT_EQ(m_response.GetAuthServerUrl(), QUrl(QLatin1String(c.authServer)));
        QStringList worlds;
        for (const GLSWorld& world : m_response.GetWorlds())
            worlds << world.Name;
        EXPECT_EQ(worlds, c.worlds);
    }
}

// Only an empty body shows the notice box. It returns false and leaves the earlier two worlds in
// place.
TEST_F(Reply, EmptyBodyShowsTheNoticeBox)
{
    ASSERT_TRUE(Read(kReply));
    ScriptedPrompter prompter;
    EXPECT_FALSE(Read(QByteArray()));
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_EQ(prompter.Boxes()[0].title, QStringLiteral("Notice"));
    EXPECT_EQ(prompter.Boxes()[0].text, QStringLiteral("The game is currently down"));
    EXPECT_EQ(m_response.GetWorldCount(), 2); // nothing was parsed or cleared
}

TEST_F(Reply, DefaultDataCenterIsReadOnEveryCall)
{
    ASSERT_TRUE(Read("<r><Datacenter><Name>Nimra</Name><AuthServer>http://nimra/</AuthServer></Datacenter>"
                     "<Datacenter><Name>Second</Name><AuthServer>http://second/</AuthServer></Datacenter>"
                     "<Datacenter><Name></Name><AuthServer>http://unnamed/</AuthServer></Datacenter></r>"));
    EXPECT_EQ(m_response.GetAuthServerUrl(), QUrl(QStringLiteral("http://nimra/")));
    // The server copy of the configuration may change the key afterwards.
    TempConfig::MergeServerCopy("<add key=\"DataCenter.DefaultCenter\" value=\"Second\"/>");
    EXPECT_EQ(m_response.GetDataCenterName(), QStringLiteral("Second"));
    EXPECT_EQ(m_response.GetAuthServerUrl(), QUrl(QStringLiteral("http://second/")));
    TempConfig::MergeServerCopy("<add key=\"DataCenter.DefaultCenter\" value=\"Absent\"/>");
    EXPECT_EQ(m_response.GetAuthServerUrl(), QUrl(QStringLiteral("http://unnamed/")));

    ASSERT_TRUE(Read("<r><Datacenter><Name>Absent</Name></Datacenter></r>"));
    TempConfig::MergeServerCopy("<add key=\"DataCenter.DefaultCenter\" value=\"Gone\"/>");
    // With neither "Gone" nor an empty-named entry present, the getter yields a data centre with
    // an empty name and no worlds.
    EXPECT_EQ(m_response.GetDefaultDataCenter().Name, QString());
    EXPECT_EQ(m_response.GetWorldCount(), 0);
    // Changing the default data centre in place makes the entry under "".
    GLSWorld world;
    world.Name = QStringLiteral("Made");
    m_response.AccessDefaultDataCenter().Worlds.append(world);
    EXPECT_EQ(m_response.FindWorldIndex(QStringLiteral("Made")), 0);
}

// Out-of-range indices in either direction read as an empty world. Writes through AccessWorld land
// in an object outside the list. Each of the four such calls logs one critical message. In-range
// AccessWorld writes through, as the Order of 7 shows.
TEST_F(Reply, WorldIndexOutsideTheListChangesNothing)
{
    ASSERT_TRUE(Read(kReply));
    MessageRecorder messages;
    EXPECT_EQ(m_response.GetWorld(2).Name, QString());
    EXPECT_EQ(m_response.GetWorld(-1).Name, QString());
    m_response.AccessWorld(2).Name = QStringLiteral("Stray");
    m_response.AccessWorld(-1).m_status.m_bUp = true;
    EXPECT_EQ(m_response.GetWorldCount(), 2);
    EXPECT_EQ(m_response.GetWorld(0).Name, QStringLiteral("Alpha"));
    EXPECT_EQ(m_response.GetWorld(1).Name, QStringLiteral("Beta"));
    EXPECT_FALSE(m_response.GetWorld(1).m_status.m_bUp);
    EXPECT_EQ(messages.Texts(QtCriticalMsg).size(), 4);
    m_response.AccessWorld(1).Order = 7;
    EXPECT_EQ(m_response.GetWorld(1).Order, 7);
}

// A one-world status document with the given children.
QByteArray Status(const QByteArray& children)
{
    // Wraps the children in a Status root after an XML declaration, the shape of a one-world
    // status document.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Status>" + children + "</Status>";
}

// ParseWorldStatus returns the index of the world it updated. Queue numbers are read as hex: "26"
// gives 38 and "1A" gives 26. "zz" and the nine-digit "100000000", which exceeds 32 bits, both
// give 0, while "FFFFFFFF" is the largest accepted.
TEST_F(Reply, OneWorldStatusDocuments)
{
    ASSERT_TRUE(Read(kReply));
    struct Case {
        const char* name;
        QByteArray children;
        int result;
        std::function<void(const GLSWorldStatus&)> check;
    };
    const QByteArray alpha = "<name>Alpha</name><loginservers>10.0.0.1:9000</loginservers>";
    const Case cases[] = {
        {"hex numbers",
            alpha +
                "<nowservingqueuenumber>26</nowservingqueuenumber>"
                "<lastassignedqueuenumber>1A</lastassignedqueuenumber>",
            0,
            [](const GLSWorldStatus& s) {
                EXPECT_EQ(s.m_nNowServingQueueNumber, 38u);
                EXPECT_EQ(s.m_nLastAssignedQueueNumber, 26u);
            }},
        {"numbers that are not hex",
            alpha +
                "<nowservingqueuenumber>zz</nowservingqueuenumber>"
                "<lastassignedqueuenumber>100000000</lastassignedqueuenumber>",
            0,
            [](const GLSWorldStatus& s) {
                EXPECT_EQ(s.m_nNowServingQueueNumber, 0u);
                EXPECT_EQ(s.m_nLastAssignedQueueNumber, 0u);
            }},
        {"the largest number", alpha + "<lastassignedqueuenumber>FFFFFFFF</lastassignedqueuenumber>", 0,
            [](const GLSWorldStatus& s) { EXPECT_EQ(s.m_nLastAssignedQueueNumber, 0xFFFFFFFFu); }},
        {"lists drop blank pieces, never trim",
            "<name>Alpha</name><loginservers>a:1;; b:2; </loginservers><queueurls>q1;;q2</queueurls>"
            "<allow_admin_role>A1,,A2</allow_admin_role><allow_billing_role>B1, </allow_billing_role>"
            "<deny_admin_role> </deny_admin_role><deny_billing_role>D1,D2,</deny_billing_role>",
            0,
            [](const GLSWorldStatus& s) {
                EXPECT_EQ(s.m_urlLoginServers, (QStringList{"a:1", " b:2"}));
                EXPECT_EQ(s.m_urlQueueServers, (QStringList{"q1", "q2"}));
                EXPECT_TRUE(s.IsLoginQueueEnabled());
                EXPECT_EQ(s.m_allowAdminRoles, (QStringList{"A1", "A2"}));
                EXPECT_EQ(s.m_allowBillingRoles, (QStringList{"B1"}));
                EXPECT_TRUE(s.m_denyAdminRoles.isEmpty());
                EXPECT_EQ(s.m_denyBillingRoles, (QStringList{"D1", "D2"}));
            }},
        {"flags True",
            alpha +
                "<world_full>True</world_full><world_requiresubscription>TRUE"
                "</world_requiresubscription><we_server_legendary_active>true"
                "</we_server_legendary_active><wait_hint>2.5</wait_hint>",
            0,
            [](const GLSWorldStatus& s) {
                EXPECT_TRUE(s.m_bWorldFull);
                EXPECT_TRUE(s.m_bRequireSubscription);
                EXPECT_TRUE(s.m_bLegendaryActive);
                EXPECT_FLOAT_EQ(s.m_fWaitHint, 2.5f);
                EXPECT_TRUE(s.m_bUp);
                EXPECT_FALSE(s.IsAvailable()); // full
                EXPECT_FALSE(s.IsLoginQueueEnabled());
            }},
        {"flags yes and 1",
            alpha +
                "<world_full>yes</world_full><world_requiresubscription>1"
                "</world_requiresubscription><wait_hint>soon</wait_hint>",
            0,
            [](const GLSWorldStatus& s) {
                EXPECT_FALSE(s.m_bWorldFull);
                EXPECT_FALSE(s.m_bRequireSubscription);
                EXPECT_FLOAT_EQ(s.m_fWaitHint, 0.0f);
                EXPECT_TRUE(s.m_bValidStatus);
                EXPECT_TRUE(s.IsAvailable());
            }},
        {"a name with qualifiers", "<name>Beta [EN]</name><loginservers>b:1</loginservers>", 1,
            [](const GLSWorldStatus& s) { EXPECT_EQ(s.m_urlLoginServers, (QStringList{"b:1"})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading kReply again gives fresh worlds, so each row's status starts from defaults and
        // not from the previous row.
        ASSERT_TRUE(Read(kReply)); // fresh worlds
        EXPECT_EQ(m_response.ParseWorldStatus(Status(c.children)), c.result);
        c.check(m_response.GetWorld(c.result).m_status);
    }
}

// Each unusable document returns -2, logs exactly one warning and leaves Alpha's earlier status
// whole. The good document is reapplied before each row.
TEST_F(Reply, UnusableStatusDocumentsChangeNoWorld)
{
    ASSERT_TRUE(Read(kReply));
    const QByteArray good = Status("<name>Alpha</name><loginservers>a:1</loginservers><world_full>true"
                                   "</world_full>");
    const std::pair<const char*, QByteArray> cases[] = {
        {"not XML", "<Status><name>Alpha</name>"},
        {"a name differing in case", Status("<name>alpha</name><loginservers>x:1</loginservers>")},
        {"no name", Status("<loginservers>x:1</loginservers>")},
        {"an unknown world", Status("<name>Gamma</name><loginservers>x:1</loginservers>")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(m_response.ParseWorldStatus(good), 0);
        MessageRecorder messages;
        EXPECT_EQ(m_response.ParseWorldStatus(body), -2);
        EXPECT_EQ(messages.Texts(QtWarningMsg).size(), 1);
        const GLSWorldStatus status = m_response.GetWorld(0).m_status;
        EXPECT_TRUE(status.m_bValidStatus);
        EXPECT_EQ(status.m_urlLoginServers, (QStringList{"a:1"}));
        EXPECT_TRUE(status.m_bWorldFull);
    }

    // A status without login servers clears only the valid flag; the world
    // stays up.
    EXPECT_EQ(m_response.ParseWorldStatus(Status("<name>Alpha</name><world_full>false</world_full>")), -2);
    // The missing login servers clear m_bValidStatus alone. The "false" for world_full is not
    // applied, and m_bUp and the old servers remain.
    const GLSWorldStatus status = m_response.GetWorld(0).m_status;
    EXPECT_FALSE(status.m_bValidStatus);
    EXPECT_TRUE(status.m_bUp);
    EXPECT_TRUE(status.m_bWorldFull);
    EXPECT_EQ(status.m_urlLoginServers, (QStringList{"a:1"}));
}

// A bulk reply around `results` (already escaped StatusServerResult elements).
QByteArray Bulk(const QByteArray& results)
{
    // Wraps the results in the exact SOAP path that the bulk reading follows.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><GetDatacenterStatusResponse "
           "xmlns=\"http://www.nimra.example/SE/GLS\"><GetDatacenterStatusResult>" +
        results + "</GetDatacenterStatusResult></GetDatacenterStatusResponse></soap:Body></soap:Envelope>";
}

QByteArray Result(const QByteArray& escapedDocument)
{
    // The outer Name is not what picks the world. The world comes from the name inside the escaped
    // document.
    return "<StatusServerResult><Name>x</Name><Results>" + escapedDocument +
        "</Results></StatusServerResult>";
}

// A bulk reply returns -1. Each Results text is unescaped and read as its own status document,
// even when nested in an unknown element or rooted at "world" instead of "Status". A broken inner
// document, here Beta's, leaves its world down and logs one warning quoting that document.
TEST_F(Reply, BulkStatusReply)
{
    ASSERT_TRUE(Read("<r><Datacenter><Name>Nimra</Name><Worlds><World><Name>Alpha</Name></World><World><Name>"
                     "Beta</Name></World><World><Name>Gamma</Name></World></Worlds></Datacenter></r>"));
    MessageRecorder messages;
    const QByteArray body = Bulk(
        Result("&lt;Status&gt;&lt;name&gt;Alpha&lt;/name&gt;&lt;loginservers&gt;a:1&lt;/loginservers&gt;"
               "&lt;/Status&gt;") +
        Result("&lt;Status&gt;&lt;name&gt;Beta&lt;/name&gt;&lt;loginservers&gt;b:1") + "<Group>" +
        Result(
            "&lt;?xml version=\"1.0\"?&gt;&lt;world&gt;&lt;name&gt;Gamma [X]&lt;/name&gt;&lt;loginservers&gt;"
            "g:1&lt;/loginservers&gt;&lt;/world&gt;") +
        "</Group>");
    EXPECT_EQ(m_response.ParseWorldStatus(body), -1);
    EXPECT_EQ(m_response.GetWorld(0).m_status.m_urlLoginServers, (QStringList{"a:1"}));
    EXPECT_FALSE(m_response.GetWorld(1).m_status.m_bUp);
    EXPECT_EQ(m_response.GetWorld(2).m_status.m_urlLoginServers, (QStringList{"g:1"}));
    const QStringList warnings = messages.Texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(
        warnings[0].startsWith(QStringLiteral("\"Failed to read individual world status response [err: ")))
        << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("<name>Beta</name>")));

    // Only the literal "soap:" prefix and the exact path lead to the results.
    const QByteArray alphaFull = Result("&lt;Status&gt;&lt;name&gt;Alpha&lt;/name&gt;&lt;loginservers&gt;a:1"
                                        "&lt;/loginservers&gt;&lt;world_full&gt;true&lt;/world_full&gt;"
                                        "&lt;/Status&gt;");
    // These bulk replies still return -1 but apply nothing. Only the full reply afterwards sets
    // Alpha full, and text that is not complete XML returns -2.
    QByteArray otherPrefix = Bulk(alphaFull);
    otherPrefix.replace("soap:", "s:");
    QByteArray noResult = Bulk(alphaFull);
    noResult.replace("GetDatacenterStatusResult", "SomethingElse");
    for (const QByteArray& unchanged : {otherPrefix, noResult}) {
        EXPECT_EQ(m_response.ParseWorldStatus(unchanged), -1);
        EXPECT_FALSE(m_response.GetWorld(0).m_status.m_bWorldFull);
    }
    EXPECT_EQ(m_response.ParseWorldStatus(Bulk(alphaFull)), -1);
    EXPECT_TRUE(m_response.GetWorld(0).m_status.m_bWorldFull);
    EXPECT_EQ(m_response.ParseWorldStatus("<soap:Envelope"), -2);
}

// With any customer-service tokens, only those tokens and the admin lists decide. Otherwise the
// product tokens and the billing lists decide. The world stays open only if some token is on the
// allow list and none is on the deny list, compared case-sensitively. An empty allow list or no
// tokens at all closes it.
TEST(GLSWorldStatus, AccessRoleRule)
{
    struct Case {
        const char* name;
        QStringList productTokens;
        QStringList csTokens;
        QStringList allowBilling, denyBilling, allowAdmin, denyAdmin;
        bool closed;
    };
    const Case cases[] = {
        {"product token allowed", {"P1"}, {}, {"P1"}, {}, {}, {}, false},
        {"empty allow list closes", {"P1"}, {}, {}, {}, {}, {}, true},
        {"no tokens close", {}, {}, {"P1"}, {}, {}, {}, true},
        {"letter case matters", {"p1"}, {}, {"P1"}, {}, {}, {}, true},
        {"deny on the first token", {"P1", "P2"}, {}, {"P2"}, {"P1"}, {}, {}, true},
        {"allow then deny", {"P2", "P1"}, {}, {"P2"}, {"P1"}, {}, {}, true},
        {"on both lists", {"P1"}, {}, {"P1"}, {"P1"}, {}, {}, true},
        {"a later token allowed", {"X", "P1"}, {}, {"P1"}, {}, {}, {}, false},
        {"service tokens override product tokens", {"P1"}, {"CS"}, {"P1"}, {}, {}, {}, true},
        {"service token allowed", {"P1"}, {"CS"}, {}, {"P1"}, {"CS"}, {}, false},
        {"service token denied", {}, {"CS", "OK"}, {}, {}, {"OK"}, {"CS"}, true},
        {"billing deny ignored for service tokens", {}, {"CS"}, {}, {"CS"}, {"CS"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is marked up, with the account-closed flag not yet set, so it counts as
        // available until ApplyAccountRoles runs.
        GLSWorldStatus status;
        status.m_bUp = true;
        status.m_allowBillingRoles = c.allowBilling;
        status.m_denyBillingRoles = c.denyBilling;
        status.m_allowAdminRoles = c.allowAdmin;
        status.m_denyAdminRoles = c.denyAdmin;
        EXPECT_TRUE(status.IsAvailable()); // open until the rule has run
        GameSubscription subscription;
        subscription.ProductTokens = c.productTokens;
        subscription.CustomerServiceTokens = c.csTokens;
        status.ApplyAccountRoles(subscription);
        EXPECT_EQ(status.m_bClosedToAccount, c.closed);
        EXPECT_EQ(status.IsAvailable(), !c.closed);
    }
}

// The response-level call runs the role rule on each world. Beta received no status, so its allow
// lists are empty and it closes.
TEST_F(Reply, AccountRolesApplyToEveryWorld)
{
    ASSERT_TRUE(Read(kReply));
    ASSERT_EQ(m_response.ParseWorldStatus(
                  Status("<name>Alpha</name><loginservers>a:1</loginservers><allow_billing_role>P1"
                         "</allow_billing_role>")),
        0);
    GameSubscription subscription;
    subscription.ProductTokens = QStringList{"P1"};
    m_response.ApplyAccountRoles(subscription);
    EXPECT_FALSE(m_response.GetWorld(0).m_status.m_bClosedToAccount);
    EXPECT_TRUE(m_response.GetWorld(0).m_status.IsAvailable());
    EXPECT_TRUE(m_response.GetWorld(1).m_status.m_bClosedToAccount); // no allow list
    EXPECT_FALSE(m_response.GetWorld(1).m_status.IsAvailable());
}

} // namespace
