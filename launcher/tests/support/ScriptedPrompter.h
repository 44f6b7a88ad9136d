#pragma once
// A Prompter for tests: installs itself for its lifetime, shows nothing,
// records every box, file dialog and modal dialog, and answers from a script
// (FIFO per kind). Unscripted boxes get their default button (else the first
// button offered), unscripted file dialogs are cancelled, unscripted
// dialogs rejected and unscripted menus dismissed. A scripted menu entry is
// picked by its text and triggered, as a real menu does. An "Error" box from LauncherAssert fails the running
// test unless ExpectErrorBoxes allowed it; answers left unused at the end fail it too.

#include "core/Prompter.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

class ScriptedPrompter : public Prompter {
public:
    ScriptedPrompter();
    ~ScriptedPrompter() override;
    ScriptedPrompter(const ScriptedPrompter&) = delete;
    ScriptedPrompter& operator=(const ScriptedPrompter&) = delete;

    void AnswerNextBox(QMessageBox::StandardButton button);
    void AnswerNextFile(const QString& path);
    void HandleNextDialog(std::function<int(QDialog&)> handler);
    // The next menu picks the entry with this text (a missing one fails the
    // test and dismisses the menu).
    void PickNextMenuEntry(const QString& text);
    // Allows `count` more "Error" boxes of LauncherAssert.
    void ExpectErrorBoxes(int count = 1);

    const std::vector<Box>& Boxes() const { return m_boxes; }
    const std::vector<FileRequest>& FileRequests() const { return m_files; }
    // Window titles of the dialogs run through ExecDialog, in order.
    const QStringList& DialogTitles() const { return m_dialogTitles; }
    // The entry texts of every menu run (separators left out), in order.
    const std::vector<QStringList>& Menus() const { return m_menus; }

    QMessageBox::StandardButton ShowBox(const Box& box) override;
    QString AskFile(const FileRequest& request) override;
    int ExecDialog(QDialog& dialog) override;
    QAction* ExecMenu(QMenu& menu, const QPoint& at) override;

private:
    Prompter* m_previous;
    std::deque<QMessageBox::StandardButton> m_boxAnswers;
    std::deque<QString> m_fileAnswers;
    std::deque<std::function<int(QDialog&)>> m_dialogHandlers;
    std::deque<QString> m_menuPicks;
    int m_allowedErrorBoxes = 0;
    std::vector<Box> m_boxes;
    std::vector<FileRequest> m_files;
    QStringList m_dialogTitles;
    std::vector<QStringList> m_menus;
};
