#pragma once
// Opens web pages in the player's browser. Only http and https addresses are
// handed on; anything else (file:, javascript:, a program's own scheme...) is
// refused with a warning, because a page address often comes from a server
// or a list and the desktop's URL handler would run or open whatever the
// scheme names. The web views of agreements and news may also open mailto
// addresses (in the mail program); they ask for that explicitly. Local
// folders open only through OpenLocalFolder, for the folders the launcher
// builds itself (never an address taken from a configuration or a server).
//
// Tests install a handler in place of the desktop's URL handler (see
// UrlOpenerRecorder in the launcher's test support), so nothing reaches the
// desktop in a test. GUI thread only.

#include <QUrl>

#include <functional>

class UrlOpener {
public:
    // Receives every address that passed the scheme check; returns whether it
    // was opened.
    using Handler = std::function<bool(const QUrl&)>;

    // The schemes a caller lets through.
    enum class Schemes {
        Web, // http and https
        WebAndMail, // http, https and mailto
    };

    // Hands `url` to the handler when its scheme is allowed. False when it
    // was refused or the handler could not open it.
    [[nodiscard]] static bool Open(const QUrl& url, Schemes allowed = Schemes::Web);

    // Hands the folder at `path` (absolute) to the handler as a local file
    // address, for the desktop's file manager. False, with a warning, when
    // it is not an existing folder, or when the handler could not open it.
    [[nodiscard]] static bool OpenLocalFolder(const QString& path);

    // Whether Open would hand `url` on: valid, and http or https with a host
    // (or, where allowed, mailto with an address).
    [[nodiscard]] static bool IsOpenable(const QUrl& url, Schemes allowed = Schemes::Web);

    // Replaces the handler (an empty one restores the desktop's); returns
    // the previous one.
    static Handler SetHandler(Handler handler);
};
