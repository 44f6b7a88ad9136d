#pragma once
// Applies the launcher's style sheet (the skin) to the whole application and
// makes the main window frameless. Made on the stack of the skinning step,
// used once.

#include <QObject>
#include <QString>

class QApplication;
class QWidget;

class Skinner : public QObject {
    Q_OBJECT
public:
    // Reads the style sheet at `path` as Latin-1 text and sets it on `app`; a
    // file that does not open, or is not a regular file (ReadRegularFile: a
    // FIFO never stalls the start), leaves the application's style sheet as
    // it was (only a debug message says so). Either way `window`'s flags become
    // Qt::FramelessWindowHint alone.
    void ApplySkin(QApplication* app, QWidget* window, QString path);
};
