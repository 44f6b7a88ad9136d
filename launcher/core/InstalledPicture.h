#pragma once
// The door of the launcher's own pictures: those that came with the program
// (compiled in, ":/...") and those of the installation (the splash screen,
// the forms' pictures under themes/, the pictures the skin names). A file of
// the installation may have been written by a raw-file list fetched over
// plain HTTP, so its bytes are a peer's: it is read as a regular file of at
// most kMaxBytes (a FIFO or a device planted at its name never stalls the
// launcher) and decoded by the one picture decoder (PictureDoor), which
// sizes it before anything is decoded and refuses one of more than
// kMaxPixels (or than the pixels a shared budget has left), within what is
// left of kDecodeMs: these decodes hold the GUI thread. A picture compiled in is
// decoded by Qt's readers. Anything else gives an empty picture. Every other
// place in the launcher that wants a picture of its own asks here. GUI
// thread only.

#include "core/PictureDoor.h"

#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace installed_picture {

inline constexpr qint64 kMaxBytes = qint64{16} * 1024 * 1024;
// The most pixels one picture of the installation may have: 2048 x 2048,
// 16 MiB decoded (the splash screen and the launcher's window are some
// 800 x 600).
inline constexpr qint64 kMaxPixels = qint64{2048} * 2048;
// The longest the decodes of one turn of the event loop may hold the GUI
// thread, all together (the start's, before the loop runs, likewise): a
// picture at the bounds decodes in about half of that (a progressive JPEG
// of 6 MB at the pixel bound: 270 ms; its decoder's time grows with its
// bytes), one of the launcher's in a hundredth.
inline constexpr int kDecodeMs = 500;

// The picture at `path`: a resource (":/..."), or a file of the
// installation of at most `maxPixels` (a form's picture: a few times the
// room it is shown in, since a label is as large as its picture); a null
// pixmap when it cannot be read, is refused or cannot be decoded (a warning
// names the file and why).
[[nodiscard]] QPixmap Pixmap(const QString& path, qint64 maxPixels = kMaxPixels);

// A file of the installation the door has decoded, as a decoder of Qt's
// may read it again: the bytes the door gave its decoder (a PNG without its
// text and profile chunks) and their format's name ("png", "gif", "jpeg",
// "bmp").
struct Checked {
    QByteArray bytes; // empty when refused
    QString format;
    qint64 pixels = 0;
};
// The file at `path` through the door within `budget` (and at most
// kMaxPixels), its pixels then taken from `budget`: what the skin hands the
// style engine in its place. Empty, with `problem` saying why, when it
// cannot be read or is refused.
[[nodiscard]] Checked Check(const QString& path, PictureDoor::PixelBudget& budget, QString* problem);

// The icon of the resource `path` (":/..."): an empty icon for any other
// path.
[[nodiscard]] QIcon Icon(const QString& path);

} // namespace installed_picture
