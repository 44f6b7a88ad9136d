// The launcher's shared constants, checked against texts written out here.

#include "core/LauncherConstants.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace {

using namespace LauncherConstants;

// The URL must be the data-URL prefix followed by base64 text. The test decodes that text strictly
// and compares it with the stylesheet written out below, so a wrong character or a changed prefix
// fails the case.
TEST(LauncherConstants, WebViewStyleSheetDecodesToTheBodyRule)
{
    // The comparison is byte for byte, including the double spaces between declarations and the
    // repeated scrollbar-highlight-color entry, so any reformatting of the constant breaks the
    // match.
    const QByteArray expected =
        "body {  background-color: #ffffff;  color: #000000;  scrollbar-base-color: #000000;  "
        "scrollbar-arrow-color: #FFFFFF;  scrollbar-3dlight-color: #666666;  "
        "scrollbar-darkshadow-color: #333333;  scrollbar-face-color: #001852;  "
        "scrollbar-highlight-color: #333333;  scrollbar-shadow-color: #000000;  "
        "scrollbar-track-color: #333333;  scrollbar-highlight-color: #333333;}";
    const QString url = WebViewStyleSheetUrl.toString();
    const QString prefix = QStringLiteral("data:text/css;charset=utf-8;base64,");
    // ASSERT stops the case here, because cutting an unprefixed URL at the prefix's length would
    // decode unrelated text; the streamed URL shows what was found.
    ASSERT_TRUE(url.startsWith(prefix)) << url.toStdString();
    // Latin-1 conversion loses nothing here, since base64 text is plain ASCII.
    const QByteArray encoded = url.mid(prefix.size()).toLatin1();
    // With AbortOnBase64DecodingErrors, fromBase64 returns an empty array on any invalid character
    // instead of skipping it, so bad input cannot decode to a near match.
    EXPECT_EQ(QByteArray::fromBase64(encoded, QByteArray::AbortOnBase64DecodingErrors), expected);
    // Padded base64 ends in '=' and an unpadded one must have a length that is a multiple of four;
    // this fails only for an unpadded text of any other length.
    EXPECT_TRUE(encoded.endsWith('=') || encoded.size() % 4 == 0);
}

TEST(LauncherConstants, NewsFeedStyleSheetHoldsEverySelectorInOrder)
{
    // The texts must be found in exactly this order. The two entries without a brace are matched
    // as plain text like the rest.
    const char* selectors[] = {"HTML ELEMENTS", "body {", "a:link, a:visited, a:hover, a:active {", "td {",
        "ul {", "li {", "input, select {", "Launcher News Styles", ".launcherNewsChannelContainer {",
        ".launcherNewsItemsContainer {", ".launcherNewsItemContainer {", ".launcherNewsItemTitle {",
        ".launcherNewsItemDate {", ".launcherNewsItemDescription, .launcherNewsItemDescription p {",
        ".launcherNewsItemDescription {", ".launcherAlertsItemsContainer {", ".launcherAlertItemContainer {",
        ".launcherAlertItemTitle {", ".launcherAlertItemDate {",
        ".launcherAlertItemDescription, .launcherAlertItemDescription p {",
        ".launcherAlertItemDescription {"};
    // The search start for the next text; it begins at 0 so the first text may sit anywhere.
    int from = 0;
    for (const char* selector : selectors) {
        const int at = NewsFeedStyleSheet.indexOf(QLatin1String(selector), from);
        ASSERT_GE(at, 0) << selector << " missing or out of order";
        // Starting one past the last hit means a text that only occurs before its predecessor is
        // reported as missing. For example, ".launcherNewsItemDescription {" must come after the
        // combined description rule, as a separate rule.
        from = at + 1;
    }
    EXPECT_TRUE(NewsFeedStyleSheet.contains(QLatin1String("display: none;")));
    // Exactly two copies of this declaration are required; a removed duplicate or a third one both
    // fail.
    EXPECT_EQ(NewsFeedStyleSheet.count(QLatin1String("scrollbar-highlight-color: #333333;")), 2);
    // Equal brace counts catch an unclosed or extra rule, not braces placed in the wrong spot.
    EXPECT_EQ(NewsFeedStyleSheet.count(QLatin1Char('{')), NewsFeedStyleSheet.count(QLatin1Char('}')));
}

TEST(LauncherConstants, NamesAreExact)
{
    EXPECT_EQ(MainformStyleFile, QStringLiteral("Mainform.qss"));
    EXPECT_EQ(TranslationFileTemplate, QStringLiteral("Launcher_{lang}.qm"));
    EXPECT_EQ(LanguageIconFile, QStringLiteral("icon.png"));
    EXPECT_EQ(LinkStyle, QStringLiteral("color:orange"));
    EXPECT_EQ(SplashScreenFileTemplate, QStringLiteral("splash_screen_{lang}.bmp"));
    EXPECT_EQ(ButtonFontFileTemplate, QStringLiteral("ButtonFont.{lang}.ttf"));
    EXPECT_EQ(ElementSoapBody, QStringLiteral("soap:Body"));
    EXPECT_EQ(ElementString, QStringLiteral("string"));
    EXPECT_EQ(ElementHResult, QStringLiteral("HResult"));
    EXPECT_EQ(StatusNotVIP, QStringLiteral("notVIP"));
    // QString comparison is case-sensitive, so this already follows from the line above. It keeps
    // the lowercase first letter of this one status visible.
    EXPECT_NE(StatusNotVIP, QStringLiteral("NotVIP"));
    EXPECT_EQ(StatusExpiredTrial, QStringLiteral("ExpiredTrial"));
    // The pattern stops at the seconds, so any zone text after them is outside it.
    EXPECT_EQ(HttpDateFormat, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));

    const QStringList elements{ElementSubscriptions, ElementGameSubscription, ElementGame, ElementDescription,
        ElementName, ElementStatus, ElementExpirationDate, ElementNextBillingDate, ElementPendingCancelDate,
        ElementAutoRenew, ElementBillingSystemTime, ElementAdditionalInfo, ElementString,
        ElementCustomerServiceTokens, ElementProductTokens, ElementSoapBody, ElementRefreshTicketResponse,
        ElementRefreshTicketResult, ElementLoginAccountResponse, ElementLoginAccountResult, ElementTicket,
        ElementResult, ElementCommand, ElementHResult, ElementQueueName, ElementQueueNumber,
        ElementNowServingNumber, ElementLoginTier, ElementContextNumber};
    // The size check catches a constant dropped from or doubled in the list above.
    EXPECT_EQ(elements.size(), 29);
    // Joining compares every value and its position at once, so a failure prints the whole list.
    EXPECT_EQ(elements.join(QLatin1Char(',')),
        QStringLiteral(
            "Subscriptions,GameSubscription,Game,Description,Name,Status,ExpirationDate,"
            "NextBillingDate,PendingCancelDate,AutoRenew,BillingSystemTime,AdditionalInfo,string,"
            "CustomerServiceTokens,ProductTokens,soap:Body,RefreshTicketResponse,RefreshTicketResult,"
            "LoginAccountResponse,LoginAccountResult,Ticket,Result,Command,HResult,QueueName,"
            "QueueNumber,NowServingNumber,LoginTier,ContextNumber"));
    // The statuses are compared as one joined string as well; only "notVIP" starts in lowercase.
    const QStringList statuses{StatusBanned, StatusActive, StatusSuspended, StatusExpired, StatusExpiredTrial,
        StatusVIP, StatusNotVIP};
    EXPECT_EQ(statuses.join(QLatin1Char(',')),
        QStringLiteral("Banned,Active,Suspended,Expired,ExpiredTrial,VIP,notVIP"));
}

} // namespace
