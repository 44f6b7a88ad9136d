/*
 * Screens compiled translations before Qt's translator reads them. Check walks the file's blocks
 * by tag and length, keeping the hashes, messages and plural-rule blocks and reading the catalogue
 * names. It then checks every record (RecordStarts), the plural rules (ValidNumerusRules) and each
 * hash entry against a record start, and writes a new file of those three blocks alone. Load
 * drives LoadOne, which keeps the rewritten bytes in m_written and loads each named catalogue into
 * a QTranslator of its own in m_dependencies. translate asks the file, then each catalogue, and
 * passes the answer through Acceptable; a refused answer comes back null.
 */
#include "core/Translation.h"

#include "core/LauncherUtils.h"

#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <QtDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// A compiled translation: its magic number, then blocks of a tag byte, a
// 32-bit big-endian length and that many bytes.
const uchar kMagic[16] = {
    0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95, 0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
// Only Hashes, Messages, NumerusRules and Dependencies are acted on in Check; any other tag falls
// to its default case and is not written again.
enum Block : uchar {
    Contexts = 0x2f,
    Hashes = 0x42,
    Messages = 0x69,
    NumerusRules = 0x88,
    Dependencies = 0x96,
    Language = 0xa7,
};
// The tags of a message record, as Qt's reader reads them.
enum Tag : uchar {
    // RecordStarts takes only End, Obsolete1, Translation, SourceText, Context and Comment; a
    // record holding SourceText16, Context16 or any other kind is refused.
    End = 1,
    SourceText16 = 2,
    Translation = 3,
    Context16 = 4,
    Obsolete1 = 5,
    SourceText = 6,
    Context = 7,
    Comment = 8,
};

// A big-endian number at an offset the caller has checked.
quint32 Big32(const QByteArray& bytes, qint64 at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

// The same framing Check reads: the tag, then the length as four bytes high byte first, then the
// data; a 300-byte block gets the length bytes 00 00 01 2C.
void AppendBlock(QByteArray& out, uchar tag, const QByteArray& data)
{
    out += static_cast<char>(tag);
    const quint32 length = static_cast<quint32>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xFF);
    out += data;
}

// A Read with ok still false, nothing written and no catalogues: only the reason is filled in.
TranslationFile::Read Refused(const QString& problem)
{
    TranslationFile::Read read;
    read.problem = problem;
    return read;
}

// Where each record of a messages block starts; false when one is not
// read to its end (a Tag_End) within the block.
bool RecordStarts(const QByteArray& block, QSet<qint64>* starts, QString* problem)
{
    // An empty block gives no starts and passes; Check then refuses any hash entry, since none can
    // name a record. The count is checked just after each start is added, so the start past
    // kMaxMessages refuses.
    const qint64 size = block.size();
    qint64 at = 0;
    while (at < size) {
        starts->insert(at);
        if (starts->size() > TranslationFile::kMaxMessages) {
            *problem = QStringLiteral("it holds more than %1 messages").arg(TranslationFile::kMaxMessages);
            return false;
        }
        // parts counts every tag but End, Obsolete1 included, and is checked before the part is
        // read: sixteen parts and an End pass, a seventeenth part refuses.
        for (int parts = 0;; ++parts) {
            if (at >= size) {
                *problem = QStringLiteral("a message does not end");
                return false;
            }
            const uchar tag = static_cast<uchar>(block.at(static_cast<int>(at++)));
            if (tag == End)
                break;
            if (parts == TranslationFile::kMaxParts) {
                *problem =
                    QStringLiteral("a message holds more than %1 parts").arg(TranslationFile::kMaxParts);
                return false;
            }
            // Obsolete1 has no length field, only four fixed bytes, which are skipped unread.
            if (tag == Obsolete1) {
                if (size - at < 4) {
                    *problem = QStringLiteral("a message is cut short");
                    return false;
                }
                at += 4;
                continue;
            }
            if (tag != Translation && tag != SourceText && tag != Context && tag != Comment) {
                *problem = QStringLiteral("a message holds a part of kind %1").arg(tag);
                return false;
            }
            if (size - at < 4) {
                *problem = QStringLiteral("a message is cut short");
                return false;
            }
            // The unsigned 32-bit length is held in a qint64, so comparing it against the bytes
            // left cannot wrap. Translation text is UTF-16, two bytes a unit, so its length must
            // be even.
            const qint64 length = Big32(block, at);
            at += 4;
            if (length > size - at || (tag == Translation && length % 2 != 0)) {
                *problem = QStringLiteral("a message's text is cut short");
                return false;
            }
            if (tag == Translation && length > TranslationFile::kMaxTranslationBytes) {
                *problem = QStringLiteral("a translation is longer than %1 bytes")
                               .arg(TranslationFile::kMaxTranslationBytes);
                return false;
            }
            at += length;
        }
    }
    return true;
}

// Qt's check of a plural rule's bytes.
bool ValidNumerusRules(const QByteArray& rules)
{
    // A rule is a chain of comparisons joined by And, Or or NewRule: an opcode byte with its top
    // bit clear, then one operand byte, or two for Between. Empty rules pass. {Eq, 1} ends after
    // its operand and passes; {Eq, 1, Or} fails, as a joint must be followed by another
    // comparison.
    enum : uchar {
        Eq = 0x01,
        Lt = 0x02,
        Leq = 0x03,
        Between = 0x04,
        OpMask = 0x07
    };
    enum : uchar {
        And = 0xFD,
        Or = 0xFE,
        NewRule = 0xFF
    };
    const int size = rules.size();
    if (size == 0)
        return true;
    const auto at = [&](int i) { return static_cast<uchar>(rules.at(i)); };
    int offset = 0;
    for (;;) {
        const uchar opcode = at(offset);
        if (opcode & 0x80)
            return false;
        if (++offset == size)
            return false; // its operand is missing
        ++offset; // the right operand
        switch (opcode & OpMask) {
        case Eq:
        case Lt:
        case Leq: break;
        case Between:
            if (offset == size)
                return false;
            ++offset;
            break;
        default: return false;
        }
        if (offset == size)
            return true;
        const uchar joint = at(offset);
        if ((joint != And && joint != Or && joint != NewRule) || ++offset == size)
            return false;
    }
}

// The catalogues a dependencies block names: each a 32-bit byte length and
// UTF-16 big-endian text.
bool ReadDependencies(const QByteArray& block, QStringList* names, QString* problem)
{
    // Each name is decoded two bytes at a time, high byte first: length 4 with bytes 00 61 00 62
    // gives "ab". An empty name, an odd length or one past the block refuses, and the count is
    // checked before appending, so a thirty-third name refuses.
    qint64 at = 0;
    const qint64 size = block.size();
    while (at < size) {
        if (size - at < 4) {
            *problem = QStringLiteral("a catalogue's name is cut short");
            return false;
        }
        const qint64 length = Big32(block, at);
        at += 4;
        if (length > size - at || length % 2 != 0 || length == 0) {
            *problem = QStringLiteral("a catalogue's name is cut short");
            return false;
        }
        QString name;
        for (qint64 i = 0; i < length; i += 2)
            name += QChar(static_cast<ushort>((static_cast<uchar>(block.at(static_cast<int>(at + i))) << 8) |
                static_cast<uchar>(block.at(static_cast<int>(at + i + 1)))));
        at += length;
        if (names->size() >= TranslationFile::kMaxDependencies) {
            *problem =
                QStringLiteral("it names more than %1 catalogues").arg(TranslationFile::kMaxDependencies);
            return false;
        }
        names->append(name);
    }
    return true;
}

// A catalogue's name: a plain file name in the translation's own folder.
bool IsPlainFileName(const QString& name)
{
    // LoadOne joins the name to the translation's folder, so separators of both kinds and control
    // characters are refused, as are "." and ".." as whole names.
    if (name.isEmpty() || name.size() > 255 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return std::none_of(name.cbegin(), name.cend(),
        [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20; });
}

// The tags of `text`: each '<' to the next '>'; the rest of the text for a
// '<' that none ends.
QStringList TagsOf(const QString& text)
{
    // Each '<' starts a tag, even inside another: "a<b<c>" gives "<b<c>" and "<c>". Acceptable
    // compares tags as exact text, so a changed attribute makes a tag of another text.
    QStringList tags;
    for (int at = text.indexOf(QLatin1Char('<')); at >= 0; at = text.indexOf(QLatin1Char('<'), at + 1)) {
        const int close = text.indexOf(QLatin1Char('>'), at);
        tags << (close < 0 ? text.mid(at) : text.mid(at, close - at + 1));
    }
    return tags;
}

} // namespace

TranslationFile::Read TranslationFile::Check(const QByteArray& bytes)
{
    const qint64 size = bytes.size();
    // kMaxBytes keeps every offset below the int range, so the casts to int further down cannot
    // truncate.
    if (size > kMaxBytes)
        return Refused(QStringLiteral("it is larger than %1 bytes").arg(kMaxBytes));
    if (size < 16 || std::memcmp(bytes.constData(), kMagic, 16) != 0)
        return Refused(QStringLiteral("it is no compiled translation"));
    QByteArray hashes;
    QByteArray messages;
    QByteArray numerusRules;
    Read read;
    bool seenHashes = false;
    bool seenMessages = false;
    bool seenRules = false;
    qint64 at = 16;
    while (at < size) {
        // Each block header is a tag byte and a four-byte length; fewer than five bytes left
        // refuses the file.
        if (size - at < 5)
            return Refused(QStringLiteral("a block is cut short"));
        const uchar tag = static_cast<uchar>(bytes.at(static_cast<int>(at)));
        const qint64 length = Big32(bytes, at + 1);
        at += 5;
        // Qt's reader stops at a block of no kind or no length: so does this.
        if (tag == 0 || length == 0)
            break;
        if (length > size - at)
            return Refused(QStringLiteral("a block is cut short"));
        const QByteArray data = bytes.mid(static_cast<int>(at), static_cast<int>(length));
        at += length;
        // seen marks which of the three kept blocks has come already; a second Dependencies block
        // is caught by the list being filled.
        bool* seen = nullptr;
        switch (tag) {
        case Hashes:
            seen = &seenHashes;
            hashes = data;
            break;
        case Messages:
            seen = &seenMessages;
            messages = data;
            break;
        case NumerusRules:
            seen = &seenRules;
            numerusRules = data;
            break;
        case Dependencies:
            if (!read.dependencies.isEmpty())
                return Refused(QStringLiteral("it names its catalogues twice"));
            if (QString problem; !ReadDependencies(data, &read.dependencies, &problem))
                return Refused(problem);
            for (const QString& name : read.dependencies)
                if (!IsPlainFileName(name))
                    return Refused(QStringLiteral("it names a catalogue outside its folder"));
            break;
        default: break; // the contexts' table, the language: not written again
        }
        if (seen != nullptr) {
            if (*seen)
                return Refused(QStringLiteral("it holds a block twice"));
            *seen = true;
        }
    }
    // An absent rules block is empty and passes the rule check.
    if (numerusRules.size() > kMaxNumerusRules || !ValidNumerusRules(numerusRules))
        return Refused(QStringLiteral("its plural rules are damaged"));
    QSet<qint64> starts;
    if (QString problem; !RecordStarts(messages, &starts, &problem))
        return Refused(problem);
    // A hash entry is eight bytes: the hash, then the offset of its record in the messages block,
    // which must be exactly a start RecordStarts found.
    if (hashes.size() % 8 != 0)
        return Refused(QStringLiteral("its hash table is cut short"));
    // Sorted by hash (Qt looks a text up by halving), each entry naming a
    // record, a few of each hash (Qt reads every record of its hash).
    std::vector<std::pair<quint32, quint32>> entries;
    for (qint64 i = 0; i < hashes.size(); i += 8) {
        const quint32 offset = Big32(hashes, i + 4);
        if (!starts.contains(offset))
            return Refused(QStringLiteral("its hash table names no message"));
        entries.emplace_back(Big32(hashes, i), offset);
    }
    // stable_sort keeps the file's order among entries of one hash.
    std::stable_sort(
        entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // run counts entries of the current hash in the sorted list: hashes 5, 5, 7 give runs 1, 2, 1,
    // and a ninth entry of one hash refuses.
    for (size_t i = 0, run = 0; i < entries.size(); ++i) {
        run = i > 0 && entries[i].first == entries[i - 1].first ? run + 1 : 1;
        if (run > static_cast<size_t>(kMaxSameHash))
            return Refused(QStringLiteral("more than %1 of its messages share a hash").arg(kMaxSameHash));
    }
    QByteArray table;
    table.reserve(static_cast<int>(entries.size() * 8));
    for (const auto& [hash, offset] : entries)
        for (const quint32 word : {hash, offset})
            for (int shift = 24; shift >= 0; shift -= 8)
                table += static_cast<char>((word >> shift) & 0xFF);
    // The written file holds the magic, then hashes, messages and rules, each only when not empty;
    // catalogue names are not written, as LoadOne loads the catalogues itself.
    read.written = QByteArray(reinterpret_cast<const char*>(kMagic), 16);
    if (!table.isEmpty())
        AppendBlock(read.written, Hashes, table);
    if (!messages.isEmpty())
        AppendBlock(read.written, Messages, messages);
    if (!numerusRules.isEmpty())
        AppendBlock(read.written, NumerusRules, numerusRules);
    read.messages = starts.size();
    read.ok = true;
    return read;
}

ScreenedTranslator::ScreenedTranslator(QObject* parent) : QTranslator(parent)
{
}

ScreenedTranslator::~ScreenedTranslator() = default;

bool ScreenedTranslator::LoadOne(const QString& path, bool dependency, QString* problem)
{
    QByteArray bytes;
    // ReadRegularFile is given kMaxBytes as its bound, so a larger file is not read whole.
    if (!ReadRegularFile(path, &bytes, problem, nullptr, TranslationFile::kMaxBytes))
        return false;
    TranslationFile::Read read = TranslationFile::Check(bytes);
    if (!read.ok) {
        *problem = read.problem;
        return false;
    }
    // Bytes already held by the file and earlier catalogues count too: a 3 MiB file and a 3 MiB
    // catalogue hold 6 MiB, and a second 3 MiB catalogue, making 9 MiB, is refused.
    qint64 held = read.written.size();
    for (const QByteArray& written : m_written)
        held += written.size();
    if (held > TranslationFile::kMaxBytes * 2) {
        *problem = QStringLiteral("it and its catalogues hold more than %1 bytes")
                       .arg(TranslationFile::kMaxBytes * 2);
        return false;
    }
    // Catalogues load one level deep: a catalogue that names catalogues refuses the whole load.
    if (dependency && !read.dependencies.isEmpty()) {
        *problem = QStringLiteral("a catalogue names catalogues of its own");
        return false;
    }
    // The bytes are kept before Qt is given a pointer into them, and stay until the next Load
    // clears m_written.
    m_written.push_back(read.written);
    const QByteArray& kept = m_written.back();
    const auto* data = reinterpret_cast<const uchar*>(kept.constData());
    if (!dependency) {
        if (!QTranslator::load(data, kept.size()))
            return false;
    } else {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(data, kept.size()))
            return false;
        m_dependencies.push_back(std::move(translator));
    }
    // A catalogue's name is taken beside the absolute folder of the file that names it; the first
    // failing catalogue ends the load.
    const QString folder = QFileInfo(path).absolutePath();
    for (const QString& name : read.dependencies)
        if (!LoadOne(folder + QLatin1Char('/') + name, true, problem))
            return false;
    return true;
}

bool ScreenedTranslator::Load(const QString& path, QString* problem)
{
    // Qt's reader of the old bytes goes before the bytes do.
    (void)QTranslator::load(static_cast<const uchar*>(nullptr), 0);
    m_dependencies.clear();
    m_written.clear();
    QString why;
    // On failure both the file's reader and the catalogues are dropped, so the translator answers
    // nothing, and problem is set only when the caller gave one.
    if (LoadOne(path, false, &why))
        return true;
    (void)QTranslator::load(static_cast<const uchar*>(nullptr), 0);
    m_dependencies.clear();
    m_written.clear();
    if (problem != nullptr)
        *problem = why;
    return false;
}

bool ScreenedTranslator::isEmpty() const
{
    // Empty only when the file's own reader and every catalogue are.
    return QTranslator::isEmpty() &&
        std::all_of(m_dependencies.begin(), m_dependencies.end(), [](const auto& t) { return t->isEmpty(); });
}

QString ScreenedTranslator::translate(
    const char* context, const char* sourceText, const char* disambiguation, int n) const
{
    // The file's own answer first, then the catalogues in load order, stopping at the first
    // non-null answer; an empty answer is returned as it is.
    QString translation = QTranslator::translate(context, sourceText, disambiguation, n);
    for (size_t i = 0; translation.isNull() && i < m_dependencies.size(); ++i)
        translation = m_dependencies[i]->translate(context, sourceText, disambiguation, n);
    if (translation.isEmpty())
        return translation;
    const QString source = QString::fromUtf8(sourceText);
    if (Acceptable(source, translation))
        return translation;
    // The 0x1f byte between context and source keeps "ab" with "c" apart from "a" with "bc"; the
    // mutex guards the mutable set from this const method, so each pair is warned about once.
    const QString key = QString::fromUtf8(context) + QLatin1Char('\x1f') + source;
    QMutexLocker lock(&m_mutex);
    if (!m_refused.contains(key)) {
        m_refused.insert(key);
        qWarning().noquote() << "Translation not used for [" + source.left(80) +
                "]: it holds markup of its own, or is too long";
    }
    return QString();
}

bool ScreenedTranslator::Acceptable(const QString& source, const QString& translation)
{
    // An empty source counts as one character: a 10-character source allows 2 × 10 + 32 = 52
    // characters, an empty one 34.
    if (translation.size() > kMaxGrowth * qMax(source.size(), 1) + kMaxExtra)
        return false;
    if (translation.contains(QLatin1Char('<'))) {
        const QStringList own = TagsOf(source);
        for (const QString& tag : TagsOf(translation))
            if (!own.contains(tag))
                return false;
    }
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, translation);
    // toNextBoundary gives -1 at the end of the text. A letter with seventeen combining marks is
    // one cluster of 18 characters, refused.
    for (int from = 0, to = clusters.toNextBoundary(); to >= 0; from = to, to = clusters.toNextBoundary())
        if (to - from > kMaxCluster)
            return false;
    return true;
}
