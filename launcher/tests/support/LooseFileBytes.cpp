/*
 * Builds small binary files in memory for tests: a Qm translation catalogue from message records,
 * a TrueType font with one glyph for 'A' to 'Z', PNG, BMP and GIF data declaring a chosen size,
 * images encoded by Qt's writers, and seeded noise. The Put helpers append integers big- or
 * little-endian to a QByteArray; Block and PngChunk frame payloads with a tag, a length and, for
 * PNG, a CRC. Sizes and extras are written as given, without checks.
 */
#include "LooseFileBytes.h"

#include <QBuffer>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace loose_bytes {

namespace {

// Only the low byte is kept, so the wider writers can pass shifted values: Put8(out, 0x1234)
// appends 0x34.
void Put8(QByteArray& out, quint32 value)
{
    out += static_cast<char>(value & 0xFF);
}
// Most significant byte first: Put32(out, 0x01020304) appends 01 02 03 04.
void Put16(QByteArray& out, quint32 value)
{
    Put8(out, value >> 8);
    Put8(out, value);
}
void Put32(QByteArray& out, quint32 value)
{
    Put16(out, value >> 16);
    Put16(out, value);
}
// Least significant byte first, for BMP, GIF and the zlib stored-block lengths: PutLittle16(out,
// 0x0102) appends 02 01.
void PutLittle16(QByteArray& out, quint32 value)
{
    Put8(out, value);
    Put8(out, value >> 8);
}
void PutLittle32(QByteArray& out, quint32 value)
{
    PutLittle16(out, value);
    PutLittle16(out, value >> 16);
}

// A tag byte, the payload's length as 32 bits big-endian, then the payload: the frame of every
// section after the Qm header.
void Block(QByteArray& out, quint8 tag, const QByteArray& data)
{
    Put8(out, tag);
    Put32(out, static_cast<quint32>(data.size()));
    out += data;
}

// Starts from all ones, shifts right a bit at a time, XORing in the constant when the bit shifted
// out was 1, and inverts the result; 0u - (crc & 1) is an all-ones or zero mask, so no branch is
// needed.
quint32 Crc32(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFF;
    for (const char byte : data) {
        crc ^= static_cast<uchar>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// The length counts only the data, while the CRC covers type and data.
QByteArray PngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray chunk;
    Put32(chunk, static_cast<quint32>(data.size()));
    chunk += type + data;
    Put32(chunk, Crc32(type + data));
    return chunk;
}

} // namespace

// Shifts in four bits per byte, folds the top nibble back into bits 4 to 7 and clears it, so the
// hash stays below 28 bits; a zero hash is returned as 1.
quint32 ElfHash(const QByteArray& text)
{
    quint32 h = 0;
    for (const char c : text) {
        h = (h << 4) + static_cast<uchar>(c);
        if (const quint32 g = h & 0xF0000000; g != 0)
            h ^= g >> 24;
        h &= ~(h & 0xF0000000);
    }
    return h == 0 ? 1 : h;
}

QByteArray Qm(const QList<QmMessage>& messages, const QmExtras& extras)
{
    QByteArray records;
    std::vector<std::pair<quint32, quint32>> hashes;
    for (const QmMessage& message : messages) {
        // Hashed on source plus comment; the offset is where this message's records start inside
        // the records block.
        hashes.emplace_back(ElfHash(message.source + message.comment), static_cast<quint32>(records.size()));
        // A null translation writes no translation record, while an empty one writes a zero-length
        // record.
        if (!message.translation.isNull()) {
            Put8(records, 3); // the translation, UTF-16 big-endian
            // The length is in bytes, two per UTF-16 unit: "Hi" gives 4.
            Put32(records, static_cast<quint32>(message.translation.size() * 2));
            for (const QChar c : message.translation)
                Put16(records, c.unicode());
        }
        for (const auto& [tag, text] :
            {std::pair{6, message.source}, std::pair{7, message.context}, std::pair{8, message.comment}}) {
            if (tag == 7 && text.isNull())
                continue; // no context: the message stands in every one
            Put8(records, static_cast<quint32>(tag));
            Put32(records, static_cast<quint32>(text.size()));
            records += text;
        }
        Put8(records, 1); // the end
    }
    // Ordered by hash only; being stable, messages with equal hashes keep their input order.
    std::stable_sort(
        hashes.begin(), hashes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArray table;
    for (const auto& [hash, offset] : hashes) {
        Put32(table, hash);
        Put32(table, offset);
    }
    QByteArray out = QByteArray::fromHex("3CB86418CAEF9C95CD211CBF60A1BDDD");
    if (extras.contexts) {
        // One bucket, holding every context by its length and name.
        QByteArray contexts;
        Put16(contexts, 1);
        Put16(contexts, 1);
        QByteArray names;
        names += QByteArray(2, '\0'); // the offset 0 means "none": the names start one word in
        for (const QmMessage& message : messages) {
            // The length takes one byte, so only its low eight bits are kept.
            Put8(names, static_cast<quint32>(message.context.size()));
            names += message.context;
        }
        // A zero length ends the names, which are then padded to an even byte count.
        Put8(names, 0);
        if (names.size() % 2 != 0)
            names += '\0';
        contexts += names;
        Block(out, 0x2f, contexts);
    }
    // Empty sections are left out, so no messages and no extras give the fixed header alone.
    if (!table.isEmpty())
        Block(out, 0x42, table);
    if (!records.isEmpty())
        Block(out, 0x69, records);
    if (!extras.numerusRules.isEmpty())
        Block(out, 0x88, extras.numerusRules);
    if (!extras.dependencies.isEmpty()) {
        QByteArray names;
        for (const QString& name : extras.dependencies) {
            // Each dependency is its byte length followed by UTF-16 big-endian units.
            Put32(names, static_cast<quint32>(name.size() * 2));
            for (const QChar c : name)
                Put16(names, c.unicode());
        }
        Block(out, 0x96, names);
    }
    return out;
}

QByteArray Font(const QByteArray& extraTag, int extraLength)
{
    // Glyph 1: a square of four points, one contour.
    QByteArray glyph;
    Put16(glyph, 1); // contours
    for (const quint32 bound : {100u, 0u, 600u, 700u})
        Put16(glyph, bound);
    Put16(glyph, 3); // the contour's last point
    Put16(glyph, 0); // no instructions
    for (int i = 0; i < 4; ++i)
        Put8(glyph, 0x01); // on the curve, 16-bit coordinates
    // Coordinates are deltas from the previous point: x runs 100, 600, 600, 100 and y 0, 0, 700,
    // 700, inside the bounds written above.
    for (const qint16 x : {100, 500, 0, -500})
        Put16(glyph, static_cast<quint16>(x));
    for (const qint16 y : {0, 0, 700, 0})
        Put16(glyph, static_cast<quint16>(y));
    // Padded to four bytes so the halved offset in loca is exact.
    while (glyph.size() % 4 != 0)
        glyph += '\0';

    // Keyed by tag in a std::map, so the directory lists tables in byte order of their tags.
    std::map<QByteArray, QByteArray> tables;
    QByteArray& head = tables["head"];
    Put32(head, 0x00010000);
    Put32(head, 0x00010000); // revision
    Put32(head, 0); // checksum adjustment
    Put32(head, 0x5F0F3CF5);
    Put16(head, 0x000B); // flags
    Put16(head, 1000); // units per em
    for (int i = 0; i < 4; ++i)
        Put32(head, 0); // created, modified
    for (const quint32 bound : {0u, 0u, 600u, 700u})
        Put16(head, bound);
    Put16(head, 0); // mac style
    Put16(head, 8); // lowest size
    Put16(head, 2); // direction
    Put16(head, 0); // short offsets in loca
    Put16(head, 0);
    QByteArray& hhea = tables["hhea"];
    Put32(hhea, 0x00010000);
    Put16(hhea, 800); // ascender
    Put16(hhea, static_cast<quint16>(-200)); // descender
    Put16(hhea, 0); // line gap
    Put16(hhea, 700); // widest advance
    for (int i = 0; i < 3; ++i)
        Put16(hhea, 0);
    Put16(hhea, 1); // caret slope rise
    for (int i = 0; i < 7; ++i)
        Put16(hhea, 0);
    Put16(hhea, 2); // metrics
    QByteArray& maxp = tables["maxp"];
    Put32(maxp, 0x00010000);
    Put16(maxp, 2); // glyphs
    Put16(maxp, 4); // points
    Put16(maxp, 1); // contours
    for (int i = 0; i < 2; ++i)
        Put16(maxp, 0);
    Put16(maxp, 2); // zones
    for (int i = 0; i < 8; ++i)
        Put16(maxp, 0);
    QByteArray& os2 = tables["OS/2"];
    Put16(os2, 1); // version
    Put16(os2, 600); // average width
    Put16(os2, 400); // weight
    Put16(os2, 5); // width class
    for (int i = 0; i < 12; ++i)
        Put16(os2, 0);
    os2 += QByteArray(10, '\0'); // panose
    for (int i = 0; i < 4; ++i)
        Put32(os2, 0); // unicode ranges
    os2 += "NONE";
    Put16(os2, 0x40); // regular
    Put16(os2, 'A');
    Put16(os2, 'Z');
    Put16(os2, 800);
    Put16(os2, static_cast<quint16>(-200));
    Put16(os2, 0);
    Put16(os2, 800);
    Put16(os2, 200);
    Put32(os2, 1); // Latin 1
    Put32(os2, 0);
    QByteArray& hmtx = tables["hmtx"];
    for (int i = 0; i < 2; ++i) {
        Put16(hmtx, 700);
        Put16(hmtx, 100);
    }
    QByteArray& cmap = tables["cmap"];
    Put16(cmap, 0);
    Put16(cmap, 1);
    Put16(cmap, 3); // Windows, Unicode BMP
    Put16(cmap, 1);
    Put32(cmap, 12);
    // Format 4: 'A'-'Z' to glyph 1, then the closing segment.
    Put16(cmap, 4);
    // Sixteen bytes of header and pad plus four arrays of two 16-bit entries: 32 bytes.
    Put16(cmap, 16 + 2 * 8);
    Put16(cmap, 0);
    Put16(cmap, 4); // two segments, doubled
    Put16(cmap, 4);
    Put16(cmap, 1);
    Put16(cmap, 0);
    Put16(cmap, 'Z');
    Put16(cmap, 0xFFFF);
    Put16(cmap, 0);
    Put16(cmap, 'A');
    Put16(cmap, 0xFFFF);
    // This delta sends 'A' (65) to 65 + 1 - 65 = 1 and every letter up to 'Z' to glyph 1; the
    // closing segment's delta of 1 wraps 0xFFFF to glyph 0.
    Put16(cmap, static_cast<quint16>(1 - 'A'));
    Put16(cmap, 1);
    Put16(cmap, 0);
    Put16(cmap, 0);
    QByteArray& loca = tables["loca"];
    // Glyph 0 is empty (both offsets 0) and glyph 1 spans the whole glyf table; short offsets hold
    // half the byte offset.
    Put16(loca, 0);
    Put16(loca, 0);
    Put16(loca, static_cast<quint32>(glyph.size() / 2));
    tables["glyf"] = glyph;
    QByteArray& name = tables["name"];
    const QString family = QStringLiteral("LooseTest");
    const QString full = QStringLiteral("LooseTest Regular");
    const QString style = QStringLiteral("Regular");
    const std::vector<std::pair<quint32, QString>> names = {{1, family}, {2, style}, {4, full}, {6, family}};
    Put16(name, 0);
    Put16(name, static_cast<quint32>(names.size()));
    // Strings start after the 6-byte header and 12 bytes per record: 6 + 12 * 4 = 54.
    Put16(name, static_cast<quint32>(6 + 12 * names.size()));
    QByteArray strings;
    for (const auto& [id, text] : names) {
        Put16(name, 3);
        Put16(name, 1);
        Put16(name, 0x409);
        Put16(name, id);
        Put16(name, static_cast<quint32>(text.size() * 2));
        Put16(name, static_cast<quint32>(strings.size()));
        for (const QChar c : text)
            Put16(strings, c.unicode());
    }
    name += strings;
    QByteArray& post = tables["post"];
    Put32(post, 0x00030000);
    for (int i = 0; i < 7; ++i)
        Put32(post, 0);
    // The tag is padded with spaces or cut to four bytes; a tag already present, such as "head",
    // is replaced by a table of zeros.
    if (!extraTag.isEmpty())
        tables[extraTag.leftJustified(4, ' ', true)] = QByteArray(extraLength, '\0');

    QByteArray font;
    Put32(font, 0x00010000);
    const quint32 count = static_cast<quint32>(tables.size());
    Put16(font, count);
    quint32 power = 1;
    quint32 log = 0;
    // Finds the largest power of two not above the table count: ten tables give power 8 and log 3,
    // so the header holds 128, 3 and 160 - 128 = 32.
    while (power * 2 <= count) {
        power *= 2;
        ++log;
    }
    Put16(font, power * 16);
    Put16(font, log);
    Put16(font, count * 16 - power * 16);
    // Data begins after the 12-byte header and 16 bytes per directory entry; offsets advance by
    // each padded size while the entry records the unpadded length, and the checksum sums the
    // padded table as big-endian words.
    quint32 offset = 12 + 16 * count;
    QByteArray data;
    for (const auto& [tag, table] : tables) {
        font += tag;
        quint32 sum = 0;
        QByteArray padded = table;
        while (padded.size() % 4 != 0)
            padded += '\0';
        for (int i = 0; i < padded.size(); i += 4)
            sum += qFromBigEndian<quint32>(padded.constData() + i);
        Put32(font, sum);
        Put32(font, offset);
        Put32(font, static_cast<quint32>(table.size()));
        data += padded;
        offset += static_cast<quint32>(padded.size());
    }
    return font + data;
}

QByteArray PngHeader(quint32 width, quint32 height)
{
    QByteArray header;
    Put32(header, width);
    Put32(header, height);
    header += QByteArray::fromHex("0800000000"); // 8-bit grey, no interlace
    // A zlib stream of a few zero rows (stored, so its length is known).
    const quint32 rows = 4;
    // Each row is a filter byte plus one byte per pixel, with the width capped at 256 and only
    // four rows, so the data need not cover the declared size.
    QByteArray raw(static_cast<int>(rows * (1 + qMin<quint32>(width, 256))), '\0');
    QByteArray zlib = QByteArray::fromHex("7801");
    zlib += '\x01'; // the last block, stored
    // Stored-block length and its ones' complement, both little-endian; raw is at most 4 * 257 =
    // 1028 bytes, well within 16 bits.
    PutLittle16(zlib, static_cast<quint32>(raw.size()));
    PutLittle16(zlib, static_cast<quint32>(~raw.size() & 0xFFFF));
    zlib += raw;
    return QByteArray::fromHex("89504E470D0A1A0A") + PngChunk("IHDR", header) + PngChunk("IDAT", zlib) +
        PngChunk("IEND", QByteArray());
}

QByteArray BmpHeader(qint32 width, qint32 height)
{
    QByteArray info;
    PutLittle32(info, 40);
    PutLittle32(info, static_cast<quint32>(width));
    PutLittle32(info, static_cast<quint32>(height));
    PutLittle16(info, 1);
    PutLittle16(info, 24);
    for (int i = 0; i < 6; ++i)
        PutLittle32(info, 0);
    QByteArray bmp("BM");
    PutLittle32(bmp, 14 + 40);
    PutLittle32(bmp, 0);
    PutLittle32(bmp, 14 + 40);
    // Pixel bytes cover at most 256 pixels of 3 bytes, twice, whatever the declared height; a
    // negative width counts by its magnitude there.
    return bmp + info + QByteArray(qMin(qAbs(width), 256) * 3 * 2, '\x40');
}

QByteArray GifScreen(quint16 width, quint16 height)
{
    QByteArray gif("GIF89a");
    // The declared screen size is the only variable part; the bytes after it are fixed.
    PutLittle16(gif, width);
    PutLittle16(gif, height);
    gif += QByteArray::fromHex("000000");
    gif += QByteArray::fromHex("2C00000000010001000002024401003B");
    return gif;
}

QByteArray Encoded(const QImage& image, const char* format, bool progressive, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.setQuality(quality);
    // An empty array means the writer failed, for example on a format Qt cannot write.
    if (!writer.write(image))
        bytes.clear();
    return bytes;
}

QImage Noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A fixed seed, so the same size always gives the same pixels.
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = random.generate();
    }
    return image;
}

} // namespace loose_bytes
