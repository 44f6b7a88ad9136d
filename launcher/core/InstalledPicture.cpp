#include "core/InstalledPicture.h"

#include "core/LauncherUtils.h"

#include <QtDebug>

namespace installed_picture {

namespace {

bool IsResource(const QString& path)
{
    return path.startsWith(QLatin1String(":/"));
}

// The file at `path` through the picture door, at most kMaxPixels and at
// most what `budget` has left, its pixels then taken from `budget`.
PictureDoor::Decoded Decode(
    const QString& path, PictureDoor::PixelBudget& budget, PictureDoor::Output output, QString* problem)
{
    QByteArray bytes;
    QString error;
    if (!ReadRegularFile(path, &bytes, &error, nullptr, kMaxBytes)) {
        *problem = error;
        return {};
    }
    PictureDoor::Decoded decoded = PictureDoor::Decode(
        bytes, qMin(kMaxPixels, budget.Left()), output, nullptr, PictureSize::Origin::Installation);
    if (decoded.image.isNull() || !budget.Take(decoded.pixels)) {
        *problem = decoded.problem;
        return {};
    }
    return decoded;
}

} // namespace

QPixmap Pixmap(const QString& path)
{
    if (IsResource(path))
        return QPixmap(path);
    PictureDoor::PixelBudget budget(kMaxPixels);
    QString problem;
    const PictureDoor::Decoded decoded = Decode(path, budget, PictureDoor::Output::Image, &problem);
    if (decoded.image.isNull()) {
        qWarning().noquote() << "Picture not read: " + path + " (" + problem + ")";
        return QPixmap();
    }
    return QPixmap::fromImage(decoded.image);
}

QByteArray Png(const QString& path, PictureDoor::PixelBudget& budget, QString* problem)
{
    if (IsResource(path)) {
        *problem = QStringLiteral("a resource is not a file of the installation");
        return QByteArray();
    }
    return Decode(path, budget, PictureDoor::Output::ImageAndPng, problem).png;
}

QIcon Icon(const QString& path)
{
    if (!IsResource(path))
        return QIcon();
    return QIcon(path);
}

} // namespace installed_picture
