#pragma once
// The splash screen shown while the launcher starts, a child window of the
// (hidden) main window. A click on it shows the main window at once; the
// main window's reveal step deletes it later.

#include <QColor>
#include <QSplashScreen>

class CorvaneSplashScreen : public QSplashScreen {
public:
    CorvaneSplashScreen(QWidget* parent, const QPixmap& pixmap, Qt::WindowFlags flags = {});

    // As QSplashScreen::showMessage, the message always plain text.
    void showMessage(const QString& message, int alignment = Qt::AlignLeft, const QColor& color = Qt::black);

protected:
    // Draws the message as plain text: messages from peers (a server's
    // error text) reach it, and QSplashScreen would take one that looks
    // like markup for markup (WidgetText.h).
    void drawContents(QPainter* painter) override;

    // Shows the parent widget, then hides the splash screen as QSplashScreen
    // does.
    void mousePressEvent(QMouseEvent* event) override;

private:
    int m_alignment = Qt::AlignLeft;
    QColor m_colour = Qt::black;
};
