/*
 * An event filter that moves its target window with the mouse. A left press records the cursor's
 * offset from the window frame, each move with the left button held places the frame at the cursor
 * minus that offset, and any release ends the drag.
 */
#include "forms/Dragger.h"

#include <QMouseEvent>
#include <QWidget>

Dragger::Dragger(QWidget* target) : QObject(nullptr), m_offset(0, 0), m_pTarget(target), m_bDragging(false)
{
    m_pTarget->installEventFilter(this);
}

bool Dragger::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            m_bDragging = true;
            // Example: a press at global (500, 300) on a frame whose top left is (450, 280) gives
            // offset (50, 20); a move to (600, 350) then puts the frame at (550, 330).
            m_offset = mouse->globalPos() - m_pTarget->frameGeometry().topLeft();
            event->accept();
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if ((mouse->buttons() & Qt::LeftButton) && m_bDragging) {
            m_pTarget->move(mouse->globalPos() - m_offset);
            event->accept();
        }
        break;
    }
    case QEvent::MouseButtonRelease: m_bDragging = false; break;
    default: break;
    }
    return false;
}
