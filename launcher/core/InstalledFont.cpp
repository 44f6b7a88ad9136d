#include "core/InstalledFont.h"

#include "core/LauncherUtils.h"

#include <QFontDatabase>
#include <QRawFont>
#include <QRectF>
#include <QSet>
#include <QtDebug>
#include <QtEndian>

#include <map>

namespace installed_font {

namespace {

// Big-endian numbers at an offset the caller has checked.
quint32 Big32(const QByteArray& bytes, qint64 at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

quint32 Big16(const QByteArray& bytes, qint64 at)
{
    return qFromBigEndian<quint16>(bytes.constData() + at);
}

QString Tag(quint32 tag)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += QLatin1Char(static_cast<char>((tag >> shift) & 0xFF));
    return text;
}

bool IsPrintableTag(quint32 tag)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const quint32 c = (tag >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

quint32 TagOf(const char* name)
{
    return Big32(QByteArray::fromRawData(name, 4), 0);
}

// The tables a font needs to draw plain text: whatever else a font holds
// is left out (layout, variation, vertical and device tables, bitmaps).
bool KeptTable(quint32 tag)
{
    static const QSet<quint32> kept = [] {
        QSet<quint32> tags;
        for (const char* name : {"head", "hhea", "hmtx", "maxp", "cmap", "name", "post", "OS/2", "glyf",
                 "loca", "CFF ", "CFF2", "cvt ", "fpgm", "prep", "gasp"})
            tags.insert(TagOf(name));
        return tags;
    }();
    return kept.contains(tag);
}

// Where a table lies (its offset and length), as the directory of a font
// of `tables` tables says; false when the font has none of that name.
bool FindTable(const QByteArray& bytes, qint64 tables, const char* name, qint64* offset, qint64* length)
{
    for (qint64 i = 0; i < tables; ++i) {
        const qint64 entry = 12 + 16 * i;
        if (Big32(bytes, entry) == TagOf(name)) {
            *offset = Big32(bytes, entry + 8);
            *length = Big32(bytes, entry + 12);
            return true;
        }
    }
    return false;
}

// What sizes a text, within kMaxEms ems of a font whose tables lie within
// it; an empty text when it is.
QString MetricsProblem(const QByteArray& bytes, qint64 tables)
{
    qint64 head = 0;
    qint64 headLength = 0;
    qint64 hhea = 0;
    qint64 hheaLength = 0;
    qint64 hmtx = 0;
    qint64 hmtxLength = 0;
    (void)FindTable(bytes, tables, "head", &head, &headLength);
    if (!FindTable(bytes, tables, "hhea", &hhea, &hheaLength) || hheaLength < 36)
        return QStringLiteral("the font's table hhea is cut short");
    (void)FindTable(bytes, tables, "hmtx", &hmtx, &hmtxLength);
    const qint64 units = Big16(bytes, head + 18);
    if (units < 16 || units > 16384)
        return QStringLiteral("the font has %1 units to its em").arg(units);
    const qint64 most = kMaxEms * units;
    const auto signedAt = [&](qint64 at) { return qAbs(qint64{static_cast<qint16>(Big16(bytes, at))}); };
    // The widest advance (hhea), and each of hmtx's metrics.
    const qint64 metrics = Big16(bytes, hhea + 34);
    if (4 * metrics > hmtxLength)
        return QStringLiteral("the font's table hmtx is cut short");
    bool wide = Big16(bytes, hhea + 10) > most;
    for (qint64 i = 0; i < metrics && !wide; ++i)
        wide = Big16(bytes, hmtx + 4 * i) > most;
    if (wide)
        return QStringLiteral("the font's glyphs are wider than %1 ems").arg(kMaxEms);
    // head's bounding box of all glyphs.
    for (const qint64 at : {head + 36, head + 38, head + 40, head + 42})
        if (signedAt(at) > most)
            return QStringLiteral("the font's glyphs are larger than %1 ems").arg(kMaxEms);
    // The ascent, descent and line gap: hhea's, and OS/2's typographic and
    // Windows' ones.
    bool tall = false;
    for (const qint64 at : {hhea + 4, hhea + 6, hhea + 8})
        tall = tall || signedAt(at) > most;
    qint64 os2 = 0;
    qint64 os2Length = 0;
    if (FindTable(bytes, tables, "OS/2", &os2, &os2Length) && os2Length >= 78) {
        for (const qint64 at : {os2 + 68, os2 + 70, os2 + 72})
            tall = tall || signedAt(at) > most;
        for (const qint64 at : {os2 + 74, os2 + 76})
            tall = tall || Big16(bytes, at) > most;
    }
    if (tall)
        return QStringLiteral("the font's lines are taller than %1 ems").arg(kMaxEms);
    return QString();
}

// Whether each glyph of a font that passed the checks (as Written wrote
// it), as the font engine loads it, lies within kMaxEms ems of its origin:
// a glyph's outline is not bound by the font's metrics, and one of 128 ems
// at 32 pixels is drawn, and kept in the glyph cache, as a picture of
// 4,096 x 4,096 pixels. An empty text when it does.
QString GlyphsProblem(const QByteArray& written)
{
    constexpr qreal kPixels = 64;
    const QRawFont font(written, kPixels, QFont::PreferNoHinting);
    if (!font.isValid())
        return QStringLiteral("the font engine does not read the font");
    const qreal most = kMaxEms * kPixels;
    qint64 maxp = 0;
    qint64 length = 0;
    (void)FindTable(written, Big16(written, 4), "maxp", &maxp, &length);
    const quint32 glyphs = Big16(written, maxp + 4);
    for (quint32 glyph = 0; glyph < glyphs; ++glyph) {
        const QRectF box = font.boundingRect(glyph);
        if (qMax(qAbs(box.left()), qAbs(box.right())) > most ||
            qMax(qAbs(box.top()), qAbs(box.bottom())) > most)
            return QStringLiteral("the font's glyph %1 is larger than %2 ems").arg(glyph).arg(kMaxEms);
    }
    return QString();
}

} // namespace

QString Problem(const QByteArray& bytes)
{
    const qint64 size = bytes.size();
    if (size > kMaxBytes)
        return QStringLiteral("the file is larger than %1 bytes").arg(kMaxBytes);
    if (size < 12)
        return QStringLiteral("the file is no font");
    const quint32 version = Big32(bytes, 0);
    if (version == 0x774F4646 || version == 0x774F4632) // 'wOFF', 'wOF2'
        return QStringLiteral("the file is a web font, not a TrueType or OpenType font");
    if (version == 0x74746366) // 'ttcf'
        return QStringLiteral("the file is a collection of fonts, not one");
    if (version != 0x00010000 && version != 0x74727565 && version != 0x4F54544F) // 'true', 'OTTO'
        return QStringLiteral("the file is no TrueType or OpenType font");
    const qint64 tables = Big16(bytes, 4);
    if (tables == 0 || tables > kMaxTables)
        return QStringLiteral("the font has %1 tables").arg(tables);
    if (size < 12 + 16 * tables)
        return QStringLiteral("the font's table directory is cut short");
    // Every table lies within the file; the ones a font needs are there; no
    // picture or drawing table is.
    QSet<QString> present;
    qint64 headAt = -1;
    qint64 maxpAt = -1;
    for (qint64 i = 0; i < tables; ++i) {
        const qint64 entry = 12 + 16 * i;
        const quint32 tag = Big32(bytes, entry);
        const qint64 offset = Big32(bytes, entry + 8);
        const qint64 length = Big32(bytes, entry + 12);
        if (!IsPrintableTag(tag))
            return QStringLiteral("the font has a table of no name");
        const QString name = Tag(tag);
        if (offset < 12 + 16 * tables || offset > size || length > size - offset)
            return QStringLiteral("the font's table %1 lies outside the file").arg(name.trimmed());
        if (present.contains(name))
            return QStringLiteral("the font has two tables %1").arg(name.trimmed());
        present.insert(name);
        for (const char* picture : {"sbix", "CBDT", "CBLC", "SVG ", "COLR", "CPAL"})
            if (name == QLatin1String(picture))
                return QStringLiteral("the font holds pictures (%1)").arg(name.trimmed());
        if (name == QLatin1String("head")) {
            if (length < 54)
                return QStringLiteral("the font's table head is cut short");
            headAt = offset;
        } else if (name == QLatin1String("maxp")) {
            if (length < 6)
                return QStringLiteral("the font's table maxp is cut short");
            maxpAt = offset;
        }
    }
    for (const char* needed : {"head", "maxp", "cmap", "hhea", "hmtx", "name"})
        if (!present.contains(QLatin1String(needed)))
            return QStringLiteral("the font has no table %1").arg(QLatin1String(needed));
    if (!(present.contains(QStringLiteral("glyf")) && present.contains(QStringLiteral("loca"))) &&
        !present.contains(QStringLiteral("CFF ")) && !present.contains(QStringLiteral("CFF2")))
        return QStringLiteral("the font has no outlines");
    if (Big32(bytes, headAt + 12) != 0x5F0F3CF5)
        return QStringLiteral("the font's table head is damaged");
    if (Big16(bytes, maxpAt + 4) == 0)
        return QStringLiteral("the font has no glyphs");
    return MetricsProblem(bytes, tables);
}

QByteArray Written(const QByteArray& bytes)
{
    const qint64 tables = Big16(bytes, 4);
    std::map<quint32, QByteArray> kept; // by tag, as a directory is sorted
    for (qint64 i = 0; i < tables; ++i) {
        const qint64 entry = 12 + 16 * i;
        const quint32 tag = Big32(bytes, entry);
        if (KeptTable(tag))
            kept[tag] = bytes.mid(
                static_cast<int>(Big32(bytes, entry + 8)), static_cast<int>(Big32(bytes, entry + 12)));
    }
    const auto put16 = [](QByteArray& out, quint32 value) {
        out += static_cast<char>((value >> 8) & 0xFF);
        out += static_cast<char>(value & 0xFF);
    };
    const auto put32 = [&](QByteArray& out, quint32 value) {
        put16(out, value >> 16);
        put16(out, value & 0xFFFF);
    };
    const quint32 count = static_cast<quint32>(kept.size());
    quint32 power = 1;
    quint32 log = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++log;
    }
    QByteArray out;
    put32(out, Big32(bytes, 0));
    put16(out, count);
    put16(out, power * 16);
    put16(out, log);
    put16(out, count * 16 - power * 16);
    qint64 at = 12 + 16 * qint64{count};
    QByteArray data;
    for (const auto& [tag, table] : kept) {
        put32(out, tag);
        put32(out, 0); // no checksum: the font engine reads none
        put32(out, static_cast<quint32>(at + data.size()));
        put32(out, static_cast<quint32>(table.size()));
        data += table;
        while (data.size() % 4 != 0)
            data += '\0';
    }
    return out + data;
}

int Add(const QString& path)
{
    QByteArray bytes;
    QString problem;
    if (!ReadRegularFile(path, &bytes, &problem, nullptr, kMaxBytes)) {
        qWarning().noquote() << "Font not loaded: " + path + " (" + problem + ")";
        return -1;
    }
    if (problem = Problem(bytes); !problem.isEmpty()) {
        qWarning().noquote() << "Font not loaded: " + path + " (" + problem + ")";
        return -1;
    }
    const QByteArray written = Written(bytes);
    if (problem = GlyphsProblem(written); !problem.isEmpty()) {
        qWarning().noquote() << "Font not loaded: " + path + " (" + problem + ")";
        return -1;
    }
    return QFontDatabase::addApplicationFontFromData(written);
}

} // namespace installed_font
