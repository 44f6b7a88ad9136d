/*
 * Writes download resume state as bytes and reads it back. Both directions use a QDataStream
 * pinned to one version and big-endian order. The layout is a signature, a version, three header
 * fields, a part count, and then nine fields for each part. StateReader checks every read against
 * the bytes that remain and makes failures sticky, so ReadDownloadState checks Ok only at key
 * points. It sets the verdict to Ok only when every read succeeded and no bytes are left over.
 */
#include "patching/DownloadState.h"

#include <QBuffer>
#include <QDataStream>

namespace {

// The length word the stream uses for a null QString or QByteArray; Bytes treats it as null rather
// than as a size.
constexpr quint32 kNullLength = 0xFFFFFFFFu;
// The smallest part record: three null texts, three integers, three flags.
constexpr qint64 kMinPartRecord = 3 * 4 + 3 * 8 + 3;

// Writer and reader apply the same settings, so the bytes do not depend on the default stream
// version of the Qt build.
QDataStream& Pinned(QDataStream& stream)
{
    stream.setVersion(QDataStream::Qt_4_8);
    stream.setByteOrder(QDataStream::BigEndian);
    return stream;
}

class StateReader {
public:
    // m_stream reads from the member copy m_bytes, so m_bytes must be declared before m_stream.
    explicit StateReader(const QByteArray& bytes) : m_bytes(bytes), m_stream(m_bytes) { Pinned(m_stream); }

    qint64 Left() const { return m_bytes.size() - m_stream.device()->pos(); }
    bool Ok() const { return m_ok && m_stream.status() == QDataStream::Ok; }

    // After any failure, every later read returns zero, false or null without touching the stream.
    qint32 Int32()
    {
        qint32 value = 0;
        if (Need(4))
            m_stream >> value;
        return value;
    }
    qint64 Int64()
    {
        qint64 value = 0;
        if (Need(8))
            m_stream >> value;
        return value;
    }
    bool Bool()
    {
        quint8 value = 0;
        if (Need(1))
            m_stream >> value;
        return value != 0;
    }
    // The length word and the bytes after it; a null array for 0xFFFFFFFF.
    QByteArray Bytes(bool* isNull)
    {
        *isNull = true;
        quint32 length = 0;
        if (!Need(4))
            return QByteArray();
        m_stream >> length;
        if (length == kNullLength)
            return QByteArray();
        *isNull = false;
        // Lengths beyond the remainder are rejected before anything is allocated: a length word of
        // 1000 with 10 bytes left fails and allocates nothing.
        if (!Need(length))
            return QByteArray();
        QByteArray data(static_cast<int>(length), Qt::Uninitialized);
        if (length > 0 &&
            m_stream.readRawData(data.data(), static_cast<int>(length)) != static_cast<int>(length))
            m_ok = false;
        return data;
    }
    QString String()
    {
        bool isNull = true;
        const QByteArray data = Bytes(&isNull);
        if (isNull)
            return QString();
        // Text is stored as big-endian UTF-16 units of two bytes each, so an odd byte count is
        // malformed; the bytes 0x00 0x41 become the single unit 0x0041.
        if (data.size() % 2 != 0) {
            m_ok = false;
            return QString();
        }
        QString text(data.size() / 2, Qt::Uninitialized);
        for (int i = 0; i < text.size(); ++i)
            text[i] = QChar(static_cast<ushort>(
                (static_cast<uchar>(data[2 * i]) << 8) | static_cast<uchar>(data[2 * i + 1])));
        return text;
    }
    QUrl Url()
    {
        bool isNull = true;
        const QByteArray data = Bytes(&isNull);
        return isNull ? QUrl() : QUrl::fromEncoded(data);
    }

private:
    [[nodiscard]] bool Need(qint64 count)
    {
        if (!m_ok || count > Left())
            m_ok = false;
        return m_ok;
    }

    QByteArray m_bytes;
    QDataStream m_stream;
    bool m_ok = true;
};

} // namespace

QByteArray WriteDownloadState(const DownloadState& state)
{
    // Fields are written in exactly the order ReadDownloadState reads them, and each text and URL
    // is written as a length-prefixed block.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    Pinned(out);
    out << kDownloadStateSignature << kDownloadStateVersion << state.gameVersion << state.targetPath
        << state.sourceUrl.toEncoded() << static_cast<qint32>(state.parts.size());
    for (const DownloadPartState& part : state.parts) {
        out << part.filePath << part.fileName << part.url.toEncoded() << part.first << part.last << part.bytes
            << part.finished << part.started << part.successful;
    }
    return bytes;
}

DownloadStateRead ReadDownloadState(const QByteArray& bytes)
{
    DownloadStateRead result;
    StateReader in(bytes);
    // found keeps the word actually read; if the input is too short, the verdict is left as it
    // was.
    result.found = in.Int32();
    if (!in.Ok())
        return result;
    if (result.found != kDownloadStateSignature) {
        result.verdict = DownloadStateVerdict::WrongSignature;
        return result;
    }
    result.found = in.Int32();
    if (!in.Ok())
        return result;
    if (result.found != kDownloadStateVersion) {
        result.verdict = DownloadStateVerdict::WrongVersion;
        return result;
    }
    DownloadState& state = result.state;
    state.gameVersion = in.String();
    state.targetPath = in.String();
    state.sourceUrl = in.Url();
    const qint32 count = in.Int32();
    // Bounding the count by the remaining bytes divided by 39 (the smallest part) stops a corrupt
    // count from causing a huge reserve: 100 bytes left allow at most 2 parts.
    if (!in.Ok() || count < 0 || count > in.Left() / kMinPartRecord)
        return result;
    state.parts.reserve(static_cast<size_t>(count));
    for (qint32 i = 0; i < count && in.Ok(); ++i) {
        DownloadPartState part;
        part.filePath = in.String();
        part.fileName = in.String();
        part.url = in.Url();
        part.first = in.Int64();
        part.last = in.Int64();
        part.bytes = in.Int64();
        part.finished = in.Bool();
        part.started = in.Bool();
        part.successful = in.Bool();
        state.parts.push_back(part);
    }
    // Any failure or trailing byte discards everything read so far, and the verdict does not
    // become Ok.
    if (!in.Ok() || in.Left() != 0) {
        result.state = DownloadState();
        return result;
    }
    result.verdict = DownloadStateVerdict::Ok;
    return result;
}
