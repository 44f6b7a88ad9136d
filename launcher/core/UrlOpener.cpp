#include "core/UrlOpener.h"

#include <QDesktopServices>
#include <QtDebug>

namespace {

bool OpenWithDesktop(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

UrlOpener::Handler& CurrentHandler()
{
    static UrlOpener::Handler handler = OpenWithDesktop;
    return handler;
}

} // namespace

bool UrlOpener::IsOpenable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !url.host().isEmpty();
}

bool UrlOpener::Open(const QUrl& url)
{
    if (!IsOpenable(url)) {
        qWarning() << "UrlOpener::Open - refusing to open [" << url.toDisplayString()
                   << "], only http and https addresses are opened";
        return false;
    }
    return CurrentHandler()(url);
}

UrlOpener::Handler UrlOpener::SetHandler(Handler handler)
{
    Handler previous = std::move(CurrentHandler());
    CurrentHandler() = handler ? std::move(handler) : Handler(OpenWithDesktop);
    return previous;
}
