#include "core/PictureDoor.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QImageReader>
#include <QImageWriter>
#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#include <cstring>

namespace {

std::atomic<int> g_deadlineForTestsMs{0};

int DeadlineMs()
{
    const int forTests = g_deadlineForTestsMs.load();
    return forTests > 0 ? forTests : PictureDoor::kDecodeDeadlineMs;
}

QString DoorText(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

// The bytes a decoder reads, which end (as a file cut short) once the
// deadline has passed or the decode is no longer wanted.
class DeadlineDevice : public QIODevice {
public:
    DeadlineDevice(const QByteArray& bytes, QDeadlineTimer deadline, const std::atomic<bool>* cancelled)
        : m_bytes(bytes), m_deadline(deadline), m_cancelled(cancelled)
    {
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size(); }
    // Whether a read was refused for the deadline or the cancellation.
    bool Cut() const { return m_cut; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_deadline.hasExpired() || (m_cancelled != nullptr && m_cancelled->load())) {
            m_cut = true;
            return -1;
        }
        const qint64 at = pos();
        const qint64 count = qBound<qint64>(0, m_bytes.size() - at, maxSize);
        if (count > 0)
            std::memcpy(data, m_bytes.constData() + at, static_cast<size_t>(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    const QDeadlineTimer m_deadline;
    const std::atomic<bool>* m_cancelled;
    bool m_cut = false;
};

// The door's thread: one decode at a time, freed with the application (which
// waits for a decode under way; a decode no longer wanted ends at its next read).
QThreadPool& Pool()
{
    static QPointer<QThreadPool> pool;
    if (pool.isNull()) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(1);
        pool->setExpiryTimeout(5000);
    }
    return *pool;
}

QString TooLongText()
{
    return DoorText("The picture took too long to decode");
}

PictureDoor::Decoded Refused(PictureDoor::Decoded decoded, const QString& problem)
{
    decoded.problem = problem;
    decoded.png.clear();
    return decoded;
}

// The decode of a picture `size` was read from, by `deadline`.
PictureDoor::Decoded DecodeSized(PictureDoor::Decoded decoded, const PictureSize::Result& size,
    PictureDoor::Output output, const std::atomic<bool>* cancelled, QDeadlineTimer deadline)
{
    DeadlineDevice device(size.bytes, deadline, cancelled);
    if (!device.open(QIODevice::ReadOnly))
        return Refused(decoded, DoorText("The data is no picture"));
    // Only the decoder of the format that was read, whatever else the
    // bytes might pass for.
    QImageReader reader(&device, PictureSize::FormatName(size.format));
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    QImage image = reader.read();
    if (device.Cut())
        return Refused(decoded, TooLongText());
    if (image.isNull())
        return Refused(decoded, DoorText("The data is no picture"));
    if (image.width() > size.width || image.height() > size.height) {
        // Larger than its bytes said: never shown.
        return Refused(decoded, DoorText("The picture is damaged"));
    }
    if (output == PictureDoor::Output::ImageAndPng) {
        QBuffer buffer(&decoded.png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (!writer.write(image))
            return Refused(decoded, DoorText("The data is no picture"));
    }
    decoded.image = std::move(image);
    return decoded;
}

// The pixels the picture states are taken from `budget` before anything is
// decoded and given back when it is refused; nothing is read once
// `deadline` has passed.
PictureDoor::Decoded DecodeWithin(const QByteArray& bytes, PictureDoor::PixelBudget& budget,
    PictureDoor::Output output, const std::atomic<bool>* cancelled, QDeadlineTimer deadline,
    PictureSize::Origin origin = PictureSize::Origin::Peer)
{
    PictureDoor::Decoded decoded;
    if (deadline.hasExpired())
        return Refused(decoded, TooLongText()); // its time ran out in the queue
    const PictureSize::Result size = PictureSize::Read(bytes, origin);
    decoded.width = size.width;
    decoded.height = size.height;
    decoded.pixels = size.pixels;
    if (!size.ok)
        return Refused(decoded, size.problem);
    if (!budget.Take(size.pixels)) {
        decoded.tooManyPixels = true;
        return Refused(decoded, DoorText("The picture has too many pixels"));
    }
    decoded = DecodeSized(std::move(decoded), size, output, cancelled, deadline);
    if (decoded.image.isNull())
        budget.Give(size.pixels);
    return decoded;
}

} // namespace

bool PictureDoor::PixelBudget::Take(qint64 pixels)
{
    qint64 left = m_left.load();
    do {
        if (pixels > left)
            return false;
    } while (!m_left.compare_exchange_weak(left, left - pixels));
    return true;
}

PictureDoor::Decoded PictureDoor::Decode(const QByteArray& bytes, qint64 maxPixels, Output output,
    const std::atomic<bool>* cancelled, PictureSize::Origin origin, int deadlineMs)
{
    PixelBudget budget(maxPixels);
    const int deadline = deadlineMs > 0 ? qMin(deadlineMs, DeadlineMs()) : DeadlineMs();
    return DecodeWithin(bytes, budget, output, cancelled, QDeadlineTimer(deadline), origin);
}

PictureDoor::Ticket PictureDoor::DecodeLater(const QByteArray& bytes, qint64 maxPixels, Output output,
    QObject* receiver, std::function<void(const Decoded&)> done)
{
    return DecodeLater(bytes, std::make_shared<PixelBudget>(maxPixels), output, receiver, std::move(done));
}

PictureDoor::Ticket PictureDoor::DecodeLater(const QByteArray& bytes, std::shared_ptr<PixelBudget> budget,
    Output output, QObject* receiver, std::function<void(const Decoded&)> done)
{
    Ticket ticket = std::make_shared<std::atomic<bool>>(false);
    QPointer<QObject> guard(receiver);
    // The receiver's end ends its decode at the decoder's next read; the
    // watch goes once the result is back, and the connection with it.
    auto* watch = new QObject;
    QObject::connect(receiver, &QObject::destroyed, watch, [ticket] { ticket->store(true); });
    QThreadPool& pool = Pool();
    // Results come back through the pool's own object, which lives on the
    // GUI thread as long as any decode can finish.
    QObject* home = &pool;
    // The time counts from now: the wait behind other pictures is part of it.
    const QDeadlineTimer deadline(DeadlineMs());
    pool.start(QRunnable::create([bytes, budget = std::move(budget), output, ticket, guard, home, watch,
                                     deadline, done = std::move(done)] {
        Decoded decoded;
        if (!ticket->load())
            decoded = DecodeWithin(bytes, *budget, output, ticket.get(), deadline);
        QMetaObject::invokeMethod(
            home,
            [decoded = std::move(decoded), ticket, guard, watch, done] {
                delete watch;
                if (!ticket->load() && !guard.isNull())
                    done(decoded);
            },
            Qt::QueuedConnection);
    }));
    return ticket;
}

void PictureDoor::SetDeadlineForTests(int ms)
{
    g_deadlineForTestsMs = ms;
}
