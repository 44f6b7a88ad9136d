/*
 * Routes modal message boxes, file dialogs, dialogs and pop-up menus through a replaceable
 * Prompter. The static helpers build a Box or FileRequest and hand it to Current(), which is the
 * installed prompter when one is set, else the built-in QtPrompter that calls Qt directly. Install
 * only swaps a global pointer and returns the one it replaced, so a test can put it back
 * afterwards. The pointer is never deleted here, so an installed prompter must outlive its
 * installation.
 */
#include "core/Prompter.h"

#include <QDialog>
#include <QFileDialog>
#include <QMenu>

namespace {

// The product's prompter: Qt's own modal boxes and dialogs.
class QtPrompter : public Prompter {
public:
    QMessageBox::StandardButton ShowBox(const Box& box) override
    {
        // What QMessageBox's static functions do, with the box's
        // quit-on-close attribute set first.
        QMessageBox message(box.icon, box.title, box.text, box.buttons, box.parent);
        message.setDefaultButton(box.defaultButton);
        message.setTextFormat(box.textFormat);
        message.setAttribute(Qt::WA_QuitOnClose, box.quitOnClose);
        // A result of -1 is reported as Cancel rather than looked up from the clicked button.
        if (message.exec() == -1)
            return QMessageBox::Cancel;
        // Maps the pressed button back to its StandardButton, the same type QMessageBox's static
        // functions return.
        return message.standardButton(message.clickedButton());
    }

    QString AskFile(const FileRequest& request) override
    {
        switch (request.kind) {
        case FileKind::OpenFile:
            return QFileDialog::getOpenFileName(request.parent, request.caption, request.dir, request.filter);
        case FileKind::SaveFile:
            return QFileDialog::getSaveFileName(request.parent, request.caption, request.dir, request.filter);
        case FileKind::Directory:
            return QFileDialog::getExistingDirectory(request.parent, request.caption, request.dir);
        }
        // Reached only for a value outside the three kinds; it answers like a cancelled dialog.
        return QString();
    }

    int ExecDialog(QDialog& dialog) override { return dialog.exec(); }

    QAction* ExecMenu(QMenu& menu, const QPoint& at) override { return menu.exec(at); }
};

// Has static lifetime, so Current() can return it by reference at any time; g_installed null means
// this one is used.
QtPrompter g_qtPrompter;
Prompter* g_installed = nullptr;

// The braced Box fills its first six fields in declaration order, so textFormat and quitOnClose
// keep their defaults: text passed to these helpers is shown as plain text, never as markup.
QMessageBox::StandardButton Show(QMessageBox::Icon icon, QWidget* parent, const QString& title,
    const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    // Goes through Current(), so an installed test prompter sees and answers these boxes as well.
    return Prompter::Current().ShowBox({parent, icon, title, text, buttons, defaultButton});
}

} // namespace

Prompter& Prompter::Current()
{
    return g_installed != nullptr ? *g_installed : g_qtPrompter;
}

Prompter* Prompter::Install(Prompter* prompter)
{
    // Example: Install(a) returns null, Install(b) then returns a, and Install(a) followed by
    // Install(nullptr) brings back the Qt prompter.
    Prompter* previous = g_installed;
    g_installed = prompter;
    return previous;
}

QMessageBox::StandardButton Prompter::Information(QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return Show(QMessageBox::Information, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton Prompter::Warning(QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return Show(QMessageBox::Warning, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton Prompter::Critical(QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return Show(QMessageBox::Critical, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton Prompter::Question(QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return Show(QMessageBox::Question, parent, title, text, buttons, defaultButton);
}

QString Prompter::OpenFileName(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return Current().AskFile({FileKind::OpenFile, parent, caption, dir, filter});
}

QString Prompter::SaveFileName(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return Current().AskFile({FileKind::SaveFile, parent, caption, dir, filter});
}

QString Prompter::ExistingDirectory(QWidget* parent, const QString& caption, const QString& dir)
{
    // Folder requests carry an empty filter, since getExistingDirectory takes none.
    return Current().AskFile({FileKind::Directory, parent, caption, dir, QString()});
}

int Prompter::Exec(QDialog& dialog)
{
    return Current().ExecDialog(dialog);
}

QAction* Prompter::ExecPopup(QMenu& menu, const QPoint& at)
{
    return Current().ExecMenu(menu, at);
}
