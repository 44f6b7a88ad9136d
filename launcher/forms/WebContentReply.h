#pragma once
// What a launcher web view's network access (WebContentView.h) hands the web
// engine for one load: never the server's reply itself, but one of
// - a refusal (an error reply, the reason logged as a warning by the caller);
// - the view's local document, read here within the web content bound;
// - the outcome of a web GET, read whole under the web content bounds
//   (RequestBounds.h) and then checked by what the engine asked for (Kind:
//   read from the request the engine wrote, never from what the peer says
//   of its reply) and by the bytes themselves. A style sheet asked for is
//   handed on as text/css when its bytes are text (no picture, no font, no
//   NUL, UTF-8) of at most kMaxStyleSheetBytes (a longer one is ended as it
//   passes the bound). Any other load (a picture, a font, whatever else the
//   engine asks for with "*/*") is handed on only as a picture: its bytes
//   go through the picture door (PictureDoor.h, off the GUI thread) and
//   reach the engine only as the PNG the door wrote of them, so the engine
//   decodes no picture the door has not sized and no font at all (the views
//   need no web fonts). A redirect goes on to the engine (which asks again,
//   through the view's access); anything else is refused, whatever its
//   Content-Type.
//
// One page's loads share one budget (WebContentBudget): at most kMaxLoads
// loads, kMaxBytes received among them and kMaxPixels among the pictures
// shown. A load past any of them is refused, and one under way is ended when
// the page's bytes run past theirs. A picture takes the pixels it states
// from the budget before it is decoded, so a page's pictures past the budget
// are refused undecoded however many arrive at once. The page starts a new budget with each
// new content.
//
// The reply reads as a finished download once its content is ready:
// metaDataChanged, downloadProgress, readyRead and finished, each queued so
// that the engine has connected to them. GUI thread only.

#include "core/PictureDoor.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

// What one page's loads have used.
struct WebContentBudget {
    static constexpr int kMaxLoads = 64;
    static constexpr qint64 kMaxBytes = qint64{16} * 1024 * 1024;
    static constexpr qint64 kMaxPixels = qint64{8} * 1024 * 1024;
    // A style sheet's bytes: a dozen times the skin's own.
    static constexpr qint64 kMaxStyleSheetBytes = 16 * 1024;

    int loads = 0;
    qint64 bytes = 0;
    // The pixels left to the page's pictures, which each takes before it is
    // decoded (on the picture door's thread).
    const std::shared_ptr<PictureDoor::PixelBudget> pixels =
        std::make_shared<PictureDoor::PixelBudget>(kMaxPixels);
};

class WebContentReply : public QNetworkReply {
    Q_OBJECT
public:
    // What the engine asks a load for, by the Accept header it writes for
    // each kind of resource: a style sheet ("text/css,..."), a document (a
    // frame's, an object's or an embed's page: "text/html,..."), or
    // anything else ("*/*": pictures, fonts, media, prefetches).
    enum class Kind {
        StyleSheet,
        Document,
        Other
    };
    static Kind KindOf(const QNetworkRequest& request);

    // A refusal of `request` with `text` (ContentAccessDenied).
    static WebContentReply* Refused(const QNetworkRequest& request, const QString& text, QObject* parent);
    // The content `bytes` of type `contentType` for `request`; a page
    // (text/html) is given Policy() (WithPolicy), the engine reading no
    // policy header of a local document.
    static WebContentReply* Content(const QNetworkRequest& request, const QByteArray& bytes,
        const QByteArray& contentType, QObject* parent);
    // The checked outcome of `inner`, a GET of `request` (of a kind other
    // than Document) sent and watched as web content, which the new reply
    // takes (and frees), within `budget`.
    static WebContentReply* Checked(const QNetworkRequest& request, QNetworkReply* inner,
        std::shared_ptr<WebContentBudget> budget, QObject* parent);

    // The content security policy every launcher page is shown under. It
    // keeps the engine from what it would do without a load through the
    // view's access: a picture (or a frame, a font, a style sheet) written
    // into the page as a data: or blob: address, which it would decode
    // itself. Every other load still goes to the view's access, which checks
    // or refuses it, and every navigation to the page's own refusal.
    static QByteArray Policy();
    // `html` with a <meta> element holding Policy() before the rest of its
    // head (after a byte order mark and a document type, before which the
    // page would be laid out in quirks mode). A policy the page adds of its
    // own can only narrow it.
    static QString WithPolicy(const QString& html);
    static QByteArray WithPolicy(const QByteArray& html);

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    WebContentReply(const QNetworkRequest& request, QObject* parent);

    void OnInnerProgress(qint64 received);
    void OnInnerFinished();
    void OnPicture(const QByteArray& png, const QString& problem);
    // Delivers `bytes` as a successful download.
    void Deliver(const QByteArray& bytes, const QByteArray& contentType);
    // Ends as failed with `code` and `text`.
    void Fail(NetworkError code, const QString& text);
    // Emits what a finished reply emits, at the next pass of the event loop.
    void FinishLater(bool withContent);

    QPointer<QNetworkReply> m_inner;
    Kind m_kind = Kind::Other;
    std::shared_ptr<WebContentBudget> m_budget;
    std::shared_ptr<std::atomic<bool>> m_decode; // the picture being decoded, if any
    QByteArray m_content;
    qint64 m_offset = 0;
    qint64 m_received = 0; // of the inner reply, counted in the budget
    bool m_overBudget = false;
    bool m_tooLarge = false; // a style sheet past its bound
    bool m_done = false;
};
