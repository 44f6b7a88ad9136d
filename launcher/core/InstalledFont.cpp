#include "core/InstalledFont.h"

#include "core/LauncherUtils.h"

#include <QFontDatabase>
#include <QSet>
#include <QtDebug>
#include <QtEndian>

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
    return QString();
}

int Add(const QString& path)
{
    QByteArray bytes;
    QString problem;
    if (!ReadRegularFile(path, &bytes, &problem, nullptr, kMaxBytes))
        qWarning().noquote() << "Font not loaded: " + path + " (" + problem + ")";
    else if (problem = Problem(bytes); !problem.isEmpty())
        qWarning().noquote() << "Font not loaded: " + path + " (" + problem + ")";
    else
        return QFontDatabase::addApplicationFontFromData(bytes);
    return -1;
}

} // namespace installed_font
