/*
 * Checks addresses by their scheme before handing them to one replaceable handler: IsOpenable
 * decides, Open and OpenLocalFolder check their input and then call the handler CurrentHandler
 * holds, and SetHandler swaps it.
 */
#include "core/UrlOpener.h"

#include "core/LauncherUtils.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QtDebug>

namespace {

[[nodiscard]] bool OpenWithDesktop(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

UrlOpener::Handler& CurrentHandler()
{
    // A static local set to the desktop's opener on first use; every later swap and call goes
    // through this one object.
    static UrlOpener::Handler handler = OpenWithDesktop;
    return handler;
}

} // namespace

bool UrlOpener::IsOpenable(const QUrl& url, Schemes allowed)
{
    if (!url.isValid())
        return false;
    // The scheme is lowercased, so "HTTPS" passes as "https".
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    // mailto passes only when the caller allowed WebAndMail and the address part is not empty.
    return allowed == Schemes::WebAndMail && scheme == QLatin1String("mailto") && !url.path().isEmpty();
}

bool UrlOpener::Open(const QUrl& url, Schemes allowed)
{
    LAUNCHER_CHECK_GUI_THREAD("UrlOpener::Open");
    if (!IsOpenable(url, allowed)) {
        qWarning() << "UrlOpener::Open - refusing to open [" << url.toDisplayString() << "], only"
                   << (allowed == Schemes::WebAndMail ? "http, https and mailto" : "http and https")
                   << "addresses are opened";
        return false;
    }
    return CurrentHandler()(url);
}

bool UrlOpener::OpenLocalFolder(const QString& path)
{
    const QFileInfo folder(path);
    // A relative path, or one naming no existing folder, is refused before the handler sees it.
    if (path.isEmpty() || !folder.isAbsolute() || !folder.isDir()) {
        qWarning() << "UrlOpener::OpenLocalFolder - not an existing folder:" << path;
        return false;
    }
    return CurrentHandler()(QUrl::fromLocalFile(folder.absoluteFilePath()));
}

UrlOpener::Handler UrlOpener::SetHandler(Handler handler)
{
    LAUNCHER_CHECK_GUI_THREAD("UrlOpener::SetHandler");
    Handler previous = std::move(CurrentHandler());
    // An empty handler restores the desktop's; the previous one is returned so a caller can put it
    // back.
    CurrentHandler() = handler ? std::move(handler) : Handler(OpenWithDesktop);
    return previous;
}
