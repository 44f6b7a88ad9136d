/*
 * A splash window owned by the main window. It records the message's alignment and colour, paints
 * the message itself as plain text, and shows the main window when clicked.
 */
#include "forms/CorvaneSplashScreen.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

// Qt 5.15 deprecates the parent-widget constructor of QSplashScreen; the
// screen constructor plus setParent gives the same window, owned by parent.
CorvaneSplashScreen::CorvaneSplashScreen(QWidget* parent, const QPixmap& pixmap, Qt::WindowFlags flags)
    : QSplashScreen(parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen(), pixmap, flags)
{
    // Passing the current window flags keeps it a splash window; setParent without flags would
    // reset them and make it an ordinary child widget.
    if (parent != nullptr)
        setParent(parent, windowFlags());
}

void CorvaneSplashScreen::showMessage(const QString& message, int alignment, const QColor& color)
{
    m_alignment = alignment;
    m_colour = color;
    QSplashScreen::showMessage(message, alignment, color);
}

void CorvaneSplashScreen::drawContents(QPainter* painter)
{
    painter->setPen(m_colour);
    // The text is inset 5 pixels on each side; drawText with alignment flags lays out plain text
    // only.
    painter->drawText(rect().adjusted(5, 5, -5, -5), m_alignment, message());
}

void CorvaneSplashScreen::mousePressEvent(QMouseEvent* event)
{
    if (QWidget* parent = parentWidget())
        parent->show();
    QSplashScreen::mousePressEvent(event);
}
