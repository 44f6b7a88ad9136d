// The operator's transfer service against a plain HTTP client (libcurl):
// each operation told apart by its SOAPAction whatever prefixes the request
// uses, the replies compared to hand-written texts, the values the journal
// decodes, raw bodies, refusals, a fault aimed at one operation, and
// scenarios the service refuses to load.

#include "CurlClient.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using operator_test::Client;
using operator_test::Reply;
using testsupport::TestOperator;

namespace {

// The route prefix in Scenario and every request URL use this same path, so a request only reaches
// the transfer service when the two match.
const std::string kPath = "/CorvaneTransferService.svc";

// The operation is the last segment of a quoted action URI; the refusals test shows that the same
// URI without quotes is not recognised and is answered as an unknown operation.
std::string ActionHeader(const std::string& operation)
{
    return "SOAPAction: \"http://www.nimra.example/CorvaneTransferService/" + operation + "\"";
}

// Wraps a transfer section, which must be JSON object text, in a scenario with one route to the
// transfer service; for example "{}" ends the text with "transfer": {}}}.
std::string Scenario(const std::string& transfer)
{
    return R"({"routes": [{"prefix": "/CorvaneTransferService.svc", "service": "transfer"}],
               "game": {"name": "NIMRA", "transfer": )" +
        transfer + "}}";
}

// A request envelope with prefix `p` for the envelope and `d` for the data
// elements inside `content` (which writes them with "{d}").
std::string Envelope(
    const std::string& p, const std::string& d, const std::string& operation, std::string content)
{
    // Each pass searches again from the start, so `d` must not itself contain "{d}"; for example
    // "<{d}:Account>a</{d}:Account>" with d "dat" becomes "<dat:Account>a</dat:Account>".
    for (size_t at = content.find("{d}"); at != std::string::npos; at = content.find("{d}"))
        content.replace(at, 3, d);
    // The envelope prefix is bound to the SOAP namespace and the data prefix to urn:data, while
    // the operation element gets a default namespace, so the tests can vary both prefixes
    // independently.
    return "<" + p + ":Envelope xmlns:" + p + "=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:" + d +
        "=\"urn:data\"><" + p + ":Body><" + operation + " xmlns=\"http://www.nimra.example/\"><request>" +
        content + "</request></" + operation + "></" + p + ":Body></" + p + ":Envelope>";
}

// Replies are compared byte for byte, so this declaration, the "s" prefix and the order of the
// namespace attributes must match the service's output exactly.
const std::string kReplyStart = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                                "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><s:Body>";
const std::string kReplyEnd = "</s:Body></s:Envelope>";

// The content passed in must use the "a" prefix for the result's own fields and "b" for the nested
// entities, because those are the only prefixes declared here.
std::string Result(const std::string& operation, const std::string& content)
{
    return kReplyStart + "<" + operation + "Response xmlns=\"http://www.nimra.example/\"><" + operation +
        "Result xmlns:a=\"http://www.nimra.example/Platform/Corvane/DataContracts\" "
        "xmlns:b=\"http://www.nimra.example/2004/07/Corvane.Xfs.Logic.Entities\">" +
        content + "</" + operation + "Result></" + operation + "Response>" + kReplyEnd;
}

// The values are chosen to exercise escaping (& and < in configuration and email), a character
// with only a name, a shard entry whose shard and account flag are null, and strings such as
// "TRUE" and "False" echoed verbatim.
const std::string kTransfer = R"({
    "configuration": "<cfg a=\"1\">x&y</cfg>",
    "characters": {"sub 1": [
        {"shard": "Alpha", "has_account_data": "TRUE", "characters": [
            {"name": "Ivo", "iid": "11", "deleted": "false", "saved": "2026-03-01T10:00:00"},
            {"name": "No Iid"}]},
        {"shard": null, "has_account_data": null}]},
    "characters_has_error": "False",
    "point_balance": {"points": "2.5", "tokens": "3", "email": "p&q@example.org"},
    "migrate": {"queued": "false", "has_error": null}})";

// Whatever prefixes a request uses ("soapenv"/"dat", "x"/"y" and so on), the reply always uses s,
// a and b, and the SOAPAction alone picks the operation.
TEST(OperatorTransfer, EachOperationIsAnsweredByItsActionWhateverThePrefixes)
{
    TestOperator op(Scenario(kTransfer));
    Client client;
    struct Case {
        std::string operation;
        std::string body;
        std::string expected;
    };
    // An unknown subscription ("other") gives HasError False with empty Characters;
    // GetPointBalance reports HasError false though the section sets none; Migrate's null
    // has_error leaves no HasError element in the reply.
    const std::vector<Case> cases = {
        {"GetTransferConfiguration", Envelope("soapenv", "dat", "GetTransferConfiguration", ""),
            Result("GetTransferConfiguration",
                "<a:Configuration>&lt;cfg a=\"1\"&gt;x&amp;y&lt;/cfg&gt;</a:Configuration>")},
        {"GetAllCharacters",
            Envelope("x", "y", "GetAllCharacters", "<{d}:Subscription>sub 1</{d}:Subscription>"),
            Result("GetAllCharacters",
                "<a:HasError>False</a:HasError><a:Characters><b:CharactersOnShard><b:Shard><b:Name>Alpha</"
                "b:Name>"
                "</b:Shard><b:HasAccountData>TRUE</b:HasAccountData><b:Characters><b:Character><b:Name>Ivo"
                "</b:Name><b:Iid>11</b:Iid><b:Deleted>false</b:Deleted><b:SavedTimestamp>2026-03-01T10:00:00"
                "</b:SavedTimestamp></b:Character><b:Character><b:Name>No Iid</b:Name></b:Character>"
                "</b:Characters></b:CharactersOnShard><b:CharactersOnShard><b:Characters></b:Characters>"
                "</b:CharactersOnShard></a:Characters>")},
        {"GetAllCharacters",
            Envelope("e", "f", "GetAllCharacters", "<{d}:Subscription>other</{d}:Subscription>"),
            Result("GetAllCharacters", "<a:HasError>False</a:HasError><a:Characters></a:Characters>")},
        {"GetPointBalance",
            Envelope("q", "r", "GetPointBalance", "<{d}:SubscriptionKey>k</{d}:SubscriptionKey>"),
            Result("GetPointBalance",
                "<a:HasError>false</a:HasError><a:PointBalance>2.5</a:PointBalance><a:TokenBalance>3"
                "</a:TokenBalance><a:AccountEmailAddress>p&amp;q@example.org</a:AccountEmailAddress>")},
        {"Migrate", Envelope("soapenv", "dat", "Migrate", "<{d}:Account>a</{d}:Account>"),
            Result("Migrate", "<a:SuccessfullyQueued>false</a:SuccessfullyQueued>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Reply reply = client.Perform("POST", op.Url(kPath), {ActionHeader(c.operation)}, c.body);
        // A transport failure stops the test here, since status and body would then mean nothing.
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=utf-8");
        EXPECT_EQ(reply.body, c.expected);
    }
}

TEST(OperatorTransfer, TheConfigurationAsCdataSections)
{
    Client client;
    const std::string body = Envelope("s", "d", "GetTransferConfiguration", "");
    struct Case {
        int sections;
        std::string content;
    };
    // The number of sections is given by the scenario, and the reply must show exactly that many
    // CDATA sections.
    const std::vector<Case> cases = {
        {1, "<![CDATA[<c>]]>x</c>]]>"}, // "]]>" inside is split over two sections
        {3, "<![CDATA[ab]]><![CDATA[cd]]><![CDATA[e]]>"},
        {4, "<![CDATA[ab]]><![CDATA[cd]]><![CDATA[e]]><![CDATA[]]>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sections);
        // Only the one-section case uses text containing "]]>", which cannot appear inside a
        // single CDATA section.
        const std::string text = c.sections == 1 ? "<c>]]>x</c>" : "abcde";
        TestOperator op(Scenario("{\"configuration\": " + testsupport::JsonValue::Quote(text) +
            ", \"configuration_sections\": " + std::to_string(c.sections) + "}"));
        const Reply reply =
            client.Perform("POST", op.Url(kPath), {ActionHeader("GetTransferConfiguration")}, body);
        std::string expected = c.content;
        // "<c>]]>x</c>" splits after "<c>]]", so the first section ends with "]]" and ">x</c>"
        // opens a second one; with "abcde", three sections give "ab", "cd", "e", and four add an
        // empty last section.
        if (c.sections == 1)
            expected = "<![CDATA[<c>]]]]><![CDATA[>x</c>]]>";
        EXPECT_EQ(reply.body,
            Result("GetTransferConfiguration", "<a:Configuration>" + expected + "</a:Configuration>"));
    }
}

TEST(OperatorTransfer, TheJournalDecodesTheValuesSent)
{
    // An empty transfer section still lets each operation answer 200, which is all this test needs
    // before it reads the journal.
    TestOperator op(Scenario("{}"));
    Client client;
    // The escaped values J&amp;rg and s&lt;1 must come out of the journal unescaped, and the
    // TransferItems children use their own prefixes to show that decoding does not depend on the
    // request's "d" prefix.
    const std::string order = Envelope("soapenv", "dat", "Migrate",
        "<{d}:Account>J&amp;rg</{d}:Account><{d}:GlsTicket>T-1</{d}:GlsTicket><{d}:Language>en</{d}:Language>"
        "<{d}:SourceShard>From</{d}:SourceShard><{d}:Subscription>s&lt;1</{d}:Subscription>"
        "<{d}:TargetShard>To</{d}:TargetShard><{d}:TransferItems xmlns:tur=\"urn:t\" xmlns:arr=\"urn:a\">"
        "<tur:Account>true</tur:Account><tur:Characters><arr:string>7</arr:string><arr:string>3</arr:string>"
        "</tur:Characters></{d}:TransferItems>");
    // These are asserted so that the journal is known to hold all three entries before it is
    // indexed.
    ASSERT_EQ(client.Perform("POST", op.Url(kPath), {ActionHeader("Migrate")}, order).status, 200);
    ASSERT_EQ(client
                  .Perform("POST", op.Url(kPath), {ActionHeader("Migrate")},
                      Envelope("a", "b", "Migrate", "<{d}:TransferItems/>"))
                  .status,
        200);
    ASSERT_EQ(client
                  .Perform("POST", op.Url(kPath), {ActionHeader("GetPointBalance")},
                      Envelope("a", "b", "GetPointBalance", "<{d}:SubscriptionKey>key</{d}:SubscriptionKey>"))
                  .status,
        200);

    // The journal holds one entry per request, in the order the requests were sent.
    const auto journal = op.Journal();
    ASSERT_EQ(journal.size(), 3u);
    const auto& decoded = journal[0].decoded;
    EXPECT_EQ(decoded["operation"].AsString(), "Migrate");
    EXPECT_EQ(decoded["account"].AsString(), "J&rg");
    EXPECT_EQ(decoded["ticket"].AsString(), "T-1");
    EXPECT_EQ(decoded["language"].AsString(), "en");
    EXPECT_EQ(decoded["source"].AsString(), "From");
    EXPECT_EQ(decoded["subscription"].AsString(), "s<1");
    EXPECT_EQ(decoded["target"].AsString(), "To");
    EXPECT_EQ(decoded["account_data"].AsString(), "true");
    ASSERT_EQ(decoded["iids"].AsArray().size(), 2u);
    EXPECT_EQ(decoded["iids"][0].AsString(), "7");
    EXPECT_EQ(decoded["iids"][1].AsString(), "3");
    // Missing elements read as null, an order without characters as [].
    EXPECT_TRUE(journal[1].decoded["account"].IsNull());
    EXPECT_TRUE(journal[1].decoded["account_data"].IsNull());
    EXPECT_TRUE(journal[1].decoded["iids"].AsArray().empty());
    // GetPointBalance records its subscription key under "key" rather than "subscription".
    EXPECT_EQ(journal[2].decoded["key"].AsString(), "key");
}

TEST(OperatorTransfer, RawBodiesAndRefusals)
{
    // A raw entry replaces the reply body verbatim, even when it is malformed XML or empty, and
    // the status stays 200.
    TestOperator op(Scenario(R"({"raw": {"GetPointBalance": "<broken", "Migrate": ""}})"));
    Client client;
    const std::string body = Envelope("s", "d", "GetPointBalance", "");
    Reply reply = client.Perform("POST", op.Url(kPath), {ActionHeader("GetPointBalance")}, body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<broken");
    // The body is still the GetPointBalance envelope, yet the Migrate raw reply comes back,
    // because the action decides the operation.
    reply = client.Perform("POST", op.Url(kPath), {ActionHeader("Migrate")}, body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");

    struct Refusal {
        const char* name;
        std::string method;
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string contains;
    };
    // An unknown action gives a client SOAP fault with 500; missing or unquoted actions are
    // treated as unknown; a body that is not an envelope is refused; GET gives 405.
    const std::vector<Refusal> refusals = {
        {"unknown operation", "POST", {ActionHeader("DeleteEverything")}, body, 500,
            "<faultcode>soap:Client"},
        {"unquoted action", "POST", {"SOAPAction: http://www.nimra.example/CorvaneTransferService/Migrate"},
            body, 500, "unknown operation"},
        {"no action", "POST", {}, body, 500, "unknown operation"},
        {"not an envelope", "POST", {ActionHeader("Migrate")}, "<x/>", 500, "not a SOAP envelope"},
        {"GET", "GET", {ActionHeader("Migrate")}, "", 405, "only POST"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        reply = client.Perform(r.method, op.Url(kPath), r.headers, r.body);
        EXPECT_EQ(reply.status, r.status);
        EXPECT_NE(reply.body.find(r.contains), std::string::npos) << reply.body;
    }
    // Entries 0 and 1 are the raw replies, so entry 2 is the first refusal, which shows that
    // refused requests are journaled with the operation their action names.
    EXPECT_EQ(op.Journal()[2].decoded["operation"].AsString(), "DeleteEverything");
}

TEST(OperatorTransfer, AFaultPicksOneOperationByItsAction)
{
    // The fault applies only to requests whose action is GetPointBalance and fires once ("times":
    // 1).
    TestOperator op(R"({"routes": [{"prefix": "/CorvaneTransferService.svc", "service": "transfer",
        "faults": [{"action": "GetPointBalance", "status": 503, "times": 1}]}],
        "game": {"name": "NIMRA", "transfer": {}}})");
    Client client;
    const std::string body = Envelope("s", "d", "GetPointBalance", "");
    const struct {
        const char* name;
        std::vector<std::string> headers;
        long status;
        const char* fault;
    } cases[] = {
        {"another operation", {ActionHeader("Migrate")}, 200, ""},
        {"no action", {}, 500, ""},
        {"the operation", {ActionHeader("GetPointBalance")}, 503, "status 503"},
        {"its one use is spent", {ActionHeader("GetPointBalance")}, 200, ""},
    };
    // The cases must run in this order: the other operation and the missing action leave the fault
    // unspent, the matching action uses its one firing, and the next matching request is answered
    // normally.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = client.Perform("POST", op.Url(kPath), c.headers, body);
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status);
        // The journal's last entry belongs to the request just sent, and its fault text is empty
        // unless the fault fired ("status 503").
        EXPECT_EQ(op.Journal().back().fault, c.fault);
    }
}

TEST(OperatorTransfer, UnusableTransferSectionsAreRefused)
{
    // The refused sections have an unknown key, a negative section count, a numeric shard name, an
    // unknown character field ("level"), a numeric points value and a raw reply for an operation
    // that does not exist.
    const std::vector<std::string> sections = {
        R"({"unknown": 1})",
        R"({"configuration_sections": -1})",
        R"({"characters": {"s": [{"shard": 5}]}})",
        R"({"characters": {"s": [{"characters": [{"iid": "1", "level": "9"}]}]}})",
        R"({"point_balance": {"points": 2}})",
        R"({"raw": {"Delete": "x"}})",
    };
    for (const std::string& section : sections) {
        SCOPED_TRACE(section);
        // Loading a refused scenario throws from the TestOperator constructor, so no service is
        // ever started for it.
        EXPECT_THROW(TestOperator op(Scenario(section)), std::runtime_error);
    }
}

} // namespace
