#pragma once
// The door of the launcher's own pictures: those that came with the program
// (compiled in, ":/...") and those of the installation (the splash screen,
// the forms' pictures under themes/, the pictures the skin names). A file of
// the installation may have been written by a raw-file list fetched over
// plain HTTP, so its bytes are a peer's: it is read as a regular file of at
// most kMaxBytes (a FIFO or a device planted at its name never stalls the
// launcher) and decoded by the one picture decoder (PictureDoor), which
// sizes it before anything is decoded and refuses one of more than
// kMaxPixels (or than the pixels a shared budget has left). A picture
// compiled in is decoded by Qt's readers. Anything else gives an empty
// picture. Every other place in the launcher that wants a picture of its own
// asks here. GUI thread only.

#include "core/PictureDoor.h"

#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace installed_picture {

inline constexpr qint64 kMaxBytes = qint64{16} * 1024 * 1024;
// The most pixels one picture of the installation may have: 2048 x 2048,
// 16 MiB decoded, and decoded on the GUI thread in well under a second (the
// splash screen and the launcher's window are some 800 x 600).
inline constexpr qint64 kMaxPixels = qint64{2048} * 2048;

// The picture at `path`: a resource (":/..."), or a file of the
// installation; a null pixmap when it cannot be read, is refused or cannot
// be decoded (a warning names the file and why).
[[nodiscard]] QPixmap Pixmap(const QString& path);

// The file of the installation at `path` decoded within `budget` (and at
// most kMaxPixels), written again as PNG by the door: what the skin hands Qt
// in its place. Empty, with `problem` saying why, when it cannot be read or
// is refused; its pixels then stay in the budget.
[[nodiscard]] QByteArray Png(const QString& path, PictureDoor::PixelBudget& budget, QString* problem);

// The icon of the resource `path` (":/..."): an empty icon for any other
// path.
[[nodiscard]] QIcon Icon(const QString& path);

} // namespace installed_picture
