#pragma once
// A developer dialog that shows, as a tree of names and values, the ticket
// and this game's subscriptions of a LoginAccount reply. The tree is filled
// at the first show in the life of the process (of any instance) and never
// again. It shows the ticket in clear: nothing in the launcher opens it or
// hands it a reply, and whoever wires it to a menu must mask the ticket.
// GUI thread only.

#include <QDialog>
#include <QDomDocument>

class QShowEvent;
class Ui_DbgAccountViewer;

class DbgAccountViewer : public QDialog {
    Q_OBJECT
public:
    explicit DbgAccountViewer(QWidget* parent = nullptr);
    ~DbgAccountViewer() override;
    DbgAccountViewer(const DbgAccountViewer&) = delete;
    DbgAccountViewer& operator=(const DbgAccountViewer&) = delete;

    // Test seams: hands the viewer a reply document, and forgets that a
    // viewer was filled in this process.
    void SetReplyForTest(const QDomDocument& reply) { m_reply = reply; }
    static void ClearFilledForTest() { s_bFilled = false; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui_DbgAccountViewer* ui;
    QDomDocument m_reply; // a LoginAccount reply; empty unless a test sets one
    static bool s_bFilled;
};
