#pragma once
// The drag state of a frameless dialog and the three mouse handlers' work:
// a left press starts a drag, moving follows the pointer while dragging
// (whatever buttons are held), a left release ends it. Where the window
// system moves windows itself (Wayland, where a client cannot place its own
// window), the press asks it to (QWindow::startSystemMove) and the dialog
// follows the pointer only where that is refused. GUI thread only.

#include <QPoint>

class QMouseEvent;
class QWidget;

class WindowDrag {
public:
    void Press(QWidget* window, const QMouseEvent* event);
    void Move(QWidget* window, const QMouseEvent* event) const;
    void Release(const QMouseEvent* event);

    bool IsDragging() const { return m_bDragging; }

private:
    // Global pointer position at the press minus the window's position.
    QPoint m_offset;
    bool m_bDragging = false;
};
