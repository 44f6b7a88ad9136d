#include "core/InstalledPicture.h"

#include "core/LauncherUtils.h"

#include <QtDebug>

namespace installed_picture {

namespace {

bool IsResource(const QString& path)
{
    return path.startsWith(QLatin1String(":/"));
}

} // namespace

QPixmap Pixmap(const QString& path)
{
    if (IsResource(path))
        return QPixmap(path);
    QByteArray bytes;
    QString error;
    if (!ReadRegularFile(path, &bytes, &error, nullptr, kMaxBytes)) {
        qWarning().noquote() << "Picture not read: " + path + " (" + error + ")";
        return QPixmap();
    }
    QPixmap picture;
    if (!picture.loadFromData(bytes))
        qWarning().noquote() << "Picture not read: " + path + " (not a picture)";
    return picture;
}

QIcon Icon(const QString& path)
{
    if (!IsResource(path))
        return QIcon();
    return QIcon(path);
}

} // namespace installed_picture
