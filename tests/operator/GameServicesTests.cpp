// The operator's game services against a plain HTTP client (libcurl), with
// the replies compared to hand-written golden texts: GetDatacenters told
// apart by SOAPAction, the bulk GetDatacenterStatus reply, the per-world
// status documents, the launcher configuration file, SOAP faults, the login
// service with its tickets, the login queue, the padding fault, and the
// HTTPS listener with the test certificates.

#include "CurlClient.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using operator_test::Client;
using operator_test::Reply;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

// The certificate folder comes from the build's ELD_TLS_FIXTURE_DIR; Scenario and the HTTPS test
// join names such as "server.pem", "server.key" and "test-ca.pem" onto it.
const std::string kTlsDir = ELD_TLS_FIXTURE_DIR;
const std::string kService = "/GLS.DataCenterServer/Service.asmx";
// The header value keeps its double quotes: the refused cases show the same action unquoted gets a
// SOAP fault instead of the data centre list.
const std::string kAction = "SOAPAction: \"http://www.nimra.example/SE/GLS/GetDatacenters\"";

// Builds the shared game scenario. A non-empty tlsCert adds a "tls" section naming "<tlsCert>.pem"
// and "<tlsCert>.key" under kTlsDir, so Scenario("server") also opens the HTTPS listener. Alpha
// has a status block with {base} addresses; Beta has a hand-written status document that is not
// well-formed XML, so the tests can see it passed through unchanged and escaped in bulk.
std::string Scenario(const std::string& tlsCert = "")
{
    // Stays empty when no certificate is named, so the JSON object then starts directly at
    // "routes".
    std::string tls;
    if (!tlsCert.empty())
        tls = "\"tls\": {\"cert\": " + testsupport::JsonValue::Quote(kTlsDir + "/" + tlsCert + ".pem") +
            ", \"key\": " + testsupport::JsonValue::Quote(kTlsDir + "/" + tlsCert + ".key") + "},";
    // The tls text ends in a comma, so it can stand directly before "routes" inside the one
    // object.
    return "{" + tls + R"("routes": [
      {"prefix": "/GLS.DataCenterServer/Service.asmx", "service": "datacenter"},
      {"prefix": "/config/launcher.config", "service": "launcher_config"},
      {"prefix": "/status/", "service": "world_status"}],
     "game": {"name": "Nimra", "datacenters": [
       {"name": "Nimra", "patch_server": "patch.example:6015", "extra_xml": "<Region>north</Region>",
        "worlds": [
          {"name": "Alpha [EN-RP]", "order": 2, "login_server_url": "{base}/login", "chat_server_url": "chat:1",
           "status": {"nowservingqueuenumber": 38, "queueurls": ["{base}/q1", "{base}/q2"], "world_full": true,
                      "wait_hint": 1.5, "deny_admin_role": ["D&1"]}},
          {"name": "Beta", "language": "DE", "status_document": "<Status><name>Beta</name"}]}],
      "launcher_config": {"GameName": "Nimra", "Link": "{base}/a?b=1&c=\"2\"",
                          "Locked": {"value": "x", "authoritative": true}}}})";
}

// The game name goes in unescaped, so callers pass plain names such as "Nimra" or "Other".
std::string GetDatacentersBody(const std::string& game)
{
    return "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">  <soap:Body>    <GetDatacenters "
           "xmlns=\"http://www.nimra.example/SE/GLS\">      <game>" +
        game + "</game>    </GetDatacenters>  </soap:Body></soap:Envelope>";
}

// No SOAPAction goes with this body, so the service must recognise the bulk status request by its
// content, here under "soapenv:" and "gls:" prefixes rather than "soap:".
const std::string kStatusBody =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:gls=\"http://www.nimra.example/SE/GLS\">  <soapenv:Header/>  <soapenv:Body>    "
    "<gls:GetDatacenterStatus>      <gls:game>Nimra</gls:game>    </gls:GetDatacenterStatus>  "
    "</soapenv:Body></soapenv:Envelope>";

// The opening shared by each golden SOAP reply: the XML declaration, the envelope with its soap,
// xsi and xsd namespaces, and the Body start. Replies are compared byte for byte, so any change of
// order or spacing in the service's output fails these tests.
const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body>";
const std::string kEnvelopeEnd = "</soap:Body></soap:Envelope>";

// Golden GetDatacenters reply for `base`, the address of the listener asked. It expects the world
// "Alpha [EN-RP]" under its full name but with status path "/status/Alpha" and language EN, Beta
// with empty login and chat addresses, order 0 and its configured DE, and the datacentre's
// extra_xml placed first inside Datacenter.
std::string ExpectedDatacenters(const std::string& base)
{
    return kEnvelopeStart +
        "<GetDatacentersResponse xmlns=\"http://www.nimra.example/SE/GLS\"><GetDatacentersResult>"
        "<Datacenter><Region>north</Region><Name>Nimra</Name><AuthServer>" +
        base + "/GLS.AuthServer/Service.asmx</AuthServer><PatchServer>patch.example:6015</PatchServer>" +
        "<LauncherConfigurationServer>" + base +
        "/config/launcher.config</LauncherConfigurationServer><Worlds>" +
        "<World><Name>Alpha [EN-RP]</Name><LoginServerUrl>" + base +
        "/login</LoginServerUrl><ChatServerUrl>chat:1</ChatServerUrl><StatusServerUrl>" + base +
        "/status/Alpha</StatusServerUrl><Order>2</Order><Language>EN</Language></World>"
        "<World><Name>Beta</Name><LoginServerUrl></LoginServerUrl><ChatServerUrl></ChatServerUrl>"
        "<StatusServerUrl>" +
        base +
        "/status/Beta</StatusServerUrl><Order>0</Order><Language>DE</Language></World>"
        "</Worlds></Datacenter></GetDatacentersResult></GetDatacentersResponse>" +
        kEnvelopeEnd;
}

// Golden status document for Alpha. The scenario's nowservingqueuenumber 38 is expected as 26, 38
// written in hexadecimal; the two queue addresses are joined with ';' once {base} is filled in;
// "D&1" becomes "D&amp;1". The login server, billing role and the false flags are not in the
// scenario's status block, so the service supplies them itself.
std::string ExpectedAlphaStatus(const std::string& base)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Status>\n"
           "  <name>Alpha</name>\n"
           "  <world_full>true</world_full>\n"
           "  <nowservingqueuenumber>26</nowservingqueuenumber>\n"
           "  <loginservers>127.0.0.1:9000</loginservers>\n"
           "  <queueurls>" +
        base + "/q1;" + base +
        "/q2</queueurls>\n"
        "  <wait_hint>1.5</wait_hint>\n"
        "  <lastassignedqueuenumber>0</lastassignedqueuenumber>\n"
        "  <allow_billing_role>NIMRA_TEST_PRODUCT</allow_billing_role>\n"
        "  <deny_admin_role>D&amp;1</deny_admin_role>\n"
        "  <world_requiresubscription>false</world_requiresubscription>\n"
        "  <we_server_legendary_active>false</we_server_legendary_active>\n"
        "</Status>\n";
}

// Escapes only '&', '<' and '>', the escaping the bulk reply is expected to give each embedded
// document; quotes stay as they are, so the declaration's version="1.0" keeps its quote marks.
std::string XmlEscape(const std::string& text)
{
    std::string out;
    // Each input character is looked at once, so an '&' this loop writes out is never escaped a
    // second time.
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

TEST(OperatorGameServices, GetDatacentersByActionAndJournaled)
{
    // A fresh operator per test keeps the journal holding only this test's requests.
    TestOperator op(Scenario());
    Client client;
    // Kept in a variable so the journal's copy of the body can be compared with exactly what was
    // sent.
    const std::string body = GetDatacentersBody("Nimra");
    Reply reply =
        client.Perform("POST", op.Url(kService), {kAction, "Content-Type: text/xml; charset=utf-8"}, body);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=utf-8");
    // BaseUrl is the plain-HTTP address; over HTTPS every {base} address changes scheme, as the
    // HTTPS test checks.
    EXPECT_EQ(reply.body, ExpectedDatacenters(op.BaseUrl()));

    // Another game's name: a reply without data centres.
    reply = client.Perform("POST", op.Url(kService), {kAction}, GetDatacentersBody("Other"));
    // An unknown game still gets status 200, with an empty GetDatacentersResult rather than a
    // fault.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
        kEnvelopeStart +
            "<GetDatacentersResponse xmlns=\"http://www.nimra.example/SE/GLS\"><GetDatacentersResult>"
            "</GetDatacentersResult></GetDatacentersResponse>" +
            kEnvelopeEnd);

    const std::vector<OperatorRequest> journal = op.Journal();
    // Exactly one entry per POST, in the order sent; the checks below look only at the first.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].path, kService);
    EXPECT_EQ(journal[0].scheme, "http");
    EXPECT_EQ(journal[0].body, body);
    // The journal keeps the header value as sent, quotes included.
    EXPECT_EQ(journal[0].Header("SOAPAction"), "\"http://www.nimra.example/SE/GLS/GetDatacenters\"");
    // route holds the matched route's prefix, which here equals the whole request path.
    EXPECT_EQ(journal[0].route, kService);
    EXPECT_EQ(journal[0].status, 200);
}

TEST(OperatorGameServices, WhatIsNotGetDatacentersIsRefused)
{
    TestOperator op(Scenario());
    Client client;
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> headers;
        std::string body;
        long status;
    };
    // Each case changes one thing from a good request. A POST the service can't take gets 500 with
    // a SOAP client fault; any other method gets 405.
    const Case cases[] = {
        {"another action", "POST", {"SOAPAction: \"http://www.nimra.example/SE/GLS/LoginAccount\""},
            GetDatacentersBody("Nimra"), 500},
        {"the action unquoted", "POST", {"SOAPAction: http://www.nimra.example/SE/GLS/GetDatacenters"},
            GetDatacentersBody("Nimra"), 500},
        {"not XML", "POST", {kAction}, "<soap:Envelope", 500},
        {"no action and no status request", "POST", {}, GetDatacentersBody("Nimra"), 500},
        {"GET", "GET", {}, "", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = client.Perform(c.method, op.Url(kService), c.headers, c.body);
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        // Only the 500 replies are checked for a fault body; nothing is expected of the 405 body.
        if (c.status == 500) {
            EXPECT_NE(reply.body.find("<soap:Fault><faultcode>soap:Client</faultcode>"), std::string::npos)
                << reply.body;
        }
    }
}

TEST(OperatorGameServices, WorldStatusOneByOneAndInBulk)
{
    TestOperator op(Scenario());
    Client client;
    // Built after the operator starts, since the document holds {base} addresses that depend on
    // its port.
    const std::string alpha = ExpectedAlphaStatus(op.BaseUrl());

    Reply reply = client.Get(op.Url("/status/Alpha"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, alpha);
    reply = client.Get(op.Url("/status/Beta"));
    // Beta's status_document is served exactly as written, though it is not well-formed.
    EXPECT_EQ(reply.body, "<Status><name>Beta</name");
    // A world not in the scenario gets 404 rather than an empty document.
    EXPECT_EQ(client.Get(op.Url("/status/Gamma")).status, 404);

    // No SOAPAction; a literal "soap:" prefix and each document escaped.
    reply = client.Perform("POST", op.Url(kService), {"Content-Type: text/xml; charset=utf-8"}, kStatusBody);
    EXPECT_EQ(reply.status, 200);
    // The bulk reply names each world by its full name and embeds its status document as escaped
    // text: XmlEscape rebuilds Alpha's part, and Beta's is spelled out already escaped.
    EXPECT_EQ(reply.body,
        kEnvelopeStart +
            "<GetDatacenterStatusResponse "
            "xmlns=\"http://www.nimra.example/SE/GLS\"><GetDatacenterStatusResult>"
            "<StatusServerResult><Name>Alpha [EN-RP]</Name><Results>" +
            XmlEscape(alpha) +
            "</Results></StatusServerResult><StatusServerResult><Name>Beta</Name><Results>"
            "&lt;Status&gt;&lt;name&gt;Beta&lt;/name</Results></StatusServerResult>"
            "</GetDatacenterStatusResult></GetDatacenterStatusResponse>" +
            kEnvelopeEnd);
}

TEST(OperatorGameServices, LauncherConfigurationFile)
{
    TestOperator op(Scenario());
    Client client;
    const Reply reply = client.Get(op.Url("/config/launcher.config"));
    EXPECT_EQ(reply.status, 200);
    // Each appSettings value is escaped for an attribute after {base} is filled in: in Link, '&'
    // becomes "&amp;" and each '"' becomes "&quot;". An object value such as Locked writes its
    // "value" plus an authoritative attribute.
    EXPECT_EQ(reply.body,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <appSettings>\n"
        "    <add key=\"GameName\" value=\"Nimra\" />\n"
        "    <add key=\"Link\" value=\"" +
            op.BaseUrl() +
            "/a?b=1&amp;c=&quot;2&quot;\" />\n"
            "    <add key=\"Locked\" value=\"x\" authoritative=\"true\" />\n"
            "  </appSettings>\n</configuration>\n");
    // The configuration file answers only GET; a POST gets 405.
    EXPECT_EQ(client.Perform("POST", op.Url("/config/launcher.config"), {}, "x").status, 405);
}

TEST(OperatorGameServices, HttpsListenerWithTheTestCertificate)
{
    TestOperator op(Scenario("server"));
    // A zero port would mean no HTTPS listener was opened, and every later step would fail for
    // that reason alone.
    ASSERT_NE(op.TlsPort(), 0);
    // Built by hand rather than asked of the operator, so the golden text checks both scheme and
    // port independently.
    const std::string tlsBase = "https://127.0.0.1:" + std::to_string(op.TlsPort());
    Client client;
    Reply reply = client.Perform(
        "POST", op.TlsUrl(kService), {kAction}, GetDatacentersBody("Nimra"), kTlsDir + "/test-ca.pem");
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    // Addresses in a reply over HTTPS point at HTTPS.
    EXPECT_EQ(reply.body, ExpectedDatacenters(tlsBase));
    // Plain HTTP still answers alongside.
    EXPECT_EQ(client.Get(op.Url("/status/Alpha")).body, ExpectedAlphaStatus(op.BaseUrl()));

    // Given no CA file, this client can't verify the test certificate, so curl stops during the
    // handshake.
    Client untrusting;
    reply = untrusting.Get(op.TlsUrl("/status/Alpha"));
    EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.code);

    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), 2u); // the refused handshake sent no request
    // Entries follow request order: the HTTPS POST first, then the plain GET.
    EXPECT_EQ(journal[0].scheme, "https");
    EXPECT_EQ(journal[1].scheme, "http");
}

// --- The login service -------------------------------------------------------------

const std::string kLoginPath = "/GLS.AuthServer/Service.asmx";
// Login and refresh share one path; the SOAPAction picks the operation.
const std::string kLoginAction = "SOAPAction: \"http://www.nimra.example/SE/GLS/LoginAccount\"";
const std::string kRefreshAction = "SOAPAction: \"http://www.nimra.example/SE/GLS/RefreshTicket\"";

// Login scenario. The first account's user and password hold XML-special characters and a listed
// ticket "T&1"; its "main" subscription sets additional_info to null while "old" leaves it out.
// The second account has no tickets and answers under the "s" envelope prefix. `faults` is a JSON
// list inserted raw into the route.
std::string LoginScenario(const std::string& faults = "[]")
{
    return R"({"routes": [{"prefix": "/GLS.AuthServer/Service.asmx", "service": "login", "faults": )" +
        faults +
        R"(}],
     "game": {"name": "Nimra", "accounts": [
       {"user": "a&b", "password": "p<w\"d'x", "tickets": ["T&1"],
        "subscriptions": [
          {"name": "main", "description": "Main <1>", "customer_service_tokens": ["C1", "C2"],
           "expiration_date": "12/31/2030", "auto_renew": "FALSE", "billing_system_time": "1/2/2030 10:00:00",
           "additional_info": null},
          {"name": "old", "game": "Other", "status": "Banned", "product_tokens": []}]},
       {"user": "other", "password": "pw", "reply_prefix": "s"}]}})";
}

// User and password go in as given, so callers pass them already XML-escaped: "a&amp;b" reads back
// as the account's "a&b".
std::string LoginBody(const std::string& user, const std::string& password)
{
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<LoginAccount xmlns=\"http://www.nimra.example/SE/GLS\"><username>" +
        user + "</username><password>" + password +
        "</password><additionalInfo></additionalInfo></LoginAccount></soap:Body></soap:Envelope>";
}

// Another prefix for the request's envelope: the service reads local names.
std::string RefreshBody(const std::string& ticket)
{
    // The ticket goes in as given, so callers escape it: "T&amp;1" names the listed ticket "T&1".
    return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
           "<RefreshTicket xmlns=\"http://www.nimra.example/SE/GLS\"><ticket>" +
        ticket + "</ticket></RefreshTicket></e:Body></e:Envelope>";
}

// Golden RefreshTicket reply; `prefix` replaces "soap" both in the namespace declaration and in
// the Envelope and Body tags, matching an account's reply_prefix.
std::string RefreshReply(const std::string& ticket, const std::string& prefix = "soap")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + prefix + ":Envelope xmlns:" + prefix +
        "=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
        "<" +
        prefix +
        ":Body><RefreshTicketResponse xmlns=\"http://www.nimra.example/SE/GLS\"><RefreshTicketResult>" +
        ticket + "</RefreshTicketResult></RefreshTicketResponse></" + prefix + ":Body></" + prefix +
        ":Envelope>";
}

TEST(OperatorGameServices, LoginAccountAnswersFromTheAccounts)
{
    TestOperator op(LoginScenario());
    Client client;
    Reply reply =
        client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, LoginBody("a&amp;b", "p&lt;w&quot;d'x"));
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=utf-8");
    // In the golden reply "main" gains the default product token and status Active, its
    // Description and the ticket "T&1" are escaped, and with additional_info null it has no
    // AdditionalInfo element, while "old", which leaves it out, gets an empty one.
    EXPECT_EQ(reply.body,
        kEnvelopeStart +
            "<LoginAccountResponse xmlns=\"http://www.nimra.example/SE/GLS\"><LoginAccountResult>"
            "<Ticket>T&amp;1</Ticket><Subscriptions>"
            "<GameSubscription><Game>Nimra</Game><Name>main</Name><Description>Main &lt;1&gt;</Description>"
            "<ProductTokens><string>NIMRA_TEST_PRODUCT</string></ProductTokens>"
            "<CustomerServiceTokens><string>C1</string><string>C2</string></CustomerServiceTokens>"
            "<Status>Active</Status><ExpirationDate>12/31/2030</ExpirationDate><NextBillingDate></"
            "NextBillingDate>"
            "<PendingCancelDate></PendingCancelDate><AutoRenew>FALSE</AutoRenew>"
            "<BillingSystemTime>1/2/2030 10:00:00</BillingSystemTime></GameSubscription>"
            "<GameSubscription><Game>Other</Game><Name>old</Name><Description></Description>"
            "<ProductTokens></ProductTokens><CustomerServiceTokens></CustomerServiceTokens><Status>Banned</"
            "Status>"
            "<ExpirationDate></ExpirationDate><NextBillingDate></NextBillingDate><PendingCancelDate></"
            "PendingCancelDate>"
            "<AutoRenew></AutoRenew><BillingSystemTime></BillingSystemTime><AdditionalInfo></AdditionalInfo>"
            "</GameSubscription></Subscriptions></LoginAccountResult></LoginAccountResponse>" +
            kEnvelopeEnd);

    // The second login of the account gets the next ticket; another account
    // answers under its own envelope prefix.
    reply =
        client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, LoginBody("a&amp;b", "p&lt;w&quot;d'x"));
    // The first login used the listed "T&1"; the second is numbered 2, so the listed ticket counts
    // in the numbering.
    EXPECT_NE(reply.body.find("<Ticket>TICKET-2</Ticket>"), std::string::npos) << reply.body;
    reply = client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, LoginBody("other", "pw"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=", 0), 0u)
        << reply.body;
    EXPECT_NE(reply.body.find("<s:Body><LoginAccountResponse"), std::string::npos);
    // "other" starts at TICKET-1 while "a&b" is already at TICKET-2, so the numbering is kept per
    // account.
    EXPECT_NE(reply.body.find("<Ticket>TICKET-1</Ticket><Subscriptions></Subscriptions>"), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
    };
    // Every case but the last two fails on the account or the body; those two send a login body
    // under a wrong action.
    const Case refused[] = {
        {"wrong password", {kLoginAction}, LoginBody("a&amp;b", "p&lt;w&quot;d'X")},
        {"unknown account", {kLoginAction}, LoginBody("nobody", "pw")},
        {"password not escaped on our side", {kLoginAction}, LoginBody("a&amp;b", "p&amp;lt;w")},
        {"no password", {kLoginAction},
            "<soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><LoginAccount>"
            "<username>other</username></LoginAccount></soap:Body></soap:Envelope>"},
        {"another action", {"SOAPAction: \"http://www.nimra.example/SE/GLS/Other\""},
            LoginBody("other", "pw")},
        {"not a SOAP envelope", {kLoginAction}, "<LoginAccount/"},
        {"the body does not match the action", {kRefreshAction}, LoginBody("other", "pw")},
    };
    // Whatever the cause, each refusal is a 500 carrying a soap:Client fault.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        reply = client.Perform("POST", op.Url(kLoginPath), c.headers, c.body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find("<soap:Fault><faultcode>soap:Client</faultcode>"), std::string::npos)
            << reply.body;
    }
    // The login path answers only POST.
    EXPECT_EQ(client.Get(op.Url(kLoginPath)).status, 405);

    const std::vector<OperatorRequest> journal = op.Journal();
    // Indexes 0 to 2 are the three accepted logins; index 3 is the first refusal, the wrong
    // password.
    ASSERT_GE(journal.size(), 4u);
    EXPECT_EQ(journal[0].decoded["username"].AsString(), "a&b");
    EXPECT_TRUE(journal[0].decoded["accepted"].AsBool());
    // The decoded entry keeps the username but never the password.
    EXPECT_EQ(journal[0].decoded.Find("password"), nullptr);
    EXPECT_FALSE(journal[3].decoded["accepted"].AsBool());
}

TEST(OperatorGameServices, RefreshTicketReplacesEachTicketOnce)
{
    TestOperator op(LoginScenario());
    Client client;
    const std::string login = LoginBody("a&amp;b", "p&lt;w&quot;d'x");
    ASSERT_EQ(client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, login).status, 200); // T&1
    ASSERT_EQ(client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, login).status, 200); // TICKET-2

    // Any unrefreshed ticket is accepted, in any order; each gets the next one.
    Reply reply = client.Perform("POST", op.Url(kLoginPath), {kRefreshAction}, RefreshBody("TICKET-2"));
    // TICKET-2 is refreshed before the older T&1, and its replacement takes the account's next
    // number, 3.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, RefreshReply("TICKET-3"));
    reply = client.Perform("POST", op.Url(kLoginPath), {kRefreshAction}, RefreshBody("T&amp;1"));
    // "T&amp;1" names the listed ticket T&1; its replacement is 4 because numbers keep rising
    // across logins and refreshes alike.
    EXPECT_EQ(reply.body, RefreshReply("TICKET-4"));
    reply = client.Perform("POST", op.Url(kLoginPath), {kRefreshAction}, RefreshBody("TICKET-4"));
    EXPECT_EQ(reply.body, RefreshReply("TICKET-5"));

    // A ticket refreshed before, one never issued, and none at all are refused.
    for (const std::string& ticket :
        {std::string("T&amp;1"), std::string("TICKET-2"), std::string("NOPE"), std::string("")}) {
        // The trace names the failing ticket, the empty one included.
        SCOPED_TRACE(ticket);
        reply = client.Perform("POST", op.Url(kLoginPath), {kRefreshAction}, RefreshBody(ticket));
        // T&1 and TICKET-2 were replaced above, NOPE was never issued and the last names none;
        // each gets 500.
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find("<soap:Fault>"), std::string::npos);
    }
    // The account's reply prefix applies to its refreshes too.
    ASSERT_EQ(
        client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, LoginBody("other", "pw")).status, 200);
    // After "other" logged in with TICKET-1, its refresh yields TICKET-2 under the "s" prefix.
    reply = client.Perform("POST", op.Url(kLoginPath), {kRefreshAction}, RefreshBody("TICKET-1"));
    EXPECT_EQ(reply.body, RefreshReply("TICKET-2", "s"));

    const std::vector<OperatorRequest> journal = op.Journal();
    // Eleven entries: two logins, three refreshes, four refusals, one login and one refresh; index
    // 2 is the first refresh and index 5 the first refusal.
    ASSERT_EQ(journal.size(), 11u);
    EXPECT_EQ(journal[2].decoded["action"].AsString(), "RefreshTicket");
    EXPECT_EQ(journal[2].decoded["ticket"].AsString(), "TICKET-2");
    EXPECT_TRUE(journal[2].decoded["accepted"].AsBool());
    EXPECT_FALSE(journal[5].decoded["accepted"].AsBool());
}

// --- The login queue -------------------------------------------------------------

const std::string kQueuePath = "/GLS.AuthServer/LoginQueue.aspx";

// Queue scenario: `loginQueue` is the JSON object for game.login_queue, inserted raw. Account u
// has ticket "T+1 &" and subscription "s 1", both needing form escaping; v's subscription "other"
// lets a test present another account's subscription.
std::string QueueScenario(const std::string& loginQueue)
{
    return R"({"routes": [{"prefix": "/GLS.AuthServer/Service.asmx", "service": "login"},
                          {"prefix": "/GLS.AuthServer/LoginQueue.aspx", "service": "login_queue"}],
     "game": {"name": "Nimra", "login_queue": )" +
        loginQueue + R"(, "accounts": [
       {"user": "u", "password": "p", "tickets": ["T+1 &"], "subscriptions": [{"name": "s 1"}]},
       {"user": "v", "password": "p", "subscriptions": [{"name": "other"}]}]}})";
}

// Golden take reply; wrapper false leaves out the <Result> element, as a take's result_wrapper
// false does.
std::string TakeReply(const std::string& fields, bool wrapper = true)
{
    const std::string inner = wrapper ? "<Result>" + fields + "</Result>" : fields;
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TakeANumberResponse>" + inner +
        "</TakeANumberResponse>\n";
}

// The fields in their fixed order; the queue and now-serving numbers are passed as the hexadecimal
// text the service writes, "1A" by default.
std::string TakeFields(const std::string& hresult, const std::string& now,
    const std::string& command = "TakeANumber", const std::string& queue = "1A")
{
    return "<Command>" + command + "</Command><HResult>" + hresult +
        "</HResult><QueueName>Queue</QueueName><QueueNumber>" + queue + "</QueueNumber><NowServingNumber>" +
        now + "</NowServingNumber><LoginTier>1</LoginTier><ContextNumber>0</ContextNumber>";
}

// The form the launcher posts for u's first ticket and subscription.
const std::string kTake = "sub=s%201&ticket=T%2B1%20%26&queue=http%3A%2F%2Fq.example%2Fa";

TEST(OperatorGameServices, LoginQueueServesTakesInTurn)
{
    TestOperator op(QueueScenario("{}"));
    Client client;
    // The login comes first, so the ticket kTake presents has been issued.
    ASSERT_EQ(client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, LoginBody("u", "p")).status, 200);

    // NowServingNumber rises by the step (8) with every take.
    Reply reply = client.Perform("POST", op.Url(kQueuePath), {}, kTake);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=utf-8");
    // NowServingNumber is written in hexadecimal: 10, 18 and 20 are 16, 24 and 32, each 8 above
    // the last.
    EXPECT_EQ(reply.body, TakeReply(TakeFields("0", "10")));
    EXPECT_EQ(client.Perform("POST", op.Url(kQueuePath), {}, kTake).body, TakeReply(TakeFields("0", "18")));
    EXPECT_EQ(client.Perform("POST", op.Url(kQueuePath), {}, kTake).body, TakeReply(TakeFields("0", "20")));

    // Refused: a ticket never issued, another account's subscription, no
    // ticket at all; then the ticket once it was replaced by a refresh.
    const std::vector<std::string> refused = {
        "sub=s%201&ticket=NOPE&queue=q",
        "sub=other&ticket=T%2B1%20%26&queue=q",
        "sub=s%201&queue=q",
        "",
    };
    // A refused take still gets 200; only the HResult marks it.
    for (const std::string& body : refused) {
        SCOPED_TRACE(body);
        reply = client.Perform("POST", op.Url(kQueuePath), {}, body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("<HResult>80004005</HResult>"), std::string::npos) << reply.body;
    }
    // Refreshing "T+1 &" (XML-escaped in the body) replaces it with TICKET-2, so the same take is
    // then refused and one with TICKET-2 accepted.
    ASSERT_EQ(
        client.Perform("POST", op.Url(kLoginPath), {kRefreshAction}, RefreshBody("T+1 &amp;")).status, 200);
    reply = client.Perform("POST", op.Url(kQueuePath), {}, kTake);
    EXPECT_NE(reply.body.find("<HResult>80004005</HResult>"), std::string::npos) << reply.body;
    reply = client.Perform("POST", op.Url(kQueuePath), {}, "sub=s%201&ticket=TICKET-2&queue=q");
    EXPECT_NE(reply.body.find("<HResult>0</HResult>"), std::string::npos) << reply.body;
    // The queue answers only POST.
    EXPECT_EQ(client.Get(op.Url(kQueuePath)).status, 405);

    const std::vector<OperatorRequest> journal = op.Journal();
    // Twelve entries: the login, three takes, four refused takes, the refresh, two more takes and
    // the GET.
    ASSERT_EQ(journal.size(), 12u);
    const OperatorRequest& first = journal[1];
    EXPECT_EQ(first.decoded["subscription"].AsString(), "s 1");
    // The form value is URL-decoded: %2B to '+', %20 to space, %26 to '&'. The '+' is sent encoded
    // so it is not read as a space.
    EXPECT_EQ(first.decoded["ticket"].AsString(), "T+1 &");
    EXPECT_EQ(first.decoded["queue"].AsString(), "http://q.example/a");
    // "fields" keeps each form field under its own name, beside the decoded values.
    EXPECT_EQ(first.decoded["fields"]["sub"].AsString(), "s 1");
    EXPECT_EQ(first.decoded["take"].AsInt(), 0);
    EXPECT_TRUE(first.decoded["accepted"].AsBool());
    EXPECT_FALSE(journal[4].decoded["accepted"].AsBool());
    EXPECT_TRUE(journal[7].decoded["queue"].IsNull()) << "an empty body names nothing";
    // take numbers every queue POST from 0, refused ones included: index 1 is take 0, and index 10
    // is the ninth queue POST, so 8.
    EXPECT_EQ(journal[10].decoded["take"].AsInt(), 8);
}

TEST(OperatorGameServices, LoginQueueTakesOverridden)
{
    // Overrides: the form fields are renamed a, b and c; queue and now-serving numbers start at
    // 4294967295 with step 1; context 42; each entry of "takes" replaces fields for one take, in
    // list order.
    TestOperator op(QueueScenario(R"({"fields": {"subscription": "a", "ticket": "b", "queue": "c"},
        "queue_number": 4294967295, "now_serving": 4294967295, "step": 1, "queue_name": "Q<1>",
        "login_tier": "7", "context_number": 42, "takes": [
          {"command": "takeanumber", "hresult": "", "queue_number": "zz", "now_serving": 0},
          {"hresult": null, "result_wrapper": false},
          {"hresult": 2147500037, "queue_number": null}]})"));
    Client client;
    ASSERT_EQ(client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, LoginBody("u", "p")).status, 200);
    // The same values as kTake, under the renamed field names.
    const std::string take = "a=s%201&b=T%2B1%20%26&c=q";
    // First take: its own command, empty hresult, queue number and now-serving number replace the
    // scenario's; the queue name is escaped, and context 42 is written as 2A.
    EXPECT_EQ(client.Perform("POST", op.Url(kQueuePath), {}, take).body,
        TakeReply(
            "<Command>takeanumber</Command><HResult></HResult><QueueName>Q&lt;1&gt;</QueueName>"
            "<QueueNumber>zz</QueueNumber><NowServingNumber>0</NowServingNumber><LoginTier>7</LoginTier>"
            "<ContextNumber>2A</ContextNumber>"));
    // The served number wraps around at 2^32.
    EXPECT_EQ(client.Perform("POST", op.Url(kQueuePath), {}, take).body,
        TakeReply("<Command>TakeANumber</Command><QueueName>Q&lt;1&gt;</QueueName><QueueNumber>FFFFFFFF</"
                  "QueueNumber><NowServingNumber>0</NowServingNumber><LoginTier>7</LoginTier>"
                  "<ContextNumber>2A</ContextNumber>",
            false));
    // The second take's 0 is 4294967295 + 1 wrapped at 2^32, and it drops HResult (null) and
    // Result (wrapper false). This third take drops QueueNumber, and the served count, now 1,
    // keeps rising although earlier takes overrode what they showed.
    EXPECT_EQ(client.Perform("POST", op.Url(kQueuePath), {}, take).body,
        TakeReply("<Command>TakeANumber</Command><HResult>80004005</HResult><QueueName>Q&lt;1&gt;</QueueName>"
                  "<NowServingNumber>1</NowServingNumber><LoginTier>7</LoginTier><ContextNumber>2A</"
                  "ContextNumber>"));
    // Past the list: the scenario's numbers again.
    EXPECT_EQ(client.Perform("POST", op.Url(kQueuePath), {}, take).body,
        TakeReply("<Command>TakeANumber</Command><HResult>0</HResult><QueueName>Q&lt;1&gt;</QueueName>"
                  "<QueueNumber>FFFFFFFF</QueueNumber><NowServingNumber>2</NowServingNumber><LoginTier>7</"
                  "LoginTier>"
                  "<ContextNumber>2A</ContextNumber>"));

    // Each is refused at start: a negative queue number, a string step, now_serving past 32 bits,
    // an unknown key in a take, a boolean queue number, an unknown field name, a non-boolean
    // result_wrapper, and takes as an object.
    for (const std::string& queue :
        {std::string(R"({"queue_number": -1})"), std::string(R"({"step": "8"})"),
            std::string(R"({"now_serving": 4294967296})"), std::string(R"({"takes": [{"x": 1}]})"),
            std::string(R"({"takes": [{"queue_number": true}]})"), std::string(R"({"fields": {"sub": "s"}})"),
            std::string(R"({"result_wrapper": 1})"), std::string(R"({"takes": {}})")}) {
        SCOPED_TRACE(queue);
        // A refused scenario makes the TestOperator constructor throw runtime_error.
        EXPECT_THROW(TestOperator bad(QueueScenario(queue)), std::runtime_error);
    }
}

// The padding fault: the real reply, then N blanks that Content-Length counts.
TEST(OperatorGameServices, PadFollowsTheReplyWithBlanks)
{
    // Three one-shot pad faults, used in list order, one per request.
    TestOperator op(
        LoginScenario(R"([{"pad": 5, "times": 1}, {"pad": 2097152, "times": 1}, {"pad": 0, "times": 1}])"));
    Client client;
    const std::string body = LoginBody("other", "pw");
    Reply plain = client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, body);
    ASSERT_EQ(plain.code, CURLE_OK);
    EXPECT_EQ(plain.status, 200);
    ASSERT_GE(plain.body.size(), 5u);
    // The real reply is taken as everything before the last five bytes.
    const std::string real = plain.body.substr(0, plain.body.size() - 5);
    EXPECT_EQ(plain.body, real + "     ");
    EXPECT_EQ(plain.Header("Content-Length"), std::to_string(plain.body.size()));
    // The real part begins with this account's first ticket, so it is the service's reply and not
    // padding.
    EXPECT_EQ(real.find("<Ticket>TICKET-1</Ticket>"), real.find("<Ticket>")); // the service's own reply

    Reply big = client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, body);
    ASSERT_EQ(big.code, CURLE_OK);
    EXPECT_EQ(big.Header("Content-Length"), std::to_string(big.body.size()));
    // The second login returns TICKET-2, as long as TICKET-1, so the real reply keeps its length
    // and 2097152 blanks follow.
    EXPECT_EQ(big.body.size(), real.size() + 2097152u);
    EXPECT_EQ(big.body.find_first_not_of(' ', real.size()), std::string::npos);

    Reply none = client.Perform("POST", op.Url(kLoginPath), {kLoginAction}, body);
    // pad 0 leaves the reply at its real length.
    EXPECT_EQ(none.body.size(), real.size());
    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].fault, "pad 5");
    EXPECT_EQ(journal[1].fault, "pad 2097152");
    EXPECT_EQ(journal[2].fault, "pad 0");

    // Refused scenarios: a negative pad, pad together with truncate, and product_tokens given as a
    // string rather than a list.
    for (const std::string& scenario :
        {std::string(R"({"routes": [{"prefix": "/", "service": "static", "root": ".",
                                            "faults": [{"pad": -1}]}]})"),
            std::string(R"({"routes": [{"prefix": "/", "service": "static", "root": ".",
                 "faults": [{"pad": 1, "truncate": 1}]}]})"),
            std::string(R"({"routes": [{"prefix": "/s", "service": "login"}],
                 "game": {"accounts": [{"user": "u", "subscriptions": [{"product_tokens": "x"}]}]}})")}) {
        SCOPED_TRACE(scenario);
        EXPECT_THROW(TestOperator bad(scenario), std::runtime_error);
    }
}

TEST(OperatorGameServices, UnusableGameSectionsAreRefused)
{
    // A datacenter route, whose service needs a usable game section.
    const std::string routes = R"("routes": [{"prefix": "/s", "service": "datacenter"}])";
    // Beyond the missing section: a misspelled key, an empty world name, a non-boolean world_full,
    // a status key with a string value, and certificate files that don't exist.
    const std::vector<std::string> scenarios = {
        "{" + routes + "}", // the service needs the game section
        "{" + routes + R"(, "game": {"nmae": "x"}})",
        "{" + routes + R"(, "game": {"datacenters": [{"worlds": [{"name": ""}]}]}})",
        "{" + routes +
            R"(, "game": {"datacenters": [{"worlds": [{"name": "A", "status": {"world_full": 1}}]}]}})",
        "{" + routes +
            R"(, "game": {"datacenters": [{"worlds": [{"name": "A", "status": {"size": "1"}}]}]}})",
        R"({"tls": {"cert": "/nonexistent.pem", "key": "/nonexistent.key"}})",
    };
    for (const std::string& scenario : scenarios) {
        SCOPED_TRACE(scenario);
        // Each unusable scenario makes the start throw runtime_error.
        EXPECT_THROW(TestOperator op(scenario), std::runtime_error);
    }
}

} // namespace
