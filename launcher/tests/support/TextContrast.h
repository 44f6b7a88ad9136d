#pragma once
// Whether the text a window shows can be read. For each visible, enabled
// widget that shows text (labels, buttons, check and radio boxes, group box
// titles, tab titles, line edits, combo boxes, text edits) the colour its
// resolved palette draws the text in is compared with the colour behind the
// text in a rendering of the window (the colour of median luminance in the
// text's area): the contrast ratio of WCAG 2. Disabled widgets are left out, as
// WCAG leaves out inactive controls; web views too (their page is its own).
//
// ModalContrastWatcher measures every modal window that comes up while it
// watches, through whatever shows it (QMessageBox::exec, QDialog::exec), then
// hides it, which ends its exec() as a dismissal.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

class QWidget;

// The WCAG 2 contrast ratio of two colours (1 to 21).
double ContrastRatio(const QColor& a, const QColor& b);

struct TextContrast {
    QString where; // "<window title> / <object name or class>: <text>"
    QColor text;
    QColor background;
    double ratio = 0;
};

// The text widgets of `window` visible now, each with its contrast.
std::vector<TextContrast> MeasureTextContrast(QWidget& window);
// The same over every page: each page of each stacked widget of `window`
// (tab widgets' pages too) is made current in turn; the current pages are
// restored.
std::vector<TextContrast> MeasureEveryPage(QWidget& window);
// The measures below `minimum`, one per line ("" when none).
QString Unreadable(const std::vector<TextContrast>& measures, double minimum = 4.5);

class ModalContrastWatcher : public QObject {
    Q_OBJECT
public:
    struct Seen {
        QString title; // the window title (a message box: its title)
        QString className;
        std::vector<TextContrast> measures;
    };

    // Starts watching at once; `onSeen` (optional) runs on each modal
    // window after its measure and before it is hidden.
    explicit ModalContrastWatcher(std::function<void(QWidget&)> onSeen = {});

    const std::vector<Seen>& SeenWindows() const { return m_seen; }
    QStringList Titles() const;

private:
    void Poll();

    QTimer m_timer;
    std::function<void(QWidget&)> m_onSeen;
    std::vector<QPointer<QWidget>> m_handled;
    std::vector<Seen> m_seen;
};
