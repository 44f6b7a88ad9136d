#pragma once
// What the doors of the installation's loose files keep whatever bytes they
// are given, shared by their libFuzzer targets (launcher/fuzz) and the
// replay of their seed corpora (launcher_loose_files). Each check returns
// what broke, an empty text when nothing did.
//
// - The skin's door (SkinSheet): what it writes, written again, is the same
//   (it takes its own writing whole); it keeps its counts within their
//   bounds; it names no picture `PictureFor` did not give, and nothing the
//   style engine would read as an at-rule, an escape or a property it does
//   not take.
// - The font check (installed_font::Problem): an accepted font is one
//   TrueType or OpenType font whose every table lies within it, and what is
//   written of it for the font engine passes the check and is written again
//   the same.
// - The translations' reader (TranslationFile::Check): what it accepts it
//   writes again as a file it accepts as it is, of the same messages and no
//   catalogues; Qt's reader takes the written bytes and looks texts up in
//   them (the sources the file holds, and others) without reading past them
//   (AddressSanitizer sees that).

#include "core/InstalledFont.h"
#include "core/Translation.h"
#include "forms/SkinSheet.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QTranslator>

#include <string>

namespace loose_checks {

inline std::string CheckSkin(const QByteArray& bytes)
{
    const QString text = QString::fromLatin1(bytes);
    QStringList given;
    const SkinSheet::PictureFor same = [&](const QString& reference) {
        given << reference;
        return reference;
    };
    const SkinSheet::Written written = SkinSheet::Write(text, same);
    if (written.selectors > SkinSheet::kMaxSelectors || written.declarations > SkinSheet::kMaxDeclarations)
        return "past a bound";
    if (written.notes.size() > SkinSheet::kMaxNotes || written.left < written.notes.size())
        return "notes miscounted";
    const SkinSheet::Written again = SkinSheet::Write(written.sheet, same);
    if (again.sheet != written.sheet || again.left != 0)
        return "written again differently: " + again.notes.join(QLatin1Char('\n')).toStdString();
    static const QRegularExpression url(QStringLiteral(R"re(url\("([^"]*)"\))re"));
    for (auto match = url.globalMatch(written.sheet); match.hasNext();) {
        const QString named = match.next().captured(1);
        if (!given.contains(named) && !named.startsWith(QLatin1String(":/")))
            return "a picture no one gave: " + named.toStdString();
    }
    // A declaration is a line of its own, four blanks in.
    static const QRegularExpression foreign(
        QStringLiteral(R"([@\\<]|^    qproperty-(?!text:|alignment:|flat:|wordWrap:))"),
        QRegularExpression::MultilineOption);
    // Outside the strings the sheet quotes (a text may hold '@').
    QString outside = written.sheet;
    outside.replace(QRegularExpression(QStringLiteral(R"("[^"]*")")), QStringLiteral("\"\""));
    if (const QRegularExpressionMatch match = foreign.match(outside); match.hasMatch())
        return "the sheet holds " + match.captured(0).toStdString();
    return std::string();
}

inline std::string CheckFont(const QByteArray& bytes)
{
    const QString problem = installed_font::Problem(bytes);
    if (!problem.isEmpty())
        return std::string();
    if (bytes.size() < 12)
        return "accepted a font shorter than its header";
    const auto big = [&](qint64 at, int size) {
        quint32 value = 0;
        for (int i = 0; i < size; ++i)
            value = (value << 8) | static_cast<uchar>(bytes.at(static_cast<int>(at + i)));
        return value;
    };
    const qint64 tables = big(4, 2);
    if (tables == 0 || tables > installed_font::kMaxTables || 12 + 16 * tables > bytes.size())
        return "accepted a font's table directory outside it";
    for (qint64 i = 0; i < tables; ++i) {
        const qint64 offset = big(12 + 16 * i + 8, 4);
        const qint64 length = big(12 + 16 * i + 12, 4);
        if (offset + length > bytes.size())
            return "accepted a table outside the font";
    }
    // What the font engine is given passes as it is.
    const QByteArray written = installed_font::Written(bytes);
    if (!installed_font::Problem(written).isEmpty() || installed_font::Written(written) != written)
        return "written again as a font the check refuses, or differently";
    return std::string();
}

inline std::string CheckTranslation(const QByteArray& bytes)
{
    const TranslationFile::Read read = TranslationFile::Check(bytes);
    if (read.ok == !read.problem.isEmpty())
        return "a verdict without its reason, or a reason without a refusal";
    if (!read.ok)
        return std::string();
    const TranslationFile::Read again = TranslationFile::Check(read.written);
    if (!again.ok || again.written != read.written || again.messages != read.messages ||
        !again.dependencies.isEmpty())
        return "written again differently";
    // Qt's reader over a copy of exactly the written size.
    const QByteArray exact(read.written.constData(), read.written.size());
    QTranslator translator;
    if (!read.written.isEmpty() &&
        !translator.load(reinterpret_cast<const uchar*>(exact.constData()), exact.size()))
        return "Qt's reader refused what was written";
    // Every source the file names, and a few it does not.
    QList<QByteArray> sources = {"UP", "", "Refresh", "%n file(s)"};
    static const QByteArray tag("\x06", 1);
    for (int at = bytes.indexOf(tag); at >= 0 && sources.size() < 64; at = bytes.indexOf(tag, at + 1)) {
        if (at + 5 > bytes.size())
            break;
        const quint32 length = (quint32(uchar(bytes[at + 1])) << 24) | (quint32(uchar(bytes[at + 2])) << 16) |
            (quint32(uchar(bytes[at + 3])) << 8) | quint32(uchar(bytes[at + 4]));
        if (length < 256 && at + 5 + static_cast<int>(length) <= bytes.size())
            sources << bytes.mid(at + 5, static_cast<int>(length));
    }
    for (const QByteArray& source : sources)
        for (const int n : {-1, 0, 1, 7})
            (void)translator.translate("Patcher", source.constData(), nullptr, n);
    return std::string();
}

} // namespace loose_checks
