#pragma once
// The door of the launcher's own pictures: those that came with the program
// (compiled in, ":/...") and those of the installation (the forms' pictures
// under themes/, the splash screen), files the patch client has checked,
// never bytes a peer sent at run time (those go through PictureDoor only).
// A file of the installation is read as a regular file of at most
// kMaxBytes (a FIFO or a device planted at its name never stalls the
// launcher) and decoded here by Qt's readers; anything else gives an empty
// picture. Every other place in the launcher that wants a picture of its own
// asks here. GUI thread only.

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace installed_picture {

inline constexpr qint64 kMaxBytes = qint64{16} * 1024 * 1024;

// The picture at `path`: a resource (":/..."), or a file of the
// installation; a null pixmap when it cannot be read or decoded.
[[nodiscard]] QPixmap Pixmap(const QString& path);

// The icon of the resource `path` (":/..."): an empty icon for any other
// path.
[[nodiscard]] QIcon Icon(const QString& path);

} // namespace installed_picture
