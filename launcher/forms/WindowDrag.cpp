/*
 * Does a frameless dialog's drag: a left press hands the move to the window system or records an
 * offset, which Move then follows.
 */
#include "forms/WindowDrag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

void WindowDrag::Press(QWidget* window, const QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (window->windowHandle() != nullptr && window->windowHandle()->startSystemMove()) {
        m_bDragging = false;
        return;
    }
    m_bDragging = true;
    // Move puts the window at the pointer minus this, so the grabbed spot stays under the pointer.
    m_offset = event->globalPos() - window->pos();
}

void WindowDrag::Move(QWidget* window, const QMouseEvent* event) const
{
    if (m_bDragging)
        window->move(event->globalPos() - m_offset);
}

void WindowDrag::Release(const QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_bDragging = false;
}
