#pragma once
// Every modal message box, question, file dialog and modal dialog of the
// launcher goes through the current Prompter. The product uses the Qt
// implementation; tests install a scripted one that answers without showing
// anything and records what was asked.

#include <QMessageBox>
#include <QString>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QWidget;

class Prompter {
public:
    // One message box, as QMessageBox's static functions take it.
    struct Box {
        QWidget* parent = nullptr;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        // How the text is read: as it is, as texts from outside (names, a
        // server's messages) reach boxes and must never be taken for markup
        // (WidgetText.h).
        Qt::TextFormat textFormat = Qt::PlainText;
        // Off: closing the box never counts as closing the application's
        // last window (Qt::WA_QuitOnClose), as a parentless box needs when
        // the launcher carries on after it.
        bool quitOnClose = true;
    };

    enum class FileKind {
        OpenFile,
        SaveFile,
        Directory,
    };
    // One file or folder dialog, as QFileDialog's static functions take it.
    struct FileRequest {
        FileKind kind = FileKind::OpenFile;
        QWidget* parent = nullptr;
        QString caption;
        QString dir;
        QString filter;
    };

    virtual ~Prompter() = default;

    // Shows the box modally; returns the button chosen.
    virtual QMessageBox::StandardButton ShowBox(const Box& box) = 0;
    // Returns the chosen path, or an empty string when cancelled.
    virtual QString AskFile(const FileRequest& request) = 0;
    // Runs the dialog modally; returns its result code.
    virtual int ExecDialog(QDialog& dialog) = 0;
    // Runs the pop-up menu modally at `at` (global coordinates); returns the
    // action chosen, already triggered as QMenu::exec triggers it, or null
    // when the menu was dismissed.
    virtual QAction* ExecMenu(QMenu& menu, const QPoint& at) = 0;

    // The prompter in use: the installed one, else the Qt one.
    static Prompter& Current();
    // Installs `prompter` (null: the Qt one again); returns the one it replaces.
    static Prompter* Install(Prompter* prompter);

    // The same calls as QMessageBox's static functions.
    static QMessageBox::StandardButton Information(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton Warning(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton Critical(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton Question(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::StandardButtons(
            QMessageBox::Yes | QMessageBox::No),
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    // The same calls as QFileDialog's static functions.
    static QString OpenFileName(QWidget* parent, const QString& caption, const QString& dir = QString(),
        const QString& filter = QString());
    static QString SaveFileName(QWidget* parent, const QString& caption, const QString& dir = QString(),
        const QString& filter = QString());
    static QString ExistingDirectory(QWidget* parent, const QString& caption, const QString& dir = QString());

    // dialog.exec(), through the current prompter.
    static int Exec(QDialog& dialog);
    // menu.exec(at), through the current prompter.
    static QAction* ExecPopup(QMenu& menu, const QPoint& at);
};
