// The player settings' INI codec (IniDocument) against the format's reference,
// QSettings itself, on real files in a scratch folder: hand-written texts
// with what they must read as, hand-written bytes a change must write, then
// seeded random texts (INI-shaped and damaged) that both must read alike,
// and seeded random changes of random files that both must write to the same
// bytes. The seed corpus in data/settings_ini/ (the fuzz target's) is
// replayed with every cut and seeded byte changes.
// ELD_INI_CASES raises the number of random cases for a long run.

#include "SettingsIniHarness.h"
#include "core/IniDocument.h"
#include "core/UserSettingsFile.h"
#include "testsupport/ScratchFolder.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRect>
#include <QSettings>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace {

const QByteArray kByteOrderMark("\xef\xbb\xbf");

// Every key with its value, and whether every line could be read.
struct IniReading {
    QMap<QString, QVariant> values;
    bool wellFormed = true;
    // The codec's values kept as their text: a damaged "@Variant" it leaves
    // unread, where QSettings reads it (or fails).
    QStringList keptAsText;
    // Whether every line was understood, so the text may be written over:
    // the codec's FirstUnreadLine() == 0; QSettings's verdict on the text
    // without its byte order mark, which QSettings counts as a line it cannot
    // read and the codec understands. Unset where no one asked.
    std::optional<bool> understood;
};

std::string Show(const QByteArray& bytes)
{
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            shown += code;
        }
    }
    return shown;
}

std::string Show(const QVariant& value)
{
    if (value.userType() == QMetaType::QDateTime) // Qt's writer fails on some
        return "QDateTime " + value.toDateTime().toString(Qt::ISODateWithMs).toStdString() + " spec " +
            std::to_string(value.toDateTime().timeSpec());
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << value;
    }
    return std::string(value.typeName() ? value.typeName() : "invalid") + " " + Show(bytes);
}

IniReading ReadByDocument(const QByteArray& bytes)
{
    const IniDocument document = IniDocument::Parse(bytes);
    IniReading reading;
    for (const QString& key : document.Keys())
        reading.values.insert(key, document.Value(key));
    reading.wellFormed = document.IsWellFormed();
    reading.keptAsText = document.KeptAsText();
    reading.understood = document.FirstUnreadLine() == 0;
    return reading;
}

// The two readings agree: the same keys, each with a value of the same type
// and content (but those the codec keeps as their text), and the same
// verdict.
void ExpectSameReading(const IniReading& reference, const IniReading& read, const QByteArray& text)
{
    SCOPED_TRACE("text: " + Show(text));
    EXPECT_EQ(read.wellFormed, reference.wellFormed);
    if (read.understood && reference.understood) {
        EXPECT_EQ(*read.understood, *reference.understood)
            << "first unread line " << IniDocument::Parse(text).FirstUnreadLine();
    }
    EXPECT_EQ(read.values.keys(), reference.values.keys());
    for (auto entry = reference.values.cbegin(); entry != reference.values.cend(); ++entry) {
        if (read.keptAsText.contains(entry.key()))
            continue;
        const QVariant value = read.values.value(entry.key());
        EXPECT_TRUE(value.userType() == entry.value().userType() && value == entry.value())
            << "key " << entry.key().toStdString() << ": " << Show(value) << " where QSettings reads "
            << Show(entry.value());
    }
}

// One change of a settings file: a value set, or a key (with everything
// below it) removed.
struct IniChange {
    QString key;
    QVariant value;
    bool remove = false;
};

class IniDocumentTest : public testing::Test {
protected:
    // QSettings's reading of `bytes`, from a file of its own (QSettings keeps
    // what it read of a path, so every text gets a new one).
    IniReading ReadByQSettings(const QByteArray& bytes)
    {
        const QString path = WriteFile(bytes);
        QSettings settings(path, QSettings::IniFormat);
        IniReading reading;
        // Every section is read before the status is looked at.
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys) // an empty key has no value to ask for
            reading.values.insert(key, key.isEmpty() ? QVariant() : settings.value(key));
        reading.wellFormed = settings.status() == QSettings::NoError;
        if (bytes.startsWith(kByteOrderMark)) {
            const QString withoutMark = WriteFile(bytes.mid(3));
            QSettings unmarked(withoutMark, QSettings::IniFormat);
            (void)unmarked.allKeys();
            reading.understood = unmarked.status() == QSettings::NoError;
        } else {
            reading.understood = reading.wellFormed;
        }
        return reading;
    }

    // The file QSettings leaves after `changes` to a file holding `bytes`,
    // but for the one thing the codec writes otherwise on purpose: a text
    // read with a byte order mark keeps it (QSettings drops it and writes
    // UTF-8, which its next reading takes for Latin-1).
    QByteArray WriteByQSettings(const QByteArray& bytes, const QList<IniChange>& changes)
    {
        const QString path = WriteFile(bytes);
        {
            QSettings settings(path, QSettings::IniFormat);
            // Every section read first, as the launcher always did: QSettings
            // reads a section when a key asks for it, and a removal that asks
            // for none (a key with '/' in General, a section named "S\x"
            // under "S") would miss what it reads later.
            (void)settings.allKeys();
            for (const IniChange& change : changes) {
                if (change.remove)
                    settings.remove(change.key);
                else
                    settings.setValue(change.key, change.value);
            }
        }
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray written = file.readAll();
        if (bytes.startsWith(kByteOrderMark) && !written.startsWith(kByteOrderMark))
            written.prepend(kByteOrderMark);
        return written;
    }

    // Whether the codec writes `changes` to a text of `bytes` otherwise than
    // QSettings on purpose: after the byte order mark, a text written (set,
    // or read from the text) holds a surrogate (QSettings writes one UTF-16
    // unit at a time: a character past the Basic Multilingual Plane or a lone
    // surrogate vanishes) or a U+FEFF (escaped here: where a run of text
    // begins reading drops it). Then what the codec writes must read back as
    // set, in Qt's reading as in its own.
    static bool WrittenOtherwiseOnPurpose(const QByteArray& bytes, const QList<IniChange>& changes)
    {
        if (!bytes.startsWith(kByteOrderMark))
            return false;
        const auto odd = [](const QVariant& value) {
            QStringList texts{value.toString()};
            if (value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList)
                texts = value.toStringList();
            return std::any_of(texts.cbegin(), texts.cend(), [](const QString& text) {
                return std::any_of(text.cbegin(), text.cend(),
                    [](QChar c) { return c.isSurrogate() || c.unicode() == 0xFEFF; });
            });
        };
        const IniDocument document = IniDocument::Parse(bytes);
        const QStringList keys = document.Keys();
        return std::any_of(changes.cbegin(), changes.cend(),
                   [&](const IniChange& change) { return odd(change.value); }) ||
            std::any_of(
                keys.cbegin(), keys.cend(), [&](const QString& key) { return odd(document.Value(key)); });
    }

    // What the codec writes for `changes` reads back as set, and QSettings
    // reads it as the codec does.
    void ExpectWrittenAsSet(const QByteArray& bytes, const QList<IniChange>& changes)
    {
        const QByteArray written = Changed(bytes, changes).ToBytes();
        const IniDocument reread = IniDocument::Parse(written);
        for (const IniChange& change : changes) {
            // A section "general" in another letter case is written as
            // "%General", which reads as "General" (QSettings does the same):
            // no key the launcher sets.
            const QString section = change.key.section(QLatin1Char('/'), 0, 0);
            if (change.remove ||
                (section.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0 &&
                    section != QLatin1String("General")))
                continue;
            const bool list = change.value.userType() == QMetaType::QStringList ||
                change.value.userType() == QMetaType::QVariantList;
            const QVariant read = reread.Value(change.key);
            EXPECT_EQ(list ? read.toStringList() : QStringList{read.toString()},
                list ? change.value.toStringList() : QStringList{change.value.toString()})
                << Show(change.key.toUtf8()) << ": " << Show(written);
        }
        ExpectSameReading(ReadByQSettings(written), ReadByDocument(written), written);
    }

    // The codec's reading of `bytes` with `changes` made.
    static IniDocument Changed(const QByteArray& bytes, const QList<IniChange>& changes)
    {
        IniDocument document = IniDocument::Parse(bytes);
        for (const IniChange& change : changes) {
            if (change.remove)
                document.Remove(change.key);
            else
                document.SetValue(change.key, change.value);
        }
        return document;
    }

    static QByteArray WriteByDocument(const QByteArray& bytes, const QList<IniChange>& changes)
    {
        const IniDocument document = Changed(bytes, changes);
        return document.IsChanged() ? document.ToBytes() : bytes;
    }

    QString WriteFile(const QByteArray& bytes)
    {
        const QString path =
            QString::fromStdString(m_scratch.Path().string()) + QStringLiteral("/case-%1.ini").arg(++m_files);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return path;
    }

    static int Cases(int normal)
    {
        const char* wanted = std::getenv("ELD_INI_CASES");
        return wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : normal;
    }

    testsupport::ScratchFolder m_scratch{"ini-document"};
    int m_files = 0;
};

TEST_F(IniDocumentTest, ReadsHandWrittenTextsAsTheFormatSays)
{
    const QDateTime time(QDate(2020, 1, 2), QTime(3, 4, 5));
    struct Case {
        const char* name;
        QByteArray text;
        QMap<QString, QVariant> values;
        bool wellFormed;
    };
    const Case cases[] = {
        {"empty", "", {}, true},
        {"sections, CRLF, blanks around names and values",
            "[General]\r\ntop = 1 \r\n[Launcher]\r\n  LastLocale\t=\tde\r\n",
            {{"top", "1"}, {"Launcher/LastLocale", "de"}}, true},
        {"keys before a section are in General; comments", "; note\na=1 ; trailing\n[S]\n;x=2\nb=2\n",
            {{"a", "1"}, {"S/b", "2"}}, true},
        {"quotes keep blanks and separators", "a=\" x \"\nb=\"p;q\"\nc=\"u,v\"\nd=\"m=n\"\n",
            {{"a", " x "}, {"b", "p;q"}, {"c", "u,v"}, {"d", "m=n"}}, true},
        {"C escapes, hex and octal", "a=l1\\nl2\\t\\\"q\\\"\\\\\nb=\\x41\\x20ac\\101\nc=x\\x\n",
            {{"a", "l1\nl2\t\"q\"\\"}, {"b", QStringLiteral("A\u20ACA")}, {"c", "x"}}, true},
        {"a backslash before a line break joins the lines", "a=one\\\ntwo\nb=2\n",
            {{"a", "onetwo"}, {"b", "2"}}, true},
        {"an unquoted comma makes a list", "a=x, y ,z\nb=x,\n",
            {{"a", QStringList{"x", "y", "z"}}, {"b", QStringList{"x", ""}}}, true},
        {"escaped keys and sections", "[a%20b]\nc\\d=1\n%U20AC=2\n",
            {{"a b/c/d", "1"}, {QStringLiteral("a b/\u20AC"), "2"}}, true},
        {"%General names a section General", "[%General]\na=1\n[general]\nb=2\n",
            {{"General/a", "1"}, {"b", "2"}}, true},
        {"the @ forms",
            "a=@ByteArray(x\\0y)\nb=@@at\nc=@Invalid()\nd=@Rect(1 2 3 4)\ne=@Foo(1)\n"
            "f=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x84\\xe3\\0\\xa8\\x88\\x88\\0)\n",
            {{"a", QByteArray("x\0y", 3)}, {"b", "@at"}, {"c", QVariant()}, {"d", QRect(1, 2, 3, 4)},
                {"e", "@Foo(1)"}, {"f", time}},
            true},
        {"the later of two equal keys wins, also across a repeated section", "[S]\na=1\n[T]\nb=1\n[S]\na=2\n",
            {{"S/a", "2"}, {"T/b", "1"}}, true},
        {"text past ASCII is Latin-1", "a=\xc3\xa4\n", {{"a", QStringLiteral("\u00c3\u00a4")}}, true},
        {"after a byte order mark, UTF-8 (the mark's own line is not a key)",
            "\xef\xbb\xbf\n[S]\na=\xc3\xa4\n", {{"S/a", QStringLiteral("\u00e4")}}, false},
        {"a line without '=' is not well formed; the rest is read", "[S]\njunk\na=1\n", {{"S/a", "1"}},
            false},
        {"a section without ']' is not well formed", "[S\na=1\n", {{"S/a", "1"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniReading expected;
        expected.values = c.values;
        expected.wellFormed = c.wellFormed;
        ExpectSameReading(expected, ReadByDocument(c.text), c.text);
        // The hand-written expectation is QSettings's too.
        ExpectSameReading(expected, ReadByQSettings(c.text), c.text);
    }
}

TEST_F(IniDocumentTest, WritesHandWrittenBytes)
{
    struct Case {
        const char* name;
        QByteArray start;
        QList<IniChange> changes;
        QByteArray written;
    };
    const Case cases[] = {
        {"sections and keys in name order, General first", "[Zed]\nb=1\na=2\n",
            {{"Launcher/LastLocale", "de"}, {"top", 3}},
            "[General]\ntop=3\n\n[Launcher]\nLastLocale=de\n\n[Zed]\na=2\nb=1\n"},
        {"what the launcher stores", "",
            {{"Launcher/FirstRun", false}, {"Launcher/ThrottleDownloadRate", 16},
                {"Launcher/WindowGeometry",
                    QByteArray("\x01\x02z\xff"
                               "9",
                        5)},
                {"HttpProxy/HttpProxyPassword", QStringLiteral(" p;w\u00e4\"")}},
            "[HttpProxy]\nHttpProxyPassword=\" p;w\\xe4\\\"\"\n\n"
            "[Launcher]\nFirstRun=false\nThrottleDownloadRate=16\nWindowGeometry=@ByteArray("
            "\\x1\\x2z\\xff\\x39)\n"},
        {"a removed group goes with every key below it",
            "[User_1]\nUserName=a\nWorldName_1=w\n[User_2]\nUserName=b\n", {{"User_1", {}, true}},
            "[User_2]\nUserName=b\n"},
        {"keys, escaped", "", {{"a b/c\\d", 1}, {QStringLiteral("k/\u20AC"), 2}},
            "[a%20b]\nc%5Cd=1\n\n[k]\n%U20AC=2\n"},
        {"nothing left: an empty file", "[S]\na=1\n", {{"S", {}, true}}, ""},
        {"a leading '@' doubled; lists", "", {{"a", "@x"}, {"b", QStringList{"p", "@q", "r,s"}}},
            "[General]\na=@@x\nb=p, @@q, \"r,s\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Show(WriteByDocument(c.start, c.changes)), Show(c.written));
        EXPECT_EQ(Show(WriteByQSettings(c.start, c.changes)), Show(c.written))
            << "the expectation is QSettings's";
    }
}

// Random pieces of INI text: the format's special characters, escapes, the
// @ forms, section and key shapes, bytes past ASCII.
QByteArray RandomIniText(std::mt19937& random)
{
    static const char* const kPieces[] = {"[", "]", "[S]", "[General]", "[%General]", "[a%20b]", "[x\\y]",
        "=", "==", ";", "\"", "\\", "\n", "\r\n", "\r", "\n\r", "\t", " ", "  ", ",", ", ", "%", "%4", "%41",
        "%U20AC", "%U2", "%zz", "key", "K", "User_1", "a/b", "\\x", "\\x4", "\\x41", "\\xd83d\\xde00", "\\0",
        "\\07", "\\101", "\\n", "\\q", "\\\n", "\\\r\n", "@", "@@", "@ByteArray(", "@ByteArray(ab)",
        "@Invalid()", "@String(s)", "@Rect(1 2 3 4)", "@Rect(1 2)", "@Size(5 6)", "@Point(7 8)",
        "@Variant(\\0\\0\\0\\x2\\0\\0\\0\\0\\x5)", "@Variant(", "@DateTime(", ")", "(", "true", "16", "value",
        "\xc3\xa4", "\xe2\x82\xac", "\xff", "\x01", "\x7f", "\xef\xbb\xbf"};
    QByteArray text;
    if (random() % 20 == 0)
        text += "\xef\xbb\xbf";
    const int pieces = int(random() % 40);
    for (int i = 0; i < pieces; ++i)
        text += kPieces[random() % std::size(kPieces)];
    return text;
}

QString RandomText(std::mt19937& random, bool forKey)
{
    static const char16_t kChars[] = u"aZ09_-. /\\%@;,=\"'\t\n\r\x01\x7f\u00e4\u00ff\u20ac\xd83d\xde00()[]#";
    QString text;
    if (!forKey && random() % 6 == 0)
        text += QLatin1Char('@');
    const int length = int(random() % 8);
    for (int i = 0; i < length; ++i) {
        const char16_t c = kChars[random() % (std::size(kChars) - 1)];
        if (forKey && (c == u'/' || c == u'\n' || c == u'\r'))
            continue;
        text += QChar(c);
    }
    if (forKey && text.isEmpty())
        text = QStringLiteral("k");
    return text;
}

QString RandomKey(std::mt19937& random)
{
    static const char* const kSections[] = {
        "Launcher", "HttpProxy", "User_1", "User_2", "DownloadFileTimes", "general", "General", "a b"};
    QStringList parts;
    if (random() % 4 != 0)
        parts << QString::fromLatin1(kSections[random() % std::size(kSections)]);
    const int more = 1 + int(random() % 2);
    for (int i = 0; i < more; ++i)
        parts << RandomText(random, true);
    return parts.join(QLatin1Char('/'));
}

QVariant RandomValue(std::mt19937& random)
{
    switch (random() % 9) {
    case 0: return random() % 2 == 0;
    case 1: return int(random() % 2000) - 1000;
    case 2: {
        QByteArray bytes;
        const int length = int(random() % 12);
        for (int i = 0; i < length; ++i)
            bytes += char(random() % 256);
        return bytes;
    }
    case 3: {
        QStringList list;
        const int length = int(random() % 4);
        for (int i = 0; i < length; ++i)
            list << RandomText(random, false);
        return list;
    }
    case 4: return QDateTime(QDate(2000 + int(random() % 30), 1 + int(random() % 12), 1), QTime(1, 2, 3));
    case 5: return QVariantList{int(random() % 10), RandomText(random, false)};
    case 6: return QVariant();
    default: return RandomText(random, false);
    }
}

// Both read every random text alike: the same keys and values, the same
// verdict.
TEST_F(IniDocumentTest, ReadsRandomTextsAsQSettingsDoes)
{
    std::mt19937 random(20240611);
    const int cases = Cases(1500);
    for (int i = 0; i < cases; ++i) {
        const QByteArray text = RandomIniText(random);
        ExpectSameReading(ReadByQSettings(text), ReadByDocument(text), text);
        if (HasFailure())
            return;
    }
}

// Both write the same bytes after the same random changes of a random file
// (one QSettings wrote, or a random text).
TEST_F(IniDocumentTest, WritesRandomChangesAsQSettingsDoes)
{
    std::mt19937 random(20240612);
    const int cases = Cases(200);
    int keptAsText = 0;
    for (int i = 0; i < cases; ++i) {
        QList<IniChange> seed;
        const int seeds = int(random() % 6);
        for (int s = 0; s < seeds; ++s)
            seed.append({RandomKey(random), RandomValue(random)});
        const QByteArray start = random() % 3 == 0 ? RandomIniText(random) : WriteByQSettings("", seed);
        const QStringList keys = IniDocument::Parse(start).Keys();
        QList<IniChange> changes;
        const int count = int(random() % 6);
        for (int c = 0; c < count; ++c) {
            if (random() % 4 == 0) {
                // A key of the file, or its section, or one that is not there.
                QString key = keys.isEmpty() || random() % 3 == 0 ? RandomKey(random)
                                                                  : keys.at(int(random() % keys.size()));
                if (random() % 2 == 0 && key.contains(QLatin1Char('/')))
                    key = key.left(key.indexOf(QLatin1Char('/')));
                changes.append({key, {}, true});
            } else {
                changes.append({RandomKey(random), RandomValue(random)});
            }
        }
        std::string shown = "start: " + Show(start) + "\nchanges:";
        for (const IniChange& change : changes)
            shown += "\n  " + Show(change.key.toUtf8()) +
                (change.remove ? " removed" : " = " + Show(change.value));
        SCOPED_TRACE(shown);
        if (!IniDocument::Parse(start).KeptAsText().isEmpty()) {
            ++keptAsText; // written as they were, where QSettings writes what it read
            continue;
        }
        if (WrittenOtherwiseOnPurpose(start, changes))
            ExpectWrittenAsSet(start, changes);
        else
            EXPECT_EQ(Show(WriteByDocument(start, changes)), Show(WriteByQSettings(start, changes)))
                << "case " << i;
        if (HasFailure())
            return;
    }
    EXPECT_LT(keptAsText, cases / 20) << "too few cases compared";
}

// The seed corpus of the fuzz target (launcher/tests/data/settings_ini): each
// seed, every cut of it and 100 seeded byte changes of it satisfy the
// harness's rules and read as QSettings reads them; the seed, every 16th cut
// and every 10th change write, under the launcher's kind of change, the bytes
// QSettings writes. Seeds named "damaged_*" hold values QSettings fails on
// (it crashes writing one, asks for a gigabyte reading another): those and
// their cuts and changes are held to the harness's rules alone.
TEST_F(IniDocumentTest, SeedCorpusReplay)
{
    const QDir corpus(QStringLiteral(ELD_SETTINGS_INI_CORPUS));
    const QStringList seeds = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_GE(seeds.size(), 9);
    const QList<IniChange> change = {
        {QStringLiteral("Launcher/FirstRun"), false}, {QStringLiteral("User_2"), {}, true}};
    for (const QString& name : seeds) {
        SCOPED_TRACE(name.toStdString());
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray seed = file.readAll();
        const bool againstQSettings = !name.startsWith(QLatin1String("damaged_"));
        std::mt19937 random(qHash(name));
        QList<QByteArray> inputs{seed};
        for (int cut = 0; cut < seed.size(); ++cut)
            inputs << seed.left(cut);
        for (int m = 0; m < 100 && !seed.isEmpty(); ++m) {
            QByteArray changed = seed;
            const int edits = 1 + int(random() % 4);
            for (int e = 0; e < edits; ++e)
                changed[int(random() % changed.size())] = char(random() % 256);
            inputs << changed;
        }
        for (int i = 0; i < inputs.size(); ++i) {
            const QByteArray& text = inputs.at(i);
            EXPECT_EQ(CheckSettingsIni(text).toStdString(), std::string()) << Show(text);
            if (againstQSettings) {
                ExpectSameReading(ReadByQSettings(text), ReadByDocument(text), text);
                const bool compared =
                    i == 0 || (i <= seed.size() && i % 16 == 0) || (i > seed.size() && i % 10 == 0);
                if (compared && IniDocument::Parse(text).KeptAsText().isEmpty()) {
                    if (WrittenOtherwiseOnPurpose(text, change))
                        ExpectWrittenAsSet(text, change);
                    else
                        EXPECT_EQ(Show(WriteByDocument(text, change)), Show(WriteByQSettings(text, change)))
                            << Show(text);
                }
            }
            if (HasFailure())
                return;
        }
    }
}

// Values QSettings fails on are kept as their text: a date-time in a time
// zone that does not exist reads as an invalid date-time (Qt's writer crashes
// on it, and QSettings writing the file with it), a list whose count claims
// 134 million items (QSettings asks for a gigabyte first) and a value of a
// type no one registered read as no value. All are written back exactly as
// they were, with the rest of the file changed as asked; set anew, a value
// is written from what was set.
TEST_F(IniDocumentTest, DamagedTypedValuesAreKeptAsTheirText)
{
    const QByteArray zone = "@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x89\\xa7\\x1\\x87\\xfb\\xa8"
                            "\\x3\\0\\0\\0\\x18\\0N\\0o\\0/\\0S\\0u\\0\\x63\\0h\\0_\\0Z\\0o\\0n\\0\\x65)";
    const QByteArray count = "@Variant(\\0\\0\\0\\v\\0\\b\\0\\0\\0)";
    const QByteArray unknown = "@Variant(\\0\\0\\x4\\0\\0\\0\\0\\0\\x5Other)";
    const QByteArray text = "[DownloadFileTimes]\na=" + zone + "\n[Launcher]\nList=" + count +
        "\nMixed=" + unknown + ", plain\nOld=1\n";
    IniDocument document = IniDocument::Parse(text);
    EXPECT_TRUE(document.IsWellFormed());
    QStringList kept = document.KeptAsText();
    kept.sort();
    EXPECT_EQ(kept, (QStringList{"DownloadFileTimes/a", "Launcher/List", "Launcher/Mixed"}));
    const QDateTime time = document.Value(QStringLiteral("DownloadFileTimes/a")).toDateTime();
    EXPECT_FALSE(time.isValid());
    EXPECT_EQ(time.timeSpec(), Qt::TimeZone);
    EXPECT_FALSE(document.Value(QStringLiteral("Launcher/List")).isValid());
    EXPECT_EQ(document.Value(QStringLiteral("Launcher/Mixed")).toList().value(1).toString(),
        QStringLiteral("plain"));

    document.Remove(QStringLiteral("Launcher/Old"));
    document.SetValue(QStringLiteral("Launcher/FirstRun"), false);
    EXPECT_EQ(Show(document.ToBytes()),
        Show("[DownloadFileTimes]\na=" + zone + "\n\n[Launcher]\nFirstRun=false\nList=" + count +
            "\nMixed=" + unknown + ", plain\n"));
    document.SetValue(QStringLiteral("Launcher/List"), 7);
    document.SetValue(QStringLiteral("DownloadFileTimes/a"), QStringLiteral("2023-05-06T07:08:09"));
    EXPECT_TRUE(document.ToBytes().contains("\nList=7\n")) << Show(document.ToBytes());
    EXPECT_TRUE(document.ToBytes().contains("\na=2023-05-06T07:08:09\n")) << Show(document.ToBytes());
    EXPECT_EQ(document.KeptAsText(), QStringList{"Launcher/Mixed"});
}

// Texts an attacker of the codec picks by hand, one per corner of the format
// QSettings reads: every one must read as QSettings reads it and, after the
// launcher's kind of change (an option set, an account group removed, a
// proxy password set), be written to the bytes QSettings writes.
TEST_F(IniDocumentTest, HandPickedCornersReadAndWriteAsQSettingsDoes)
{
    const QByteArray texts[] = {
        "[General]\na=1\n[general]\nb=2\n[GENERAL]\nc=3\n",
        "[%General]\na=1\n[General]\na=2\n",
        "[a]\nb\\c=1\n[a%2Fb]\nc=2\n[a/b]\nc=3\n",
        "[User_2]\nUserName=bob\n[User_2%2F]\nx=1\n[User_20]\nUserName=z\n",
        "[s]\nx%2Fy=1\nx%2fy=2\n%U00E9=3\n%u00e9=4\n",
        "[s]\n%=1\n%G=2\n%2=3\n%U12=4\n%U12345=5\n",
        "[s]\nv=@ByteArray(\\0ab)\nw=@ByteArray()\nx=@ByteArray(a\\xffb)\n",
        "[s]\nv=@String(a,b)\nw=@@x\nx=@\ny=@Invalid()\nz=@Foo(1)\n",
        "[s]\nv=@Rect(1 2 3 4)\nw=@Size(1 2)\nx=@Point(1 2)\ny=@Rect(1 2)\nz=@Point(a b)\n",
        "[s]\nv=\"a, b\"\nw=a, b\nx=, \ny=\" x \"\nz=a,\"b,c\"\n",
        "[s]\nv=\"a\nb\"\nw=\"a\rb\"\nx=a\\\nb\ny=end\\",
        "[s]\rv=1\rw=2\r\r[t]\r\nx=3\n",
        "[s]\nv=\\x41\\x4142\\x10000\\101\\777\\8\\q\\\n",
        "[s]\nv=\\u00e9\\U0001F600\\t\\v\\a\\b\\f\\0\\?\\'\\\"\n",
        "[s]\n v w =1\n\tx\t=\t2\t\n=3\n==4\n",
        "[ s ]\na=1\n[]\nb=2\n[%]\nc=3\n[%U0041]\nd=4\n",
        "[s]\na=1\n[s\nb=2\n[s]x]\nc=3\nd\n;e=5\n#f=6\n",
        "\xef\xbb\xbf[s]\na=\xc3\xa9\n\xc3\xa9=b\n",
        "[s]\na=\xe9\n\xe9=b\n[\xe9]\nc=d\n",
        QByteArray("[s]\na=x\0y\nb\0c=1\n[t\0u]\nd=2\n", 26),
        "[s]\na=1\na=2\n[s]\na=3\n[S]\na=4\n",
        "[HttpProxy]\nHttpProxyPassword=\"p;w,d\\\"\"\nHttpProxy=h:1 ; note\n",
        "[User_1]\nUserName=\"alice\"\nLastPlayed_1=@DateTime(\\0\\0\\0\\x10\\0\\x80\\0\\0\\0)\n",
        "[s]\na=@Variant(\\0\\0\\0\\n\\0\\0\\0\\x2\\0x)\nb=@Variant(\\0\\0\\0\\x1\\x1)\nc=@Variant()\n",
        "[s]\\t]\na=1\n[s\\\\t]\nb=2\n",
        "[s]\na=true\nb=TRUE\nc=1.5\nd=1e3\ne=0x10\n",
    };
    const QList<IniChange> changes = {
        {QStringLiteral("Launcher/FirstRun"), false},
        {QStringLiteral("User_2"), {}, true},
        {QStringLiteral("HttpProxy/HttpProxyPassword"), QStringLiteral("n\xe9w, \"s\\ecr;et\" ")},
        {QStringLiteral("s/a"), QStringLiteral("@x")},
    };
    for (const QByteArray& text : texts) {
        ExpectSameReading(ReadByQSettings(text), ReadByDocument(text), text);
        if (IniDocument::Parse(text).KeptAsText().isEmpty()) {
            EXPECT_EQ(Show(WriteByDocument(text, changes)), Show(WriteByQSettings(text, changes)))
                << "text: " << Show(text);
        }
    }
}

// The first line the codec cannot read, by its number as an editor shows it
// (CR, LF and CR LF each end a line, also inside quotes and after a
// continuing '\\'): the launcher names it when it refuses to write the
// file. Where there is none, QSettings finds no fault either (but in the
// byte order mark, which the codec understands), so an ordinary file keeps
// being saved.
TEST_F(IniDocumentTest, TheFirstUnreadLineIsWhereQSettingsFindsAFault)
{
    const struct {
        QByteArray text;
        int line;
    } cases[] = {
        {"", 0},
        {"[S]\na=1\n", 0},
        {"[S]\njunk\na=1\n", 2},
        {"[S]\na=1\n\n[T]\nb<2\n", 5},
        {"a=1\nb", 2},
        {"a=1\r\n\r\nb\r\n", 3},
        {"a=1\rb=2\rjunk\r", 3},
        {"a=1\n\rjunk", 3},
        {"a=\"x\ny\"\nz\n", 3},
        {"a=x\\\ny\njunk\n", 3},
        {"; note\n[S\n", 2},
        {"\n\n\n[S\nx=1\n", 4},
        {"[S]\n  ;x\n\ta=1\n", 0},
        {"[S]x=1\n", 0},
        {"\xef\xbb\xbf[S]\na=1\n", 0},
        {"\xef\xbb\xbf\n[S]\na=1\n", 0},
        {"\xef\xbb\xbfjunk\n", 1},
        {"[S]\na=1\n]\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + Show(c.text));
        EXPECT_EQ(IniDocument::Parse(c.text).FirstUnreadLine(), c.line);
        ExpectSameReading(ReadByQSettings(c.text), ReadByDocument(c.text), c.text);
    }
}

// Whether a write keeps what a text holds is decided by the bytes
// (IniDocument::FirstLineNotIn): each text, read and written back as it is,
// must give back every line of it, or the check names the first line that
// does not come back. What writers write comes back whatever its line
// breaks, blanks and order; a damaged byte that keeps every line readable
// but changes what a line reads as (a quote, a '\', a ';', a digit that
// makes a key or a section come twice, a NUL, a mark before Latin-1) does
// not. With the keys a change concerns, those lines may go, and no other.
TEST_F(IniDocumentTest, AWriteKeepsALineOnlyWhenItComesBackAsItStands)
{
    const struct {
        const char* name;
        QByteArray text;
        int line; // the first line that does not come back; 0: all do
    } cases[] = {
        {"empty", "", 0},
        {"as written, CR LF", "[S]\r\na=1\r\n\r\n[T]\r\nb=2\r\n", 0},
        {"blanks around '=' and at the ends", "[S]\n  a = 1  \n\tb\t=\t2\n", 0},
        {"sections and keys in another order", "[T]\nb=2\n[S]\nz=1\na=2\n", 0},
        {"UTF-8 after the mark", "\xef\xbb\xbf[S]\na=J\xc3\xb6rg\n", 0},
        {"quotes as written", "[S]\na=\"x, y\"\nb=\" lead\"\nc=\"m=n\"\n", 0},
        {"a section named twice, its keys once each", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n", 0},
        {"a section line without ']'", "[S]\na=1\n[junk\n", 3},
        {"a line without '='", "[S]\na=1\nb\n", 3},
        {"a comment", "[S]\n;a=1\nb=2\n", 2},
        {"a ';' in a value", "[S]\na=s3c;et\nb=2\n", 2},
        {"a '\\' before the line break", "[S]\na=x\\\ny=1\n", 2},
        {"a quote that runs on", "[S]\na=1\nb=\"x\nc=3\n[T]\nd=4\n", 3},
        {"a key twice", "[S]\na=1\nb=2\na=3\n", 2},
        {"a key twice across a section named twice", "[S]\na=1\n[T]\nb=2\n[S]\na=3\n", 2},
        {"a NUL in a key", QByteArray("[S]\na=1\nb\0\0=2\n", 14), 3},
        {"Latin-1 after the mark", "\xef\xbb\xbf[S]\na=s3cr\xe9t\n", 2},
        {"Latin-1 without the mark (written back escaped)", "[S]\na=s3cr\xe9t\n", 2},
        {"a section without keys (it holds nothing)", "[S]\n[T]\nb=2\n", 0},
        {"the mark before a key of General",
            "\xef\xbb\xbf"
            "a=1\n",
            1},
        {"General named otherwise", "[General]\nb=1\n[general]\na=1\n", 4},
        {"a section's name escaped otherwise", "[a b]\nc=1\n", 2},
        {"a NUL in a section's name (written \"%00\")", QByteArray("[a\0b]\nc=1\n", 10), 2},
        {"text after a section's ']' (a line break gone)", "[S]\na=1\n[T]b=2\n", 3},
        {"a '\\' in a key of General (written in a section of its own)", "a\\b=1\n", 1},
        {"a ';' in a section line (reading cuts it at the ';')", "[;]\n", 1},
        {"a ';' in a section line before a section", "[a;b]\n[c]\nx=1\n", 1},
        {"a '\\' escaping the blank before '='", "[S]\nx\\ =1\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + Show(c.text));
        EXPECT_EQ(IniDocument::FirstLineNotIn(c.text, IniDocument::Parse(c.text).ToBytes()), c.line);
    }

    // A change writes what it concerns anew and must hold every other line.
    const QByteArray text = "[S]\na=1\nb=2\n\n[T]\nc=3\n";
    const auto concerning = [](QStringList keys) {
        return [keys](const QString& key) { return keys.contains(key); };
    };
    EXPECT_EQ(IniDocument::FirstLineNotIn(text, "[S]\na=9\n", concerning({"S/a", "S/b"})), 6)
        << "the section line [T] does not count, its key does";
    EXPECT_EQ(IniDocument::FirstLineNotIn(text, "[S]\na=9\n", concerning({"S/a", "S/b", "T/c"})), 0);
    EXPECT_EQ(IniDocument::FirstLineNotIn(text, "[S]\na=9\nb=2\n[T]\nc=3\n", concerning({"S/a"})), 0);
    EXPECT_EQ(IniDocument::FirstLineNotIn(text, "[S]\na=9\nb=2\n[T]\nc=3\n", concerning({})), 2);
    EXPECT_EQ(IniDocument::FirstLineNotIn(text, "[S]\na=1\nb=2\n[T]\nc=3\n", concerning({})), 0);

    // A line whose '=' reading does not see (behind a ';', a quote or a
    // '\\') is no key line: no change excuses it.
    const auto section = [](const QString& key) { return key.startsWith(QLatin1String("S/")); };
    for (const QByteArray& unread :
        {QByteArray("[S]\na;=1\n"), QByteArray("[S]\na\"=1\"\n"), QByteArray("[S]\na\\=1\n")}) {
        SCOPED_TRACE(Show(unread));
        IniDocument removed = IniDocument::Parse(unread);
        EXPECT_EQ(removed.FirstUnreadLine(), 2);
        removed.Remove(QStringLiteral("S"));
        EXPECT_EQ(IniDocument::FirstLineNotIn(unread, removed.ToBytes(), section), 2);
    }
}

// After the byte order mark, reading keeps the mark in the first section's
// text: a key line right behind it names a key that starts with the mark's
// three Latin-1 characters ("\u00ef\u00bb\u00bfLauncher/FirstRun"), which no
// change of the launcher concerns. The check of a write must take that line
// for the key reading names, so a change of the key without the mark does
// not excuse it: where the check lets the write through, every key the
// change does not concern reads back from it as from the text. Each case is
// what reading of such a key the write then lost: a value past the Basic
// Multilingual Plane (written one UTF-16 unit at a time), a value that opens
// with a second mark (which UTF-8 decoding drops), a key whose last part is
// empty (written "b\=", a line no reading reads).
TEST_F(IniDocumentTest, ALineBehindTheMarkIsExcusedOnlyByAChangeOfTheKeyReadingNames)
{
    const struct {
        const char* name;
        QByteArray text;
        QString key; // set, or removed with the keys below it
        bool erase;
    } cases[] = {
        {"a value past the BMP, its key's value set",
            "\xef\xbb\xbfLauncher\\FirstRun=\xf0\x9f\x98\x80\n[Launcher]\nFirstRun=true\n",
            QStringLiteral("Launcher/FirstRun"), false},
        {"a value past the BMP, its key removed",
            "\xef\xbb\xbf"
            "DownloadFileTimes\\a=\xf0\x9f\x98\x80\n",
            QStringLiteral("DownloadFileTimes/a"), true},
        {"a value opening with a second mark", "\xef\xbb\xbfLauncher\\FirstRun=\xef\xbb\xbf\xef\xbb\xbfx\n",
            QStringLiteral("Launcher/FirstRun"), false},
        {"a key below one removed, its last part empty",
            "\xef\xbb\xbf"
            "DownloadFileTimes\\a\\b%2F=1\n",
            QStringLiteral("DownloadFileTimes/a"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + Show(c.text));
        IniDocument document = IniDocument::Parse(c.text);
        ASSERT_EQ(document.FirstUnreadLine(), 0);
        const QStringList keys = document.Keys();
        const auto found = std::find_if(keys.cbegin(), keys.cend(),
            [](const QString& each) { return each.startsWith(QString::fromLatin1("\xef\xbb\xbf")); });
        ASSERT_NE(found, keys.cend()) << keys.join(QLatin1Char(' ')).toStdString();
        const QString marked = *found;
        // The launcher's change, and what it concerns, as UserSettings::Refuse takes it.
        if (c.erase)
            document.Remove(c.key);
        else
            document.SetValue(c.key, false);
        const QString key = c.key;
        const bool erase = c.erase;
        const auto concerned = [key, erase](const QString& each) {
            return each == key || (erase && each.startsWith(key + QLatin1Char('/')));
        };
        ASSERT_FALSE(concerned(marked));
        const QByteArray written = document.ToBytes();
        if (IniDocument::FirstLineNotIn(c.text, written, concerned) != 0)
            continue; // kept as it is: nothing lost
        const IniDocument before = IniDocument::Parse(c.text);
        const IniDocument after = IniDocument::Parse(written);
        // The raw reading: a key whose last part is empty is out of the
        // accessors' reach (they take "x/" for "x").
        EXPECT_TRUE(after.Keys().contains(marked)) << "written over, the key is gone: " << Show(written);
        if (!marked.endsWith(QLatin1Char('/'))) {
            EXPECT_EQ(
                after.Value(marked).toString().toStdString(), before.Value(marked).toString().toStdString())
                << "written over, the key reads otherwise: " << Show(written);
        }
    }
}

// A text read with a byte order mark is written with it, its values past
// ASCII in UTF-8, so the next reading takes them as they were: three
// rounds of reading and writing after a change keep "Jörg". Without the
// mark (as QSettings writes), the next reading took the UTF-8 for Latin-1.
TEST_F(IniDocumentTest, ATextReadWithTheMarkIsWrittenWithIt)
{
    QByteArray text = "\xef\xbb\xbf[User_1]\nUserName=J\xc3\xb6rg\nWorldName_1=\xc3\x86r\xc3\xb8\n";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        IniDocument document = IniDocument::Parse(text);
        EXPECT_EQ(document.Value(QStringLiteral("User_1/UserName")).toString(), QStringLiteral("J\u00f6rg"));
        EXPECT_EQ(
            document.Value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("\u00c6r\u00f8"));
        document.SetValue(QStringLiteral("Launcher/Round"), round);
        text = document.ToBytes();
        EXPECT_TRUE(text.startsWith(kByteOrderMark)) << Show(text);
        EXPECT_TRUE(text.contains("UserName=J\xc3\xb6rg\n")) << Show(text);
    }
    // QSettings reads what was written as it was meant.
    QSettings settings(WriteFile(text), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("User_1/UserName")).toString(), QStringLiteral("J\u00f6rg"));
}

// A text up to the read bound (UserSettingsFile::kMaxBytes, 4 MiB; here
// 256 KiB of it) is read and written in bounded time whatever its shape: the
// launcher parses the file at its start and again under the settings' lock
// at every write, where other launchers wait 5 s at most. Each shape repeats
// one small piece to 256 KiB; each parse (and a write after a change, and
// the check of that write) must take less than 1 s. Then the shapes that a
// search for each section's ']' to the end of the text makes quadratic (lines
// of a lone '[': 125 s at 1 MiB, about half an hour at the bound, the lock
// held) are parsed at the bound itself, and a write is checked against a
// text of a million lines.
TEST_F(IniDocumentTest, EveryTextUpToTheBoundIsReadInBoundedTime)
{
    constexpr int kSize = 256 << 10;
    struct Shape {
        const char* name;
        QByteArray head;
        QByteArray piece;
        QByteArray tail;
    };
    const Shape shapes[] = {
        {"lines of a lone '['", "", "[\n", ""},
        {"sections never closed, one ']' at the end", "", "[a\n", "]"},
        {"one section many times", "", "[a]\nk=1\n", ""},
        {"many sections", "", "[a%1]\n", ""},
        {"a quote never closed", "a=\"", "x\n", ""},
        {"continued lines", "a=", "x\\\n", ""},
        {"a long list", "a=", "b,", ""},
        {"escaped key characters", "", "%U0041", "=1\n"},
        {"many keys", "[s]\n", "k%1=1\n", ""},
        {"a long byte array", "a=@ByteArray(", "\\0", ")\n"},
        {"lines of '=' only", "", "=\n", ""},
        {"lines without '='", "", "x\n", ""},
        {"comment lines", "", ";\n", ""},
        {"CR line ends", "", "[a]\r", ""},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        QByteArray text = shape.head;
        for (int n = 0; text.size() + shape.piece.size() + shape.tail.size() + 8 < kSize; ++n)
            text += shape.piece.contains("%1") ? QByteArray(shape.piece).replace("%1", QByteArray::number(n))
                                               : shape.piece;
        text += shape.tail;
        const auto started = std::chrono::steady_clock::now();
        IniDocument document = IniDocument::Parse(text);
        const auto parsed = std::chrono::steady_clock::now() - started;
        EXPECT_LT(parsed, std::chrono::seconds(1))
            << "parsing took " << std::chrono::duration_cast<std::chrono::milliseconds>(parsed).count()
            << " ms";
        document.SetValue(QStringLiteral("Launcher/FirstRun"), false);
        const auto written = std::chrono::steady_clock::now();
        const QByteArray bytes = document.ToBytes();
        (void)IniDocument::Parse(bytes);
        EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::seconds(1));
        // The check of a write (every line of the text looked for in the
        // written one, with and without the keys a change concerns).
        const auto checked = std::chrono::steady_clock::now();
        (void)IniDocument::FirstLineNotIn(text, bytes);
        (void)IniDocument::FirstLineNotIn(text, bytes, [](const QString& key) { return key.size() > 1; });
        EXPECT_LT(std::chrono::steady_clock::now() - checked, std::chrono::seconds(1));
    }
    if (HasFailure())
        return; // a quadratic parse at the bound takes most of an hour

    // At the bound itself, the shapes that were quadratic: a few hundred
    // milliseconds each on an idle machine. The bound is generous for a
    // loaded one and still far below a quadratic parse (minutes).
    for (const QByteArray& piece : {QByteArray("[\n"), QByteArray("[a\n")}) {
        SCOPED_TRACE("at the bound: " + Show(piece));
        QByteArray text;
        text.reserve(int(UserSettingsFile::kMaxBytes));
        while (text.size() + piece.size() <= UserSettingsFile::kMaxBytes)
            text += piece;
        const auto started = std::chrono::steady_clock::now();
        const IniDocument document = IniDocument::Parse(text);
        const auto parsed = std::chrono::steady_clock::now() - started;
        EXPECT_LT(parsed, std::chrono::seconds(4))
            << "parsing took " << std::chrono::duration_cast<std::chrono::milliseconds>(parsed).count()
            << " ms";
        EXPECT_EQ(document.FirstUnreadLine(), 1);
    }
    // The check of a write that finds every line (one line, a million times)
    // goes through the whole text at the bound.
    QByteArray text;
    text.reserve(int(UserSettingsFile::kMaxBytes));
    while (text.size() + 4 <= UserSettingsFile::kMaxBytes)
        text += "a=1\n";
    const auto checked = std::chrono::steady_clock::now();
    EXPECT_EQ(IniDocument::FirstLineNotIn(text, "[General]\na=1\n"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - checked, std::chrono::seconds(4));
}

// Keys and values a server or the player chooses (a download's file name
// becomes a key under "DownloadFileTimes"; the proxy password and the window
// geometry are any text and any bytes) are written to the bytes QSettings
// writes and read back as they were set.
TEST_F(IniDocumentTest, ChosenKeysAndValuesAreWrittenAsQSettingsWritesThem)
{
    QByteArray allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += char(b);
    QString controls;
    for (ushort c = 0; c < 0x20; ++c)
        controls += QChar(c);
    const QString keys[] = {
        QStringLiteral("DownloadFileTimes/a=b"),
        QStringLiteral("DownloadFileTimes/x;y"),
        QStringLiteral("DownloadFileTimes/%41%"),
        QStringLiteral("DownloadFileTimes/[s]"),
        QString::fromUtf8("DownloadFileTimes/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
        QStringLiteral("DownloadFileTimes/a\nb\rc\td"),
        QStringLiteral("DownloadFileTimes/\"q\",w"),
        QStringLiteral("DownloadFileTimes/back\\slash"),
        QStringLiteral("General/x"),
        QStringLiteral("general/y"),
        QStringLiteral("%General/z"),
        QStringLiteral("HttpProxy/HttpProxyPassword"),
    };
    const QVariant values[] = {
        QString(),
        QStringLiteral(" lead and trail "),
        QStringLiteral("a,b"),
        QStringLiteral("@ByteArray(x)"),
        QStringLiteral("\"quoted\""),
        QStringLiteral("semi;colon"),
        controls,
        QString(QChar(0xD800)) + QStringLiteral("x") + QChar(0xDC00),
        QString::fromUtf8("\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\xef\xbb\xbf"),
        QVariant(allBytes),
        QVariant(QByteArray()),
        QVariant(true),
        QVariant(-2147483647 - 1),
        QVariant(QStringList{QStringLiteral("a"), QString(), QStringLiteral("b,c")}),
        QVariant(QStringList{}),
    };
    const QByteArray starts[] = {"", "[User_2]\nUserName=bob\n", "\xef\xbb\xbf[s]\na=1\n"};
    int otherwise = 0;
    for (const QByteArray& start : starts) {
        for (const QString& key : keys) {
            for (const QVariant& value : values) {
                const QList<IniChange> changes = {{key, value}};
                SCOPED_TRACE("start " + Show(start) + " key " + Show(key.toUtf8()) + " value " + Show(value));
                const QByteArray written = WriteByDocument(start, changes);
                if (WrittenOtherwiseOnPurpose(start, changes)) {
                    ++otherwise;
                    ExpectWrittenAsSet(start, changes);
                } else {
                    EXPECT_EQ(Show(written), Show(WriteByQSettings(start, changes)));
                }
                ExpectSameReading(ReadByQSettings(written), ReadByDocument(written), written);
                if (HasFailure())
                    return;
            }
        }
    }
    EXPECT_EQ(otherwise, 2 * int(std::size(keys))); // the lone surrogates, and the line past the plane
}

// Every text a change sets (the harness's hard texts: past the Basic
// Multilingual Plane, lone surrogates, U+FEFF, NUL, line breaks, quotes, '%'
// escapes, ';', '\\', '=') under every key a change sets it under, in a text
// with the byte order mark and in one without, reads back as set in Qt's own
// reading as in the codec's, the codec says it stores it, and the next start
// writes what was written to the same bytes. With the mark, QSettings
// encodes one UTF-16 unit at a time: the launcher's world "W1\U0001F409"
// was saved as "W1", and a leading U+FEFF made a line its next start could
// not write back as it stood. The read-back check catches that encoding:
// with it, the codec says it does not store exactly the texts QSettings's
// own writing does not give back.
TEST_F(IniDocumentTest, EveryTextSetReadsBackAsSetInQtsReadingToo)
{
    const QByteArray starts[] = {
        "",
        "[HttpProxy]\nHttpProxyAccess=Proxy\n\n[User_1]\nUserName=J\\xf6rg\nWorldName_1=\\xc6r\\xf8\n",
        "\xef\xbb\xbf[HttpProxy]\nHttpProxyAccess=Proxy\n\n[User_1]\nUserName=J\xc3\xb6rg\n"
        "WorldName_1=\xc3\x86r\xc3\xb8\n",
    };
    const QStringList texts = SettingsIniHardTexts();
    for (const QByteArray& start : starts) {
        const IniDocument form = IniDocument::Parse(start);
        for (const QString& key : SettingsIniTextKeys()) {
            for (const QString& text : texts) {
                SCOPED_TRACE("start " + Show(start) + " key " + key.toStdString() + " text " +
                    Show(QByteArray(reinterpret_cast<const char*>(text.utf16()), int(text.size()) * 2)));
                const QByteArray written = WriteByDocument(start, {{key, text}});
                EXPECT_EQ(ReadByQSettings(written).values.value(key).toString(), text) << Show(written);
                EXPECT_EQ(IniDocument::Parse(written).Value(key).toString(), text);
                EXPECT_TRUE(form.Stores(key, text));
                EXPECT_EQ(Show(IniDocument::Parse(written).ToBytes()), Show(written));
                if (HasFailure())
                    return;
            }
        }
    }

    // QSettings's own encoding: the check finds what it loses, and only that.
    IniDocument::EncodeUnitAtATimeForTest(true);
    int lost = 0;
    for (const QByteArray& start : starts) {
        const IniDocument form = IniDocument::Parse(start);
        for (const QString& text : texts) {
            const QString key = QStringLiteral("User_1/WorldName_1");
            SCOPED_TRACE("start " + Show(start) + " text " +
                Show(QByteArray(reinterpret_cast<const char*>(text.utf16()), int(text.size()) * 2)));
            const bool qtKeeps =
                ReadByQSettings(WriteByQSettings(start, {{key, text}})).values.value(key).toString() == text;
            EXPECT_EQ(form.Stores(key, text), qtKeeps);
            IniDocument document = IniDocument::Parse(start);
            document.SetValue(key, text);
            EXPECT_EQ(document.FirstChangeNotIn(IniDocument::Parse(document.ToBytes())).isEmpty(), qtKeeps);
            lost += qtKeeps ? 0 : 1;
        }
    }
    IniDocument::EncodeUnitAtATimeForTest(false);
    EXPECT_GE(lost, 10);
}

} // namespace
