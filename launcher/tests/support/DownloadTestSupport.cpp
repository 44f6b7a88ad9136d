/*
 * Implements the download-test helpers with plain Qt and one Linux call. Content comes from a
 * xorshift generator and digests from QCryptographicHash. Waiting drives the test application's
 * event loop with three local timers. The journal and generated.json are read back as the operator
 * left them, and a tmpfs is mounted with mount(2). The functions share no state;
 * RecordingScheduler keeps its delays in the object that Get's closure captures.
 */
#include "DownloadTestSupport.h"

#include "TestApplication.h"
#include "testsupport/TestOperator.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <sys/mount.h>

QByteArray Pattern(qint64 size, int seed)
{
    // Qt::Uninitialized leaves the bytes unset; the loop below writes every one of them.
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    // Adding the seed to a fixed start state gives each seed its own sequence, and the same seed
    // always the same bytes.
    quint32 x = 2463534242u + static_cast<quint32>(seed);
    for (qint64 i = 0; i < size; ++i) {
        // One xorshift round (shifts 13, 17, 5) per byte; only the low 8 bits of the state are
        // stored.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[static_cast<int>(i)] = static_cast<char>(x);
    }
    return bytes;
}

QString Md5Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

RetryScheduler RecordingScheduler::Get()
{
    // The closure captures this, so delays land in this object; the requested delay is recorded
    // but not waited for, and fire is queued on context, so it runs on the next loop turn and not
    // at all once context is gone.
    return [this](QObject* context, int delayMs, std::function<void()> fire) {
        delays.push_back(delayMs);
        QTimer::singleShot(0, context, std::move(fire));
    };
}

bool RunUntil(const std::function<void()>& start, const std::function<bool()>& done, int timeoutMs)
{
    QApplication& app = TestApplication();
    bool reached = false;
    QTimer begin;
    begin.setSingleShot(true);
    QTimer poll;
    poll.setInterval(2);
    QTimer limit;
    limit.setSingleShot(true);
    // start runs from inside app.exec, so anything it queues is processed by the same loop.
    QObject::connect(&begin, &QTimer::timeout, [&] {
        if (start)
            start();
        poll.start();
    });
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // reached keeps a poll tick that comes before exec returns from calling done again or
        // exiting twice.
        if (!reached && done()) {
            reached = true;
            poll.stop();
            QCoreApplication::exit(0);
        }
    });
    // The limit exits with reached still false, so RunUntil returns false on timeout.
    QObject::connect(&limit, &QTimer::timeout, [&] { QCoreApplication::exit(1); });
    begin.start(0);
    limit.start(timeoutMs);
    app.exec();
    return reached;
}

GeneratedFile ReadGenerated(const QString& folder, const QString& name)
{
    GeneratedFile result;
    QFile file(folder + QStringLiteral("/generated.json"));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QJsonObject entry = QJsonDocument::fromJson(file.readAll()).object().value(name).toObject();
    result.size = static_cast<qint64>(entry.value(QStringLiteral("size")).toDouble(-1));
    result.md5 = entry.value(QStringLiteral("md5")).toString().toLatin1();
    result.sha256 = entry.value(QStringLiteral("sha256")).toString().toLatin1();
    return result;
}

QByteArray NumberedEntries(int count, const QByteArray& head, const QByteArray& tail, const QByteArray& last)
{
    QByteArray entries;
    // The reserve guesses six bytes per index. For example, count 3 gives head0tail head1tail
    // last, and count 0 or 1 gives only last.
    entries.reserve(count * (head.size() + tail.size() + 6) + last.size());
    for (int i = 0; i + 1 < count; ++i)
        entries += head + QByteArray::number(i) + tail;
    return entries + last;
}

QStringList RangesRequested(testsupport::TestOperator& op, const std::string& path)
{
    QStringList ranges;
    for (const testsupport::OperatorRequest& request : op.Journal()) {
        if (request.path == path)
            ranges << QString::fromStdString(request.Header("Range").value_or("-"));
    }
    return ranges;
}

SmallFileSystem::SmallFileSystem(const QString& folder, qint64 bytes) : m_folder(folder)
{
    QDir().mkpath(folder);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    // For example, bytes 1048576 gives "size=1048576,mode=0755". m_mounted is true only when mount
    // returns 0, which also covers a failed mkpath.
    m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
}

void SmallFileSystem::Remove()
{
    // MNT_DETACH unmounts even while files are still open. Clearing m_mounted makes a second
    // Remove, such as the destructor's, do nothing.
    if (m_mounted)
        (void)::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    m_mounted = false;
}
