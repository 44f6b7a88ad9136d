#pragma once
// The launcher's shared vocabulary: resource file names and their locale
// templates ("{lang}" is replaced by the locale's language tag), the element
// names of the login service's replies (compared exactly), the subscription
// status words, the HTTP date format and the web views' style sheets.

#include <QString>
#include <QUrl>

namespace LauncherConstants {

// Ending the event loop with this code starts a new launcher instance; any
// other code just ends the launcher.
inline constexpr int kRestartExitCode = 1000;

extern const QString MainformStyleFile;
extern const QString TranslationFileTemplate;
extern const QString LanguageIconFile;
extern const QString LinkStyle;
extern const QString SplashScreenFileTemplate;
extern const QString ButtonFontFileTemplate;

extern const QString ElementSubscriptions;
extern const QString ElementGameSubscription;
extern const QString ElementGame;
extern const QString ElementDescription;
extern const QString ElementName;
extern const QString ElementStatus;
extern const QString ElementExpirationDate;
extern const QString ElementNextBillingDate;
extern const QString ElementPendingCancelDate;
extern const QString ElementAutoRenew;
extern const QString ElementBillingSystemTime;
extern const QString ElementAdditionalInfo;
extern const QString ElementString;
extern const QString ElementCustomerServiceTokens;
extern const QString ElementProductTokens;
extern const QString ElementSoapBody;
extern const QString ElementRefreshTicketResponse;
extern const QString ElementRefreshTicketResult;
extern const QString ElementLoginAccountResponse;
extern const QString ElementLoginAccountResult;
extern const QString ElementTicket;
extern const QString ElementResult;
extern const QString ElementCommand;
extern const QString ElementHResult;
extern const QString ElementQueueName;
extern const QString ElementQueueNumber;
extern const QString ElementNowServingNumber;
extern const QString ElementLoginTier;
extern const QString ElementContextNumber;

extern const QString StatusBanned;
extern const QString StatusActive;
extern const QString StatusSuspended;
extern const QString StatusExpired;
extern const QString StatusExpiredTrial;
extern const QString StatusVIP;
extern const QString StatusNotVIP;

// Qt date format of the If-Modified-Since header; the caller appends " GMT".
extern const QString HttpDateFormat;

// Style block of the news-feed page (news and alert items).
extern const QString NewsFeedStyleSheet;
// User style sheet of the agreements view: a base64 data URL of one body rule.
extern const QUrl WebViewStyleSheetUrl;

} // namespace LauncherConstants
