#pragma once
// Joins the part files of a download into one file, on the downloader's own
// thread: 8192-byte reads, each part file deleted once appended, a
// percentage after each part (never 100). The result goes to `joinedPath`
// (a temporary file beside the target); the downloader renames it into
// place only after the digest test, so a failed join never leaves a wrong
// file under the final name.
//
// Contract: ConstructFile emits ResultReady exactly once, then finished().
// On failure the temporary file is deleted. The digests asked for (lower-case
// hex) are of the bytes written; the others, and all on failure, are empty.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class FileConstructor : public QObject {
    Q_OBJECT
public:
    static constexpr int kBlockSize = 8192;
    // Digests ConstructFile computes (a bit set).
    static constexpr int kMd5 = 1;
    static constexpr int kSha256 = 2;

public slots:
    // Part i must hold exactly min(partSize, fileSize - i * partSize) bytes
    // and the parts together fileSize bytes.
    void ConstructFile(
        QStringList partPaths, QString joinedPath, qint64 fileSize, qint64 partSize, int digests);

signals:
    void ResultReady(bool ok, QString joinedPath, QByteArray md5Hex, QByteArray sha256Hex);
    void ProgressInfo(qint32 percent);
    void finished();
};
