#include "forms/CorvaneSplashScreen.h"

#include <QGuiApplication>
#include <QScreen>

// Qt 5.15 deprecates the parent-widget constructor of QSplashScreen; the
// screen constructor plus setParent gives the same window, owned by parent.
CorvaneSplashScreen::CorvaneSplashScreen(QWidget* parent, const QPixmap& pixmap, Qt::WindowFlags flags)
    : QSplashScreen(parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen(), pixmap, flags)
{
    if (parent != nullptr)
        setParent(parent, windowFlags());
}

void CorvaneSplashScreen::mousePressEvent(QMouseEvent* event)
{
    if (QWidget* parent = parentWidget())
        parent->show();
    QSplashScreen::mousePressEvent(event);
}
