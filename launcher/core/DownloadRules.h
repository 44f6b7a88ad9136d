#pragma once
// The rules every launcher download keeps, shared by the raw-file flow and
// the full-client download:
// - the redirect rule: at most kMaxRedirects redirects per request, each
//   target resolved against the URL that named it, only http and https, and
//   never from https down to http;
// - the list rule: a list may name programs (or files the launcher later
//   runs) only when it is authenticated: its address is a value of the local
//   configuration or of a server copy that arrived over verified HTTPS, and
//   every request of its fetch (each redirect hop) went over HTTPS. Qt fails
//   a reply on any certificate error, so an HTTPS reply that arrived is a
//   verified one;
// - the path rule: a file name from a list is confined to the launcher's
//   folder and reached from it without a link (see ConfineToFolder; the
//   downloads open every file from the launcher folder down without following
//   a link, patching/DownloadFiles.h).
// GUI thread or any thread: nothing here keeps state.

#include <QList>
#include <QString>
#include <QUrl>

namespace download_rules {

inline constexpr int kMaxRedirects = 10;

// Whether a request may be sent to `url`: valid, http or https, with a host.
[[nodiscard]] bool IsWebUrl(const QUrl& url);

enum class RedirectVerdict {
    Follow, // *resolved is the next request's URL
    Invalid, // the target resolves to nothing usable (no URL, another scheme)
    TooMany, // kMaxRedirects redirects were followed already
    Insecure, // from https to http
};

// Judges a redirect from `current` to `named` (as the reply named it,
// possibly relative) after `redirectsSoFar` redirects of the same request.
[[nodiscard]] RedirectVerdict CheckRedirect(
    const QUrl& current, const QUrl& named, int redirectsSoFar, QUrl* resolved);

// The failure text of a redirect that is not followed (empty for Follow).
[[nodiscard]] QString RedirectRefusal(RedirectVerdict verdict);

// Whether a list fetched from the configuration value `configKey` through
// the requests `hops` (the first request, then each redirect target) counts
// as authenticated. False for an empty `hops`.
[[nodiscard]] bool IsAuthenticatedList(const QString& configKey, const QList<QUrl>& hops);

// Resolves a file name from a list ('\' or '/' separators) to an absolute
// path under `folder` (itself resolved). False (with *why saying why) when
// the name is not a safe relative path (absolute, empty, "." or ".." parts,
// control characters) or when a folder on its way that exists is a symbolic
// link (one leading out, or one that could be turned to lead out before the
// file is written: the downloads never follow a link there).
[[nodiscard]] bool ConfineToFolder(
    const QString& folder, const QString& name, QString* absolutePath, QString* why);

// ConfineToFolder for many names of one folder, the folder resolved once.
class Confinement {
public:
    explicit Confinement(const QString& folder);
    [[nodiscard]] bool Confine(const QString& name, QString* absolutePath, QString* why) const;

private:
    QString m_base; // the folder resolved; empty when it does not exist
};

// Whether the file starts with the ELF magic (a program or library).
[[nodiscard]] bool IsElfFile(const QString& path);
// The same for an open descriptor (read at offset 0, its position kept).
[[nodiscard]] bool StartsAsElf(int fd);
// The same for a file's first bytes.
[[nodiscard]] bool StartsAsElf(const QByteArray& head);

} // namespace download_rules
