#pragma once
// Every request the launcher sends through a network access manager is sent
// (Get, Post) or, for the web views' own loads, prepared and watched
// (PrepareRequest, Watch) here, under the bounds of its kind. The kinds are
// the rows of one inventory (RequestKind; docs/platform-decisions.md, "Network
// requests", lists them with their numbers): no caller bounds a reply of its
// own, and none sends around this file: every manager is a
// BoundedNetworkAccess, which refuses any request not made here (and tests
// scan the sources and the library's symbols for a manager made elsewhere).
//
// What every request gets:
// - "Accept-Encoding: identity". Left to itself Qt asks for gzip and deflate
//   and inflates a whole socket read at a time before anyone can count it, so
//   a megabyte of a compressed body can become a gigabyte in one step. A reply
//   that carries a Content-Encoding all the same (other than "identity") is
//   refused as soon as its headers arrive, before any of its body is kept
//   (CompressedText()).
// - A time-out without progress: the request's time runs in windows of
//   `stallMs`; a window in which fewer than kStallFloorBytesPerSecond a second
//   moved either way (body bytes received, request bytes sent; the reply's
//   headers count as progress) ends it as timed out (TimeoutError,
//   TimedOutText()), a failure its caller retries where it retries network
//   failures. So a server that stalls while the request connects, is sent,
//   waits for its headers or stops mid-body ends it within two windows, and
//   so does one that trickles a byte now and then (the patch client's stall
//   floor). Every kind whose replies are kept in memory (read at their end,
//   or by the web engine) also has a deadline for the whole reply, so a body
//   trickling just above the floor ends too; only the kinds written to disk
//   as they arrive (raw files, ranges) keep the floor alone. The deadline is
//   the whole request's: a request sent to follow a redirect (`redirectOf`,
//   the reply that named it) gets what is left of its first hop's deadline,
//   so redirects never stretch it.
// - A byte bound: a declared Content-Length beyond `maxBytes` is refused at
//   the headers, and a reply ends (TooLargeText()) as soon as the pieces it
//   brought add up to more. A reply read at its end (Reading::AtEnd) is read
//   here piece by piece and kept until its caller takes it (TakeBody; the
//   game services' reader does), so it holds at most its bound; one read as
//   it arrives (Reading::AsItArrives) is its caller's to read at each
//   readyRead. Either way Qt reads at most kReadAhead ahead of its reader,
//   so a server faster than the reader is held back by TCP instead of
//   filling memory. A kind with `maxBytes` 0 has its bytes bounded by its
//   caller (a range of the multi-part downloader, which knows its range).
//
// A reply ended here (or by Cancel) keeps why: VerdictOf, ErrorCode and
// ErrorText say it in place of Qt's "Operation canceled". The pieces of a
// reply read as it arrives are counted by a readyRead connection made before
// any of the caller's, which must therefore read what is there at each
// readyRead (a piece left unread is counted again, so the bound only gets
// stricter).
//
// GUI thread (the thread of the manager and its replies).

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

class BoundedNetworkAccess;
class QNetworkRequest;

namespace request_bounds {

// The inventory: one row per kind of request.
enum class RequestKind {
    DataCenter, // GetDatacenters
    LauncherConfiguration, // the server's copy of the configuration file
    LoginService, // LoginAccount and RefreshTicket
    LoginQueue, // TakeANumber
    WorldStatus, // a world's status, or the bulk status of all worlds
    NewsFeed,
    Banner,
    DownloadList, // the full-client, raw-file and prerequisite lists
    RawFile, // a raw file or a prerequisite installer, written to disk as it arrives
    Range, // one range of a full-client file
    TransferService, // the transfer service's four calls
    WebContent, // what the news, alert and agreement views load, read whole and checked before the engine
                // sees it
};
inline constexpr int kKindCount = static_cast<int>(RequestKind::WebContent) + 1;

enum class Reading {
    AtEnd, // the caller takes the body (TakeBody) once the reply has finished
    AsItArrives, // the caller reads each piece at its readyRead
};

struct Bounds {
    qint64 maxBytes = 0; // 0: the caller bounds the bytes (see above)
    int stallMs = 0; // the window of the time-out without progress
    int deadlineMs = 0; // from the request to the reply's end; 0: none (written to disk)
    Reading reading = Reading::AtEnd;
};

// The row of `kind`, with a test's overrides (below) applied.
[[nodiscard]] Bounds BoundsOf(RequestKind kind);
// "data centre", "launcher configuration"...: the kind's name in log lines.
[[nodiscard]] const char* KindName(RequestKind kind);

// The most of a reply Qt reads ahead of its reader.
inline constexpr qint64 kReadAhead = 256 * 1024;
// The least that must move a second, on average over a window of the stall
// time-out.
inline constexpr qint64 kStallFloorBytesPerSecond = 100;

// Sends a GET or POST of `request` (prepared as PrepareRequest does) on
// `manager` and watches its reply under the bounds of `kind`. A request that
// follows a redirect names the reply that redirected it (`redirectOf`,
// still alive): it keeps that request's deadline. Never null.
[[nodiscard]] QNetworkReply* Get(BoundedNetworkAccess& manager, QNetworkRequest request, RequestKind kind,
    const QNetworkReply* redirectOf = nullptr);
[[nodiscard]] QNetworkReply* Post(BoundedNetworkAccess& manager, QNetworkRequest request,
    const QByteArray& body, RequestKind kind, const QNetworkReply* redirectOf = nullptr);

// Asks for the body as it is ("Accept-Encoding: identity").
void PrepareRequest(QNetworkRequest& request);
// Watches `reply` (of a prepared request) under the bounds of `kind`, with
// the deadline of `redirectOf`'s request when it follows a redirect; call it
// before control returns to the event loop and before the caller connects to
// its readyRead. Nothing for null.
void Watch(QNetworkReply* reply, RequestKind kind, const QNetworkReply* redirectOf = nullptr);

// The body of a finished reply read at its end, once (a reply that was not
// watched: what it holds).
[[nodiscard]] QByteArray TakeBody(QNetworkReply* reply);
// The byte bound of a watched reply read at its end; 0 for any other.
[[nodiscard]] qint64 ReadBound(const QNetworkReply* reply);

// Ends `reply` because its caller no longer wants it (a newer request
// replaces it, or what asked for it has stopped). Qt delivers its finished()
// during this call; the reply then reads as cancelled, which callers drop
// without a word. Nothing for a null or finished reply.
void Cancel(QNetworkReply* reply);

// Why this file ended a reply.
enum class Verdict {
    None, // not ended here: Qt's own result stands
    TooLarge, // declared or brought more than its bound
    TimedOut, // no progress for its time-out, or past its deadline
    Compressed, // carried a Content-Encoding
    Cancelled, // Cancel
};
[[nodiscard]] Verdict VerdictOf(const QNetworkReply* reply);
// The reply's error as its callers report it: TimeoutError for a time-out,
// OperationCanceledError for a reply too large or cancelled,
// UnknownContentError for a compressed one, else Qt's own.
[[nodiscard]] QNetworkReply::NetworkError ErrorCode(const QNetworkReply* reply);
// TooLargeText(), TimedOutText() or CompressedText() for a reply ended here,
// else Qt's error text (empty without an error).
[[nodiscard]] QString ErrorText(const QNetworkReply* reply);

// "The server's reply is too large".
[[nodiscard]] QString TooLargeText();
// "The server did not answer in time".
[[nodiscard]] QString TimedOutText();
// "The server sent a compressed reply, which was not asked for".
[[nodiscard]] QString CompressedText();

// For tests: the stall time-out and the deadline of every kind (0 keeps the
// inventory's; a deadline is only given to kinds that have one), and the
// byte bound of one kind (0 restores the inventory's), for the requests sent
// from then on. ResetForTests restores the whole inventory.
void SetTimeoutsForTests(int stallMs, int deadlineMs);
void SetMaxBytesForTests(RequestKind kind, qint64 maxBytes);
void ResetForTests();

} // namespace request_bounds
