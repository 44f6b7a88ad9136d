/*
 * Holds the launcher's shared text constants as namespace-scope objects: file names and name
 * templates, XML element names, account status words, a date pattern, the news feed's style sheet,
 * and a data URL that carries a style rule for web views. None of them is changed after it is
 * built. WebViewStyleSheetUrl is built by running code when the program starts, so another file's
 * static initializer that reads it may find it not yet constructed.
 */
#include "core/LauncherConstants.h"

#include <QByteArray>

namespace LauncherConstants {

// Bare file names; whatever folder they live in is joined on by the code that opens them.
const QString MainformStyleFile = QStringLiteral("Mainform.qss");
// The {lang} placeholder is left as it is here and filled in by whoever opens the file; a compiled
// Qt translation (.qm) is expected at the resulting name.
const QString TranslationFileTemplate = QStringLiteral("Launcher_{lang}.qm");
const QString LanguageIconFile = QStringLiteral("icon.png");
// A CSS declaration with no selector, shaped to go into an HTML style attribute rather than a
// style sheet.
const QString LinkStyle = QStringLiteral("color:orange");
const QString SplashScreenFileTemplate = QStringLiteral("splash_screen_{lang}.bmp");
// The font file the header of installed_font describes (<lang>/ButtonFont.<lang>.ttf); it reaches
// the font engine only through installed_font::Add and its checks.
const QString ButtonFontFileTemplate = QStringLiteral("ButtonFont.{lang}.ttf");

// Element names of the subscription data. XML names are case-sensitive, so each must match its
// document's spelling exactly, including the lower-case "string".
const QString ElementSubscriptions = QStringLiteral("Subscriptions");
const QString ElementGameSubscription = QStringLiteral("GameSubscription");
const QString ElementGame = QStringLiteral("Game");
const QString ElementDescription = QStringLiteral("Description");
const QString ElementName = QStringLiteral("Name");
const QString ElementStatus = QStringLiteral("Status");
const QString ElementExpirationDate = QStringLiteral("ExpirationDate");
const QString ElementNextBillingDate = QStringLiteral("NextBillingDate");
const QString ElementPendingCancelDate = QStringLiteral("PendingCancelDate");
const QString ElementAutoRenew = QStringLiteral("AutoRenew");
const QString ElementBillingSystemTime = QStringLiteral("BillingSystemTime");
const QString ElementAdditionalInfo = QStringLiteral("AdditionalInfo");
const QString ElementString = QStringLiteral("string");
const QString ElementCustomerServiceTokens = QStringLiteral("CustomerServiceTokens");
const QString ElementProductTokens = QStringLiteral("ProductTokens");
// The name carries its "soap:" prefix as part of the text, so it matches an element spelled with
// that prefix, not one under another prefix bound to the same namespace.
const QString ElementSoapBody = QStringLiteral("soap:Body");
const QString ElementRefreshTicketResponse = QStringLiteral("RefreshTicketResponse");
const QString ElementRefreshTicketResult = QStringLiteral("RefreshTicketResult");
const QString ElementLoginAccountResponse = QStringLiteral("LoginAccountResponse");
const QString ElementLoginAccountResult = QStringLiteral("LoginAccountResult");
const QString ElementTicket = QStringLiteral("Ticket");
// Result, command and queue element names; QueueNumber and NowServingNumber sit side by side in
// the same reply.
const QString ElementResult = QStringLiteral("Result");
const QString ElementCommand = QStringLiteral("Command");
const QString ElementHResult = QStringLiteral("HResult");
const QString ElementQueueName = QStringLiteral("QueueName");
const QString ElementQueueNumber = QStringLiteral("QueueNumber");
const QString ElementNowServingNumber = QStringLiteral("NowServingNumber");
const QString ElementLoginTier = QStringLiteral("LoginTier");
const QString ElementContextNumber = QStringLiteral("ContextNumber");

// Account status words as the service spells them; the lower-case start of "notVIP" differs from
// the others and must be kept as written.
const QString StatusBanned = QStringLiteral("Banned");
const QString StatusActive = QStringLiteral("Active");
const QString StatusSuspended = QStringLiteral("Suspended");
const QString StatusExpired = QStringLiteral("Expired");
const QString StatusExpiredTrial = QStringLiteral("ExpiredTrial");
const QString StatusVIP = QStringLiteral("VIP");
const QString StatusNotVIP = QStringLiteral("notVIP");

// A QDateTime pattern: short day name, comma, two-digit day, short month name, four-digit year,
// then hours, minutes and seconds with leading zeros. It has no time zone part, so any zone text
// after the seconds is not covered by the pattern.
const QString HttpDateFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss");

// Dark theme for the news and alerts HTML: black page, white 8pt text, yellow links and titles.
// The channel container is hidden by display:none. Each item's title floats left and its date
// floats right at full width, and the description clears both floats so it starts below them. The
// scrollbar-* properties take effect only in an engine that reads them; scrollbar-highlight-color
// appears twice, and the later one wins.
const QString NewsFeedStyleSheet =
    QStringLiteral("/*************************************************************************\n"
                   " * HTML ELEMENTS\n"
                   " *************************************************************************/\n"
                   "body {\n"
                   "    background-color: #000000;\n"
                   "    color: #ffffff;\n"
                   "    padding: 0px;\n"
                   "    margin: 0px;\n"
                   "    font-family: Arial, Helvetica, sans-serif;\n"
                   "    font-size: 8pt;\n"
                   "    background-repeat: no-repeat;\n"
                   "    background-attachment: fixed;\n"
                   "    scrollbar-base-color: #000000;\n"
                   "    scrollbar-arrow-color: #FFFFFF;\n"
                   "    scrollbar-3dlight-color: #666666;\n"
                   "    scrollbar-darkshadow-color: #333333;\n"
                   "    scrollbar-face-color: #001852;\n"
                   "    scrollbar-highlight-color: #333333;\n"
                   "    scrollbar-shadow-color: #000000;\n"
                   "    scrollbar-track-color: #333333;\n"
                   "    scrollbar-highlight-color: #333333;\n"
                   "}\n"
                   "a:link, a:visited, a:hover, a:active {\n"
                   "    color: #EED317;\n"
                   "}\n"
                   "td {\n"
                   "}\n"
                   "ul {\n"
                   "}\n"
                   "li {\n"
                   "}\n"
                   "input, select {\n"
                   "    font: bold 11px Arial, Helvetica, sans-serif;\n"
                   "}\n"
                   "/*************************************************************************\n"
                   " * Launcher News Styles\n"
                   " *************************************************************************/\n"
                   ".launcherNewsChannelContainer {\n"
                   "    width: 100%;\n"
                   "    text-align: center;\n"
                   "    font-size: 14pt;\n"
                   "    font-weight: bold;\n"
                   "    padding-bottom: 10px;\n"
                   "    display: none;\n"
                   "}\n"
                   ".launcherNewsItemsContainer {\n"
                   "    width: 90%;\n"
                   "    padding-top: 15px;\n"
                   "    padding-left: 15px;\n"
                   "    padding-right: 15px;\n"
                   "    padding-bottom: 10px;\n"
                   "}\n"
                   ".launcherNewsItemContainer {\n"
                   "    background-color: transparent;\n"
                   "    padding-top: 0px;\n"
                   "    clear: both;\n"
                   "}\n"
                   ".launcherNewsItemTitle {\n"
                   "    color: #EED317;\n"
                   "    font-size: 9pt;\n"
                   "    font-weight: bold;\n"
                   "    float: left;\n"
                   "}\n"
                   ".launcherNewsItemDate {\n"
                   "    font-size: 8pt;\n"
                   "    font-weight: normal;\n"
                   "    font-style: italic;\n"
                   "    line-height: 11pt;\n"
                   "    text-align: right;\n"
                   "    float: right;\n"
                   "    padding-left: 0px;\n"
                   "    width: 100%;\n"
                   "}\n"
                   ".launcherNewsItemDescription, .launcherNewsItemDescription p {\n"
                   "    font-size: 8pt;\n"
                   "    line-height: 11pt;\n"
                   "    text-align: justify;\n"
                   "    clear: both;\n"
                   "    display: block;\n"
                   "}\n"
                   ".launcherNewsItemDescription {\n"
                   "    margin-bottom: 30px;\n"
                   "}\n"
                   ".launcherAlertsItemsContainer {\n"
                   "    width: 100%;\n"
                   "    padding-top: 15px;\n"
                   "    padding-left: 15px;\n"
                   "    padding-right: 15px;\n"
                   "    padding-bottom: 10px;\n"
                   "}\n"
                   ".launcherAlertItemContainer {\n"
                   "    background-color: transparent;\n"
                   "    padding-top: 0px;\n"
                   "    clear: both;\n"
                   "}\n"
                   ".launcherAlertItemTitle {\n"
                   "    color: #EED317;\n"
                   "    font-size: 9pt;\n"
                   "    font-weight: bold;\n"
                   "    float: left;\n"
                   "}\n"
                   ".launcherAlertItemDate {\n"
                   "    font-size: 8pt;\n"
                   "    font-weight: normal;\n"
                   "    font-style: italic;\n"
                   "    line-height: 11pt;\n"
                   "    text-align: right;\n"
                   "    padding-left: 0px;\n"
                   "    float: right;\n"
                   "    width: 100%;\n"
                   "}\n"
                   ".launcherAlertItemDescription, .launcherAlertItemDescription p {\n"
                   "    font-size: 8pt;\n"
                   "    line-height: 11pt;\n"
                   "    text-align: justify;\n"
                   "    clear: both;\n"
                   "}\n"
                   ".launcherAlertItemDescription {\n"
                   "    margin-bottom: 30px;\n"
                   "}\n");

namespace {

// Light counterpart of the news feed's body rule (white page, black text), with the same scrollbar
// colours. It lives in an unnamed namespace, so only its encoded form below is visible outside
// this file.
const char kWebViewBodyRule[] =
    "body {  background-color: #ffffff;  color: #000000;  scrollbar-base-color: #000000;  "
    "scrollbar-arrow-color: #FFFFFF;  scrollbar-3dlight-color: #666666;  "
    "scrollbar-darkshadow-color: #333333;  scrollbar-face-color: #001852;  "
    "scrollbar-highlight-color: #333333;  scrollbar-shadow-color: #000000;  "
    "scrollbar-track-color: #333333;  scrollbar-highlight-color: #333333;}";

} // namespace

// QByteArray takes the rule up to its terminating null, and the base64 text is plain ASCII, so
// fromLatin1 copies it exactly. Encoding in base64 means no character of the CSS needs escaping
// inside the URL. The charset parameter describes the decoded bytes, which here are ASCII and so
// valid UTF-8.
const QUrl WebViewStyleSheetUrl(QStringLiteral("data:text/css;charset=utf-8;base64,") +
    QString::fromLatin1(QByteArray(kWebViewBodyRule).toBase64()));

} // namespace LauncherConstants
