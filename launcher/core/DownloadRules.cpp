/*
 * Holds the launcher's download checks: whether a URL may be requested, whether a redirect is
 * followed and the text when it is not, whether a fetched list counts as authenticated, where a
 * listed file name lands under a folder, and whether a file starts with the ELF magic.
 * CheckRedirect's verdict feeds RedirectRefusal. Confinement resolves its folder once for many
 * names, while ConfineToFolder builds a fresh one on each call. Nothing here keeps state between
 * calls apart from a Confinement's resolved folder.
 */
#include "core/DownloadRules.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/FdIo.h"

#include <unistd.h>

namespace download_rules {

bool IsWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !url.host().isEmpty();
}

RedirectVerdict CheckRedirect(const QUrl& current, const QUrl& named, int redirectsSoFar, QUrl* resolved)
{
    // The count is checked before the target, so with kMaxRedirects at 10 a request that has
    // followed 10 redirects gets TooMany even for a valid target.
    if (redirectsSoFar >= kMaxRedirects)
        return RedirectVerdict::TooMany;
    const QUrl next = current.resolved(named);
    if (!named.isValid() || !IsWebUrl(next))
        return RedirectVerdict::Invalid;
    // Only a drop from https is refused; http to https is followed. *resolved is written only on
    // the Follow path.
    if (current.scheme().toLower() == QLatin1String("https") &&
        next.scheme().toLower() != QLatin1String("https"))
        return RedirectVerdict::Insecure;
    *resolved = next;
    return RedirectVerdict::Follow;
}

QString RedirectRefusal(RedirectVerdict verdict)
{
    switch (verdict) {
    case RedirectVerdict::Follow: return QString();
    case RedirectVerdict::Invalid:
        return QCoreApplication::translate(
            "DownloadRules", "Network request failed, redirection URL was invalid!");
    case RedirectVerdict::TooMany:
        return QCoreApplication::translate("DownloadRules", "Network request failed, too many redirections!");
    case RedirectVerdict::Insecure:
        return QCoreApplication::translate(
            "DownloadRules", "Network request failed, redirection from https to http refused!");
    }
    // Reached only for a value outside the listed enumerators.
    return QString();
}

bool IsAuthenticatedList(const QString& configKey, const QList<QUrl>& hops)
{
    // A key whose value came from an unverified server copy fails whatever the hops were.
    if (hops.isEmpty() || Config::GetValueOrigin(configKey) == Config::ValueOrigin::ServerUnverified)
        return false;
    for (const QUrl& hop : hops) {
        if (hop.scheme().toLower() != QLatin1String("https"))
            return false;
    }
    return true;
}

bool ConfineToFolder(const QString& folder, const QString& name, QString* absolutePath, QString* why)
{
    // The folder is canonicalised again on every call; use Confinement for many names.
    return Confinement(folder).Confine(name, absolutePath, why);
}

// canonicalFilePath resolves links in the folder itself and gives an empty string when the folder
// does not exist, which Confine then refuses.
Confinement::Confinement(const QString& folder) : m_base(QFileInfo(folder).canonicalFilePath())
{
}

bool Confinement::Confine(const QString& name, QString* absolutePath, QString* why) const
{
    QString relative = name;
    // Backslashes become slashes before the safety test, so "a\..\b" is judged as "a/../b", and
    // the joined path keeps the slash form.
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!IsSafeRelativeName(relative)) {
        *why = QStringLiteral("not a safe relative path");
        return false;
    }
    const QString& base = m_base;
    if (base.isEmpty()) {
        *why = QStringLiteral("the folder does not exist");
        return false;
    }
    // Every folder on the way that exists is a folder itself, not a link:
    // the file is then written where the name says (the writes check again).
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString reached = base;
    // The last part, the file itself, is not walked: for "a/b/c.bin" only base/a and base/a/b are
    // looked at.
    for (int i = 0; i + 1 < parts.size(); ++i) {
        reached += QLatin1Char('/') + parts.at(i);
        const QFileInfo step(reached);
        if (step.isSymLink()) {
            const QString resolved = step.canonicalFilePath();
            // Inside or outside only picks the message; a link anywhere on the way is refused
            // either way.
            const bool inside = resolved == base || resolved.startsWith(base + QLatin1Char('/'));
            *why = inside ? QStringLiteral("it leads through a link")
                          : QStringLiteral("it leads outside the launcher folder");
            return false;
        }
        // The first part that is missing or not a folder ends the walk: nothing beneath it can be
        // looked at.
        if (!step.isDir())
            break;
    }
    *absolutePath = base + QLatin1Char('/') + relative;
    return true;
}

bool IsElfFile(const QString& path)
{
    // Opened only as a regular file and without waiting: a FIFO at the name
    // is no program and never holds the launcher.
    const platform::UniqueFd file(platform::OpenRegularFileForReading(QFile::encodeName(path).constData()));
    // A failed open gives a negative descriptor and so false.
    return file.Get() >= 0 && StartsAsElf(file.Get());
}

bool StartsAsElf(int fd)
{
    char magic[4] = {};
    // pread reads at offset 0 without moving the descriptor's position; a read error or a file
    // shorter than four bytes gives false.
    return pread(fd, magic, sizeof magic, 0) == ssize_t(sizeof magic) &&
        StartsAsElf(QByteArray(magic, sizeof magic));
}

bool StartsAsElf(const QByteArray& head)
{
    // The literal is split because "\x7fELF" would be read as one hex escape that swallows the hex
    // digits E and F.
    return head.startsWith(QByteArrayLiteral("\x7f"
                                             "ELF"));
}

} // namespace download_rules
