#include "patching/FileConstructor.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

void FileConstructor::ConstructFile(
    QStringList partPaths, QString joinedPath, qint64 fileSize, qint64 partSize, int digests)
{
    const auto fail = [&](const QString& warning) {
        qWarning().noquote() << warning;
        QFile::remove(joinedPath);
        emit ResultReady(false, joinedPath, QByteArray(), QByteArray());
        emit finished();
    };
    QFile target(joinedPath);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("Could not open [%1] error [%2]!")
                 .arg(QFileInfo(joinedPath).fileName(), target.errorString()));
        return;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray block(kBlockSize, Qt::Uninitialized);
    const int count = partPaths.size();
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        const QString& path = partPaths.at(i);
        const qint64 expected = qMin(partSize, fileSize - static_cast<qint64>(i) * partSize);
        QFile part(path);
        if (!part.open(QIODevice::ReadOnly) || part.size() != expected) {
            target.close();
            fail(QStringLiteral("Could not read [%1] error [%2]! (size %3, expected %4)")
                     .arg(QFileInfo(path).fileName(), part.errorString())
                     .arg(part.size())
                     .arg(expected));
            return;
        }
        qint64 appended = 0;
        while (appended < expected) {
            const qint64 got = part.read(block.data(), qMin<qint64>(kBlockSize, expected - appended));
            if (got <= 0 || target.write(block.constData(), got) != got) {
                target.close();
                fail(QStringLiteral("Could not read [%1] error [%2]!")
                         .arg(QFileInfo(path).fileName(), part.errorString()));
                return;
            }
            // Only the digests asked for: hashing is most of the join's work.
            if ((digests & kMd5) != 0)
                md5.addData(block.constData(), static_cast<int>(got));
            if ((digests & kSha256) != 0)
                sha256.addData(block.constData(), static_cast<int>(got));
            appended += got;
        }
        total += appended;
        part.close();
        QFile::remove(path);
        emit ProgressInfo(static_cast<qint32>(static_cast<qint64>(i) * 100 / count));
    }
    if (!target.flush() || total != fileSize) {
        target.close();
        fail(QStringLiteral("Joined [%1] holds %2 bytes, expected %3!")
                 .arg(QFileInfo(joinedPath).fileName())
                 .arg(total)
                 .arg(fileSize));
        return;
    }
    target.close();
    emit ResultReady(true, joinedPath, (digests & kMd5) != 0 ? md5.result().toHex() : QByteArray(),
        (digests & kSha256) != 0 ? sha256.result().toHex() : QByteArray());
    emit finished();
}
