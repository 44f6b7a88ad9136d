/*
 * Builds the agreement queue from two pipe-separated configuration values, shows one agreement at
 * a time, and records each acceptance per account with the file's modification time. The
 * constructor fills m_queue and shows the first agreement not yet accepted. A 100 ms timer then
 * polls the view's scroll position and enables Agree once the loaded document stands at its end.
 * accept() signs the current agreement and advances; when the queue runs dry it closes the dialog
 * and emits AgreementsSigned. Every path passes through LocateAgreementFile, which confines it to
 * the configuration folder before the file is checked or shown.
 */
#include "dialogs/EULADialog.h"

#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/LauncherConstants.h"
#include "core/LocaleManager.h"
#include "core/Prompter.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "forms/Ui_EULADialog.h"
#include "forms/WebContentView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>
#include <QtDebug>

namespace {

// Period of the poll in UseTime that checks whether the document stands at its end.
constexpr int kUseTimeMs = 100;

// The value of the key a template names: first with the BCP 47 name in
// place of "{lang}", then with the language code.
QString TemplatedValue(const QString& templateKey)
{
    // Nothing configured gives an empty result, which splits into no agreements.
    const QString keyTemplate = Config::GetValue(templateKey);
    if (keyTemplate.isEmpty())
        return QString();
    QString key;
    LocaleManager::LocalizeBcp47(keyTemplate, key);
    QString value;
    if (Config::TryGetValue(key, value) && !value.isEmpty())
        return value;
    // Falls back to the language-code key when the BCP 47 key is missing or holds an empty value.
    LocaleManager::Localize(keyTemplate, key);
    return Config::GetValue(key);
}

} // namespace

EULADialog::EULADialog(const QString& accountName, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      ui(new Ui_EULADialog()),
      m_pTimer(new QTimer(this)),
      m_accountName(accountName)
{
    // Only a warning: the dialog still builds its queue and shows whatever is left unaccepted.
    if (!NeedsAgreementsSigned(accountName))
        qWarning() << "No agreements need to be signed, please check this before"
                   << "showing the EULADialog.";
    m_queue = GetAgreementFiles();
    ui->setupUi(this);
    ui->btnAgree->setDefault(true);
    setWindowTitle(QStringLiteral(" "));
    // The page is kept so ShowNextAgreement can load each document through it.
    m_pPage = SetUpWebContentView(ui->docBrowser);
    ui->docBrowser->settings()->setUserStyleSheetUrl(LauncherConstants::WebViewStyleSheetUrl);
    // One connection each for the dialog's life, so a click opens its link once.
    connect(ui->docBrowser, &QWebView::linkClicked, this, &EULADialog::OnLinkClicked);
    // Only the agreement's own load counts (not the form's blank page).
    connect(ui->docBrowser, &QWebView::loadFinished, this, [this] {
        // The flag is set whether the load succeeded or not, since loadFinished's result is not
        // looked at.
        if (ui->docBrowser->page()->mainFrame()->requestedUrl() == m_documentUrl)
            m_bDocumentLoaded = true;
    });
    // The first load starts and Agree is disabled before polling begins.
    ShowNextAgreement();
    connect(m_pTimer, &QTimer::timeout, this, &EULADialog::UseTime);
    m_pTimer->start(kUseTimeMs);
}

EULADialog::~EULADialog()
{
    // The view goes with the widgets after this object's members; a load it
    // stops on its way out must not reach them.
    disconnect(ui->docBrowser, nullptr, this, nullptr);
    // ui is a raw pointer owned here; it is deleted only after the view's signals were cut.
    delete ui;
}

QList<Agreement> EULADialog::GetAgreementFiles()
{
    const QString pathsText = TemplatedValue(QStringLiteral("Legal.FilePaths.KeyTemplate"));
    const QString titlesText = TemplatedValue(QStringLiteral("Legal.Titles.KeyTemplate"));
    // Empty parts are skipped, so "a.rtf||b.rtf" gives two paths.
    const QStringList paths = pathsText.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    const QStringList titles = titlesText.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    if (paths.size() != titles.size())
        qWarning().noquote() << QStringLiteral(
                                    "Different number of agreements and agreement titles. File Paths: [\"") +
                pathsText + QStringLiteral("\"] Titles: [\"") + titlesText + QStringLiteral("\"]");
    QList<Agreement> agreements;
    // Pairs are taken by index up to the shorter list: three paths and two titles give two
    // agreements, the third path dropped.
    for (int i = 0; i < qMin(paths.size(), titles.size()); ++i) {
        Agreement agreement;
        agreement.title = titles.at(i);
        // Every occurrence of ".rtf" is replaced, not only a trailing one.
        agreement.filePath = QString(paths.at(i)).replace(QLatin1String(".rtf"), QLatin1String(".html"));
        qDebug().noquote() << "EULADialog::GetAgreementFiles> Found [" << agreement.filePath
                           << agreement.title << "]...";
        agreements.append(agreement);
    }
    return agreements;
}

bool EULADialog::LocateAgreementFile(const QString& relativePath, QString* absolute)
{
    // Filled first so the caller has a path to name even when the file is refused.
    const QString folder = Config::GetConfigDir().absolutePath();
    *absolute = QDir::toNativeSeparators(QDir::cleanPath(folder + QLatin1Char('/') + relativePath));
    // The configuration may come from the server: only files of the
    // launcher's folder are shown, whatever the path or its links say.
    QString confined;
    QString why;
    // A refusal is logged with its reason and counts as a missing file.
    if (!download_rules::ConfineToFolder(folder, relativePath, &confined, &why)) {
        qWarning().noquote() << "EULADialog: agreement file [" + relativePath + "] refused: " + why;
        return false;
    }
    // The file itself may be a link: where it really lies counts.
    const QFileInfo file(confined);
    const QString real = file.canonicalFilePath();
    const QString realFolder = QDir(folder).canonicalPath();
    // A missing file has an empty canonical path. The trailing "/" keeps a sibling folder with the
    // same prefix, such as /app2 next to /app, from passing.
    if (!file.isFile() || real.isEmpty() || !real.startsWith(realFolder + QLatin1Char('/'))) {
        // A file that is simply missing fails silently here; the caller reports it.
        if (file.exists())
            qWarning().noquote() << "EULADialog: agreement file [" + relativePath +
                    "] lies outside the launcher folder";
        return false;
    }
    *absolute = QDir::toNativeSeparators(confined);
    return true;
}

bool EULADialog::NeedsAgreementsSigned(const QString& accountName)
{
    for (const Agreement& agreement : GetAgreementFiles()) {
        // Backslashes become "/" so the path matches the key ShowNextAgreement stores.
        const QString path = QString(agreement.filePath).replace(QLatin1Char('\\'), QLatin1Char('/'));
        QString absolute;
        if (!LocateAgreementFile(path, &absolute)) {
            Prompter::Critical(nullptr, tr("Launcher"),
                tr("Cannot continue because %1 cannot be located.").arg(path), QMessageBox::Ok);
            QCoreApplication::exit(0);
            // exit() only ends the loop once control returns to it; true keeps the caller from
            // treating the agreements as accepted meanwhile.
            return true;
        }
        qDebug().noquote() << "EULADialog::NeedsAgreementsSigned> Testing [" << agreement.title << absolute
                           << "]";
        // The acknowledgement is keyed by account, path and modification time, so a file with a
        // new time needs accepting again.
        if (!UserSettings::IsAgreementAcknowledged(accountName, path, QFileInfo(absolute).lastModified()))
            return true;
    }
    return false;
}

bool EULADialog::ShowNextAgreement()
{
    // On an empty queue m_current keeps the last agreement shown.
    if (m_queue.isEmpty())
        return false;
    // takeFirst removes the entry, so each agreement is shown at most once per dialog.
    m_current = m_queue.takeFirst();
    ui->lblTitle->setText(m_current.title);
    // Normalized before lookup and signing so the stored key matches the one NeedsAgreementsSigned
    // checks.
    m_current.filePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString absolute;
    if (!LocateAgreementFile(m_current.filePath, &absolute)) {
        Prompter::Critical(this, tr("EULA"), tr("File [%1] does not exist!").arg(absolute), QMessageBox::Ok);
        // Lets accept() tell this false from an empty queue.
        m_bStopped = true;
        QCoreApplication::exit(0);
        return false;
    }
    m_current.lastModified = QFileInfo(absolute).lastModified();
    // Already accepted agreements are skipped by recursion, at most as deep as the queue is long.
    if (UserSettings::IsAgreementAcknowledged(m_accountName, m_current.filePath, m_current.lastModified))
        return ShowNextAgreement();

    // Reset before the new load so UseTime cannot enable Agree from the previous document's state.
    m_bDocumentLoaded = false;
    m_documentUrl = QUrl::fromLocalFile(absolute);
    m_pPage->ShowDocument(m_documentUrl);
    ui->btnAgree->setEnabled(false);
    return true;
}

void EULADialog::SignAgreement(const Agreement& agreement)
{
    UserSettings::SetAgreementAcknowledged(m_accountName, agreement.filePath, agreement.lastModified);
    qDebug().noquote() << "EULADialog::SignAgreement> [" << agreement.filePath << "] Date["
                       << agreement.lastModified.toString(Qt::ISODate) << "]";
}

void EULADialog::UseTime()
{
    // Before the view has loaded, the empty page stands "at its end" (0 of 0):
    // an agreement must not be accepted before it was shown.
    if (!m_bDocumentLoaded)
        return;
    const QWebFrame* frame = ui->docBrowser->page()->mainFrame();
    // A document shorter than the view has value and maximum 0, so Agree is enabled as soon as it
    // has loaded.
    if (frame->scrollBarValue(Qt::Vertical) >= frame->scrollBarMaximum(Qt::Vertical))
        ui->btnAgree->setEnabled(true);
}

void EULADialog::accept()
{
    // Signs the agreement on screen, with the modification time read when it was shown, before
    // moving on.
    SignAgreement(m_current);
    if (ShowNextAgreement())
        return;
    // A file that vanished stopped the launcher: that is no acceptance of all.
    if (m_bStopped)
        return;
    // Reached only when the queue is empty and no missing file stopped the launcher.
    m_bAllSigned = true;
    QDialog::accept();
    emit AgreementsSigned();
}

void EULADialog::reject()
{
    // Ends the event loop with 0 without closing the dialog or recording anything.
    QCoreApplication::quit();
}

void EULADialog::OnRequestPrint()
{
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintDialog dialog(&printer, this);
    // The view's document is printed only when the print dialog is accepted.
    if (Prompter::Exec(dialog) == QDialog::Accepted)
        ui->docBrowser->print(&printer);
}

void EULADialog::OnLinkClicked(const QUrl& url)
{
    if (url.isValid())
        (void)UrlOpener::Open(url, UrlOpener::Schemes::WebAndMail); // the opener logs what it refuses
}

void EULADialog::mousePressEvent(QMouseEvent* event)
{
    // The drag helper carries state from press through move to release.
    m_drag.Press(this, event);
}

void EULADialog::mouseMoveEvent(QMouseEvent* event)
{
    m_drag.Move(this, event);
}

void EULADialog::mouseReleaseEvent(QMouseEvent* event)
{
    m_drag.Release(event);
}
