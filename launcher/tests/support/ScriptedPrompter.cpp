/*
 * A test Prompter that takes the place of the installed one while it lives and puts that one back
 * when destroyed. It records each request and answers from one FIFO queue per kind. ShowBox checks
 * critical "Error" boxes against the allowance from ExpectErrorBoxes. The destructor fails the
 * test for every scripted answer left unused.
 */
#include "ScriptedPrompter.h"

#include <QAction>
#include <QDialog>
#include <QMenu>

#include <gtest/gtest.h>

// Install returns the prompter it replaces, which the destructor puts back. Nested instances
// restore correctly only when destroyed in reverse order.
ScriptedPrompter::ScriptedPrompter() : m_previous(Prompter::Install(this))
{
}

ScriptedPrompter::~ScriptedPrompter()
{
    Prompter::Install(m_previous);
    EXPECT_TRUE(m_boxAnswers.empty()) << m_boxAnswers.size() << " scripted box answer(s) unused";
    EXPECT_TRUE(m_fileAnswers.empty()) << m_fileAnswers.size() << " scripted file answer(s) unused";
    EXPECT_TRUE(m_dialogHandlers.empty()) << m_dialogHandlers.size() << " scripted dialog(s) unused";
    EXPECT_TRUE(m_menuPicks.empty()) << m_menuPicks.size() << " scripted menu pick(s) unused";
}

void ScriptedPrompter::AnswerNextBox(QMessageBox::StandardButton button)
{
    m_boxAnswers.push_back(button);
}

void ScriptedPrompter::AnswerNextFile(const QString& path)
{
    m_fileAnswers.push_back(path);
}

void ScriptedPrompter::HandleNextDialog(std::function<int(QDialog&)> handler)
{
    m_dialogHandlers.push_back(std::move(handler));
}

void ScriptedPrompter::PickNextMenuEntry(const QString& text)
{
    m_menuPicks.push_back(text);
}

void ScriptedPrompter::ExpectErrorBoxes(int count)
{
    m_allowedErrorBoxes += count;
}

QMessageBox::StandardButton ScriptedPrompter::ShowBox(const Box& box)
{
    m_boxes.push_back(box);
    // The box is recorded before this check, so an unexpected one still shows in Boxes(). Each
    // allowed box uses up one unit of the allowance.
    if (box.icon == QMessageBox::Critical && box.title == QLatin1String("Error")) {
        if (m_allowedErrorBoxes > 0)
            --m_allowedErrorBoxes;
        else
            ADD_FAILURE() << "Unexpected \"Error\" box: " << box.text.toStdString();
    }
    if (!m_boxAnswers.empty()) {
        const QMessageBox::StandardButton answer = m_boxAnswers.front();
        m_boxAnswers.pop_front();
        return answer;
    }
    // Without a scripted answer the default button wins, else the lowest set button bit. For
    // example, Yes|No with no default gives Yes, whose bit is lower.
    if (box.defaultButton != QMessageBox::NoButton)
        return box.defaultButton;
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (box.buttons.testFlag(static_cast<QMessageBox::StandardButton>(bit)))
            return static_cast<QMessageBox::StandardButton>(bit);
    }
    return QMessageBox::NoButton;
}

QString ScriptedPrompter::AskFile(const FileRequest& request)
{
    m_files.push_back(request);
    if (m_fileAnswers.empty())
        return QString();
    const QString answer = m_fileAnswers.front();
    m_fileAnswers.pop_front();
    return answer;
}

int ScriptedPrompter::ExecDialog(QDialog& dialog)
{
    m_dialogTitles << dialog.windowTitle();
    // With no handler the dialog is never shown and counts as rejected.
    if (m_dialogHandlers.empty())
        return QDialog::Rejected;
    const auto handler = std::move(m_dialogHandlers.front());
    m_dialogHandlers.pop_front();
    return handler(dialog);
}

QAction* ScriptedPrompter::ExecMenu(QMenu& menu, const QPoint&)
{
    QStringList entries;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator())
            entries << action->text();
    }
    m_menus.push_back(entries);
    if (m_menuPicks.empty())
        return nullptr;
    const QString pick = m_menuPicks.front();
    m_menuPicks.pop_front();
    // Triggering runs the action's connected slots before ExecMenu returns, as a real pick does.
    // Matching is by exact action text.
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator() && action->text() == pick) {
            action->trigger();
            return action;
        }
    }
    ADD_FAILURE() << "No menu entry \"" << pick.toStdString() << "\" in: " << entries.join('|').toStdString();
    return nullptr;
}
