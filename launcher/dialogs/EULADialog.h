#pragma once
// The agreements dialog: before the game starts, every legal agreement the
// configuration lists ("Legal.{lang}.Titles" and "Legal.{lang}.FilePaths",
// through the template keys "Legal.Titles.KeyTemplate" and
// "Legal.FilePaths.KeyTemplate") whose file changed since the account last
// accepted it is shown, one after the other; the player scrolls each to its
// end and presses "I Agree" (recorded per account and file with the file's
// modification time), may print it, or quits the launcher.
//
// Agreement files lie in the launcher's folder. The configuration may come
// from the server, so a path that leads outside the folder (".." parts, an
// absolute path, a link pointing out) counts as a missing file: the launcher
// stops, and no other local file is ever shown. A missing file stops the
// launcher (event loop ended with 0). The view runs no scripts; its links
// open only through UrlOpener (web and mail addresses); it never leaves the
// agreement (no refresh, form or frame takes it elsewhere) and reads no
// other local file. Agree is enabled only once the document has finished
// loading and stands scrolled to its end.
//
// The agreements phase makes the dialog and shows it without exec() (the
// form makes it application-modal); AgreementsSigned() follows the last
// acceptance once. Frameless: dragged by its body. GUI thread only.

#include "forms/WindowDrag.h"

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QString>
#include <QUrl>

class QMouseEvent;
class QTimer;
class Ui_EULADialog;
class WebContentPage;

// One configured agreement.
struct Agreement {
    QString title;
    // Relative to the launcher's folder, as configured, after ".rtf" became
    // ".html" (and, once looked at, "\" became "/").
    QString filePath;
    // The file's modification time; invalid until the file was looked at.
    QDateTime lastModified;
};

class EULADialog : public QDialog {
    Q_OBJECT
public:
    EULADialog(const QString& accountName, QWidget* parent = nullptr);
    ~EULADialog() override;

    // Whether some agreement is not accepted by the account at its file's
    // current time. A missing file shows the box "Cannot continue because %1
    // cannot be located.", asks the event loop to end with 0 and gives true.
    static bool NeedsAgreementsSigned(const QString& accountName);
    // The configured agreements, in order (".rtf" read as ".html").
    static QList<Agreement> GetAgreementFiles();

    bool AreAgreementsSigned() const { return m_bAllSigned; }
    // Records the account's acceptance of `agreement` (saved at once).
    void SignAgreement(const Agreement& agreement);
    // Shows the next agreement not yet accepted; false when none is left or
    // its file is missing (the launcher then stops).
    bool ShowNextAgreement();
    const Agreement& CurrentAgreement() const { return m_current; }
    // Whether the shown agreement's document has finished loading (either way).
    bool IsDocumentLoaded() const { return m_bDocumentLoaded; }

signals:
    void AgreementsSigned();

public slots:
    // Quit: ends the launcher; nothing is recorded.
    void reject() override;
    // I Agree: records the current agreement, shows the next or closes.
    void accept() override;
    void OnRequestPrint();
    // Every 100 ms: enables Agree once the document is at its end.
    void UseTime();
    void OnLinkClicked(const QUrl& url);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // The absolute path of an agreement file in the launcher's folder, in
    // *absolute (also when it is refused); false when it does not exist or
    // leads outside the folder.
    static bool LocateAgreementFile(const QString& relativePath, QString* absolute);

    Ui_EULADialog* ui;
    // The document view's page (the view's child): shows the agreement only.
    WebContentPage* m_pPage = nullptr;
    bool m_bAllSigned = false;
    QList<Agreement> m_queue;
    Agreement m_current;
    QTimer* m_pTimer;
    QString m_accountName;
    WindowDrag m_drag;
    // The shown agreement's document and whether it has finished loading.
    QUrl m_documentUrl;
    bool m_bDocumentLoaded = false;
    // Whether a missing file stopped the launcher.
    bool m_bStopped = false;
};
