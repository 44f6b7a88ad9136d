#include "core/InstalledPicture.h"

#include "core/LauncherUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

namespace installed_picture {

namespace {

bool IsResource(const QString& path)
{
    return path.startsWith(QLatin1String(":/"));
}

// What is left of the time the decodes of this turn of the event loop
// share: a window whose set-up shows many pictures (the transfer wizard's
// eight strips) holds the event loop for at most kDecodeMs in all, the
// start (before the loop runs) likewise.
int TimeLeftMs()
{
    static QPointer<QCoreApplication> owner;
    static QElapsedTimer turn;
    static bool within = false;
    if (!within || owner != QCoreApplication::instance()) {
        within = true;
        owner = QCoreApplication::instance();
        turn.start();
        // The next turn starts another.
        QTimer::singleShot(0, owner, [] { within = false; });
    }
    return static_cast<int>(qMax<qint64>(1, kDecodeMs - turn.elapsed()));
}

// The file at `path` through the picture door, at most kMaxPixels and at
// most what `budget` has left, its pixels then taken from `budget`;
// `bytes` what was read.
PictureDoor::Decoded Decode(
    const QString& path, PictureDoor::PixelBudget& budget, QByteArray* bytes, QString* problem)
{
    QString error;
    if (!ReadRegularFile(path, bytes, &error, nullptr, kMaxBytes)) {
        *problem = error;
        return {};
    }
    PictureDoor::Decoded decoded = PictureDoor::Decode(*bytes, qMin(kMaxPixels, budget.Left()),
        PictureDoor::Output::Image, nullptr, PictureSize::Origin::Installation, TimeLeftMs());
    if (decoded.image.isNull() || !budget.Take(decoded.pixels)) {
        *problem = decoded.problem;
        return {};
    }
    return decoded;
}

} // namespace

QPixmap Pixmap(const QString& path, qint64 maxPixels)
{
    if (IsResource(path))
        return QPixmap(path);
    PictureDoor::PixelBudget budget(qMin(maxPixels, kMaxPixels));
    QByteArray bytes;
    QString problem;
    const PictureDoor::Decoded decoded = Decode(path, budget, &bytes, &problem);
    if (decoded.image.isNull()) {
        qWarning().noquote() << "Picture not read: " + path + " (" + problem + ")";
        return QPixmap();
    }
    return QPixmap::fromImage(decoded.image);
}

Checked Check(const QString& path, PictureDoor::PixelBudget& budget, QString* problem)
{
    if (IsResource(path)) {
        *problem = QStringLiteral("a resource is not a file of the installation");
        return {};
    }
    QByteArray bytes;
    const PictureDoor::Decoded decoded = Decode(path, budget, &bytes, problem);
    if (decoded.image.isNull())
        return {};
    const PictureSize::Result size = PictureSize::Read(bytes, PictureSize::Origin::Installation);
    return {size.bytes, QString::fromLatin1(PictureSize::FormatName(size.format)), decoded.pixels};
}

QIcon Icon(const QString& path)
{
    if (!IsResource(path))
        return QIcon();
    return QIcon(path);
}

} // namespace installed_picture
