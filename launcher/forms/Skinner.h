#pragma once
// Applies the launcher's style sheet (the skin) to the whole application and
// makes the main window frameless. Made on the stack of the skinning step,
// used once.
//
// The skin is a file of the installation, which a raw-file list fetched over
// plain HTTP may have written: it goes through the skin's door (SkinSheet),
// and each picture it names through the picture door
// (installed_picture::Check), within kMaxPixels for the whole skin. The
// style engine is given the sheet the door wrote, whose pictures name copies
// of the bytes the door decoded, files in memory sealed against change: a
// picture the engine reads later (its pixmap cache let it go) is the one
// that was checked, whatever has been written at its name since.

#include <QObject>
#include <QString>

class QApplication;
class QWidget;

class Skinner : public QObject {
    Q_OBJECT
public:
    // The pixels of every picture the skin names, counted at each mention
    // (the style engine decodes a picture once for each declaration that
    // shows it as an icon): one of the largest pictures of the
    // installation, five times the launcher's window.
    static constexpr qint64 kMaxPixels = qint64{4} * 1024 * 1024;

    // Reads the style sheet at `path` as Latin-1 text and sets what the
    // skin's door writes of it on `app` (what it left out is logged); a file
    // that does not open, is not a regular file (ReadRegularFile: a FIFO never
    // stalls the start) or is larger than SkinSheet::kMaxBytes leaves the
    // application's style sheet as it was (only a debug message says so).
    // Either way `window`'s flags become Qt::FramelessWindowHint alone.
    void ApplySkin(QApplication* app, QWidget* window, QString path);
};
