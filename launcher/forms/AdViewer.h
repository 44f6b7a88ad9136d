#pragma once
// The advertising banner: a label in the main window (its parent is the
// form's adView placeholder) that shows one picture fetched over HTTP from
// "URL.BannerSource" and opens "URL.BannerTarget" in the player's browser
// when clicked. Both addresses may hold "{lang}", replaced by the current
// language code each time they are used, so the banner follows the
// launcher's language (a change of language loads it again).
//
// From the start of each load until a picture has arrived, the banner and
// its placeholder are hidden. Launched with "-steam" and given a non-empty
// "URL.BannerSource.Steam", the banner shows that picture and takes its
// click target from the key "#".
//
// Each load has a network manager of its own (a child of the banner), freed
// with its reply once the reply has been read. A new load aborts the one
// still under way (its picture would be stale), and each reply is bounded as
// a banner request (RequestBounds.h: bytes, a time-out without progress and a
// deadline): one past its bounds fails like a network error and the banner
// stays hidden. The picture goes through the picture door (PictureDoor.h),
// off the GUI thread: it is decoded only when the decoder will allocate at
// most kMaxPicturePixels, in a format the door reads, within the door's time;
// otherwise it is a bad picture (the empty picture is shown, as for a body
// that is no picture), so a small file cannot make the banner decode
// gigabytes or hold the window. Only absolute http and https
// addresses are loaded, and redirects followed to them, at most 10 in a row
// (the download rules): the network manager also reads file: and qrc:
// addresses, which must never reach the label. The click target goes to the desktop only through
// UrlOpener (web addresses only). GUI thread only.

#include "core/PictureDoor.h"

#include <QLabel>
#include <QNetworkReply>
#include <QPixmap>
#include <QPointer>
#include <QUrl>

class QEvent;
class QMouseEvent;
class BoundedNetworkAccess;

class AdViewer : public QLabel {
    Q_OBJECT
public:
    // steam: the launcher was started with "-steam".
    AdViewer(bool steam, QWidget* parent);
    ~AdViewer() override;

    // InitAdView, then the load of the source address; false (nothing
    // loaded) while the configuration is not yet current.
    bool LoadAdView();
    // Hides the banner and reads the two addresses. False while the
    // configuration is not current: the banner then waits (one connection
    // however often this runs) for Config::onConfigIsUpToDate.
    bool InitAdView();
    // The stored addresses with "{lang}" replaced by the current language.
    QUrl GetAdSourceUrl() const;
    QUrl GetAdClickTargetURL() const;
    // Starts one GET of `adUrl`; nothing for an invalid address or one that
    // is not http or https (logged).
    void LoadAd(QUrl adUrl);
    // Opens the click target through UrlOpener; false when it is invalid.
    bool AdClicked();

    bool IsSteam() const { return m_bSteam; }
    // Whether a load is under way: its reply, or the decode of its picture.
    bool IsLoading() const { return m_pReply != nullptr || m_bDecoding; }

    // The banner's frame in the main window, and the most pixels a picture
    // may have: sixteen frames (four times the frame each way).
    static constexpr int kFrameWidth = 361;
    static constexpr int kFrameHeight = 518;
    static constexpr qint64 kMaxPicturePixels = qint64{16} * kFrameWidth * kFrameHeight;

public slots:
    void UpdateAdView();
    void AdReplyReceived(QNetworkReply* reply);

protected slots:
    void OnCurrentLocaleChanged();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // LoadAd for the request that `redirects` redirects led to, the last of
    // them `redirectOf` (whose deadline goes on; null for a first load).
    void StartLoad(const QUrl& adUrl, int redirects, const QNetworkReply* redirectOf = nullptr);
    void HideBanner();
    void ShowBanner();
    // Shows what the door made of a reply's body: its picture, or the empty
    // picture (why it was refused logged).
    void ShowPicture(const PictureDoor::Decoded& decoded);

    QUrl m_adSourceUrl;
    QUrl m_clickTargetUrl;
    BoundedNetworkAccess* m_pManager = nullptr;
    QPointer<QNetworkReply> m_pReply; // the load under way
    PictureDoor::Ticket m_decode; // the picture being decoded, if any
    bool m_bDecoding = false;
    bool m_bSteam;
    // Whether this banner holds the application's override cursor.
    bool m_bCursorOverridden = false;
};
