#include "forms/Skinner.h"

#include "core/InstalledPicture.h"
#include "core/LauncherUtils.h"
#include "forms/SkinSheet.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPixmapCache>
#include <QPointer>
#include <QTemporaryDir>
#include <QWidget>

namespace {

// The PNG files the door wrote of the skin's pictures, in a folder only this
// process's user may enter, removed with the application. The style engine
// reads them again whenever its pixmap cache has let one go.
class SkinPictures : public QObject {
public:
    explicit SkinPictures(QObject* parent) : QObject(parent) { }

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
        else if (problem.isEmpty() && !Folder())
            problem = QStringLiteral("no private folder");
        QString file;
        if (problem.isEmpty()) {
            // The bytes the door decoded, under their format's name: the
            // engine's reader is the door's.
            file = m_folder->filePath(QStringLiteral("%1.%2").arg(m_placed.size()).arg(checked.format));
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                out.write(checked.bytes) != checked.bytes.size() || !out.flush())
                problem = out.errorString();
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

    bool Folder()
    {
        if (m_folder == nullptr) {
            m_folder =
                std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/nimra-skin-XXXXXX"));
            if (!m_folder->isValid())
                m_folder.reset();
        }
        return m_folder != nullptr;
    }

    std::unique_ptr<QTemporaryDir> m_folder;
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
