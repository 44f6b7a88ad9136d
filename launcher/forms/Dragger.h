#pragma once
// Lets the user move a frameless window by dragging it with the left mouse
// button. It installs itself as an event filter on the target and never
// swallows an event. Presses that a child widget takes never reach it, so a
// drag starts only where the window does not take the press itself.
//
// Not a child of the target: its owner keeps it (on its stack) for as long as
// the target should be draggable. GUI thread only.

#include <QObject>
#include <QPoint>

class QWidget;

class Dragger : public QObject {
    Q_OBJECT
public:
    explicit Dragger(QWidget* target);

    // Always false.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Global mouse position at the press minus the target frame's top left.
    QPoint m_offset;
    QWidget* m_pTarget;
    bool m_bDragging;
};
