#include "forms/Skinner.h"

#include "core/InstalledPicture.h"
#include "core/LauncherUtils.h"
#include "forms/SkinSheet.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QHash>
#include <QPixmapCache>
#include <QPointer>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A file in memory holding `bytes`, sealed against any change: its
// descriptor, or -1 with errno.
int SealedCopy(const QByteArray& bytes)
{
    const int fd = ::memfd_create("skin-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t wrote =
            ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        written += wrote;
    }
    constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    if (written != bytes.size() || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error != 0 ? error : EIO;
        return -1;
    }
    return fd;
}

// Copies of the bytes the door decoded of the skin's pictures, as files in
// memory sealed against change that the style engine reads by their
// "/proc/self/fd/" names, closed with the application. The engine reads one
// again whenever its pixmap cache has let it go.
class SkinPictures : public QObject {
public:
    explicit SkinPictures(QObject* parent) : QObject(parent) { }
    ~SkinPictures() override
    {
        for (const int fd : m_copies)
            ::close(fd);
    }

    static SkinPictures& Of(QApplication* app)
    {
        static QPointer<SkinPictures> pictures;
        if (pictures.isNull())
            pictures = new SkinPictures(app);
        return *pictures;
    }

    // The skin `text` written again, its pictures placed within a budget of
    // Skinner::kMaxPixels.
    QString Written(const QString& text)
    {
        PictureDoor::PixelBudget budget(Skinner::kMaxPixels);
        const SkinSheet::Written written =
            SkinSheet::Write(text, [&](const QString& reference) { return Place(reference, budget); });
        for (const QString& note : written.notes)
            qWarning().noquote() << "The skin: left out " + note;
        if (written.left > written.notes.size())
            qWarning().noquote() << QStringLiteral("The skin: %1 more pieces left out")
                                        .arg(written.left - written.notes.size());
        // The engine decodes a background or border picture for each widget
        // it draws unless its pixmap cache holds it, which takes nothing
        // larger than its limit: room for the whole skin's pictures twice
        // over (at 8 bytes a pixel, as a picture of 16-bit samples is) keeps
        // each decoded once.
        const int skinKiB = static_cast<int>((Skinner::kMaxPixels - budget.Left()) * 8 / 1024);
        QPixmapCache::setCacheLimit(qMax(QPixmapCache::cacheLimit(), kDefaultCacheKiB + 2 * skinKiB));
        return written.sheet;
    }

private:
    static constexpr int kDefaultCacheKiB = 10240; // Qt's
    // Files a skin may name as pictures: each is read whole (up to
    // installed_picture::kMaxBytes) before the door refuses it.
    static constexpr int kMaxPictures = 32;
    // The bytes of the copies handed on: the engine decodes each again, on
    // the GUI thread, in a time that grows with its bytes.
    static constexpr qint64 kMaxBytes = qint64{4} * 1024 * 1024;

    struct Placed {
        QString file;
        qint64 pixels = 0;
    };

    // The file in place of the picture `reference` (relative to the
    // launcher's folder, the current one), its pixels taken from `budget`
    // at each mention; empty when it is refused. At most kMaxPictures files
    // are read, and the copies handed on hold at most kMaxBytes.
    QString Place(const QString& reference, PictureDoor::PixelBudget& budget)
    {
        const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(reference));
        if (const auto found = m_placed.constFind(path); found != m_placed.cend())
            return !found->file.isEmpty() && budget.Take(found->pixels) ? found->file : QString();
        Placed& placed = m_placed[path];
        QString problem;
        const qint64 before = budget.Left();
        installed_picture::Checked checked;
        if (m_placed.size() > kMaxPictures)
            problem = QStringLiteral("the skin names more than %1 pictures").arg(kMaxPictures);
        else
            checked = installed_picture::Check(path, budget, &problem);
        if (problem.isEmpty() && m_bytes + checked.bytes.size() > kMaxBytes)
            problem = QStringLiteral("the skin's pictures hold more than %1 bytes").arg(kMaxBytes);
        QString file;
        if (problem.isEmpty()) {
            // The bytes the door decoded; the engine's reader of their
            // format reads them by their content, as the door's did.
            const int fd = SealedCopy(checked.bytes);
            if (fd < 0) {
                problem = QString::fromLocal8Bit(std::strerror(errno));
            } else {
                m_copies.push_back(fd);
                file = QStringLiteral("/proc/self/fd/%1").arg(fd);
            }
        }
        if (!problem.isEmpty()) {
            budget.Give(before - budget.Left());
            qWarning().noquote() << "The skin's picture not shown: " + reference + " (" + problem + ")";
            return QString();
        }
        m_bytes += checked.bytes.size();
        placed = {file, checked.pixels};
        return file;
    }

    std::vector<int> m_copies;
    QHash<QString, Placed> m_placed;
    qint64 m_bytes = 0;
};

} // namespace

void Skinner::ApplySkin(QApplication* app, QWidget* window, QString path)
{
    QByteArray sheet;
    QString error;
    if (ReadRegularFile(path, &sheet, &error, nullptr, SkinSheet::kMaxBytes))
        app->setStyleSheet(SkinPictures::Of(app).Written(QString::fromLatin1(sheet)));
    else
        qDebug() << "Failed to open qss file{" << path << "}, error:" << error;
    window->setWindowFlags(Qt::FramelessWindowHint);
}
