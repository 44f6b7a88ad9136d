#pragma once
// The splash screen shown while the launcher starts, a child window of the
// (hidden) main window. A click on it shows the main window at once; the
// main window's reveal step deletes it later.

#include <QSplashScreen>

class CorvaneSplashScreen : public QSplashScreen {
public:
    CorvaneSplashScreen(QWidget* parent, const QPixmap& pixmap, Qt::WindowFlags flags = {});

protected:
    // Shows the parent widget, then hides the splash screen as QSplashScreen
    // does.
    void mousePressEvent(QMouseEvent* event) override;
};
