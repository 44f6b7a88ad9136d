// The player settings file is written over only when the write keeps every
// line the change does not concern. Driven through the launcher's settings in
// a process of their own (the settings helper) on real files: every byte of a
// realistic file replaced by each byte of a small set, then one account change
// and one option save; a file read with a byte order mark through three
// starts; one file under two documents folders (hard links); two launchers
// that find something odd at the lock's name while one of them is slow.
//
// The damage table visits a seeded sample of its cases; ELD_SETTINGS_DAMAGE_FULL=1
// visits every one, ELD_SETTINGS_DAMAGE_SEED picks another sample.

#include "OtherLauncher.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/UserSettings.h"
#include "testsupport/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// What the launcher itself writes: a download time, a proxy with its
// password, options, three accounts with worlds and agreements.
const QByteArray kRealisticIni = "[DownloadFileTimes]\n"
                                 "patch-notes-html=2026-02-03T04:05:06\n"
                                 "\n"
                                 "[HttpProxy]\n"
                                 "HttpProxy=proxy.example:3128\n"
                                 "HttpProxyAccess=Proxy\n"
                                 "HttpProxyAuthenticate=true\n"
                                 "HttpProxyBypass=localhost\n"
                                 "HttpProxyPassword=s3cret-pw\n"
                                 "HttpProxyUsername=player\n"
                                 "\n"
                                 "[Launcher]\n"
                                 "AllowMultipleInstances=true\n"
                                 "AutoRetrieveUpdates=true\n"
                                 "FirstRun=false\n"
                                 "LastLocale=en\n"
                                 "PreCache=true\n"
                                 "SelectLastPlayedWorld=true\n"
                                 "ThrottleDownload=true\n"
                                 "ThrottleDownloadRate=8\n"
                                 "\n"
                                 "[User_1]\n"
                                 "LastPlayed_1=2026-03-01T10:00:00\n"
                                 "LastPlayed_2=2026-02-01T09:00:00\n"
                                 "UserAckTime_1=2026-01-05T08:00:00\n"
                                 "UserAckTime_2=2026-01-06T08:30:00\n"
                                 "UserFileName_1=legal-eula-txt\n"
                                 "UserFileName_2=legal-privacy-txt\n"
                                 "UserName=alice\n"
                                 "WorldName_1=Arden\n"
                                 "WorldName_2=Brand\n"
                                 "\n"
                                 "[User_2]\n"
                                 "LastPlayed_1=2026-02-20T20:00:00\n"
                                 "UserAckTime_1=2026-01-05T08:00:00\n"
                                 "UserFileName_1=legal-eula-txt\n"
                                 "UserName=bob\n"
                                 "WorldName_1=Crowmere\n"
                                 "\n"
                                 "[User_3]\n"
                                 "LastPlayed_1=2026-01-15T12:00:00\n"
                                 "LastPlayed_2=2026-01-14T12:00:00\n"
                                 "LastPlayed_3=2026-01-13T12:00:00\n"
                                 "UserAckTime_1=2026-01-05T08:00:00\n"
                                 "UserFileName_1=legal-eula-txt\n"
                                 "UserName=carol\n"
                                 "WorldName_1=Dunmoor\n"
                                 "WorldName_2=Emberfall\n"
                                 "WorldName_3=Frostgate\n";

// The change each case makes: carol (the third account) plays a world, which
// moves her to the front and renumbers every group; then the options
// dialog's accept with another download rate.
const char kAccountChange[] = "world carol Arden";
const char kOptionSave[] = "option 16";

// The table's oracle: a settings text read line by line, by its bytes
// alone, independent of the launcher's codec. A line lies in the block of
// the section line above it; an account block ("[User_<n>]") is known by
// its one "UserName=" value (a section given twice is one), any other block
// (and an account block without one such value) by its section line. A line that is neither a section line
// "[...]" nor "key=value" (a comment, no '=') is odd: no writer writes it,
// so only a file kept byte for byte keeps it. Blanks at a line's ends and
// around its first '=' are no part of it: every reader drops them.
struct OracleLine {
    int number = 0;
    QByteArray text;
    QByteArray where; // "user <name>" or "section <line>"
    QByteArray key; // the part before the first '='
    bool odd = false;
};

// The lines of `text` as an editor counts them: CR, LF and CR LF each end one.
QList<QByteArray> PhysicalLines(const QByteArray& text)
{
    QList<QByteArray> lines{QByteArray()};
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n')
                ++i;
            lines << QByteArray();
        } else {
            lines.last() += c;
        }
    }
    return lines;
}

std::vector<OracleLine> OracleLines(const QByteArray& text)
{
    static const QRegularExpression kAccountSection(QStringLiteral("^\\[User_[1-9][0-9]*\\]$"));
    struct Block {
        QByteArray section;
        QList<QByteArray> users;
        std::vector<OracleLine> lines;
    };
    std::vector<Block> blocks(1, Block{"[General]", {}, {}});
    // A leading byte order mark is no part of the first line (a text without
    // one reads otherwise: see ExpectEveryLineKept).
    const QList<QByteArray> physical = PhysicalLines(text.startsWith("\xef\xbb\xbf") ? text.mid(3) : text);
    for (int i = 0; i < physical.size(); ++i) {
        QByteArray line = physical.at(i);
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (!line.isEmpty() && blank(line.front()))
            line.remove(0, 1);
        while (!line.isEmpty() && blank(line.back()))
            line.chop(1);
        if (const int equals = line.indexOf('='); equals >= 0 && !line.startsWith(';')) {
            int left = equals;
            while (left > 0 && blank(line.at(left - 1)))
                --left;
            int right = equals + 1;
            while (right < line.size() && blank(line.at(right)))
                ++right;
            line = line.left(left) + '=' + line.mid(right);
        }
        if (line.isEmpty())
            continue;
        OracleLine read;
        read.number = i + 1;
        read.text = line;
        if (line.startsWith('[')) {
            blocks.push_back(Block{line, {}, {}});
            read.odd = !line.endsWith(']') || line.count(']') != 1;
            if (read.odd)
                blocks.back().lines.push_back(read);
            continue;
        }
        const int equals = line.indexOf('=');
        read.odd = equals < 0 || line.startsWith(';');
        read.key = equals < 0 ? QByteArray() : line.left(equals);
        if (read.key == "UserName")
            blocks.back().users << line.mid(equals + 1);
        blocks.back().lines.push_back(read);
    }
    // A section given twice is one (every reader reads it so), and a name
    // given twice alike is one name.
    QMap<QByteArray, QSet<QByteArray>> users;
    for (const Block& block : blocks) {
        for (const QByteArray& name : block.users)
            users[block.section].insert(name);
    }
    std::vector<OracleLine> lines;
    for (Block& block : blocks) {
        const QSet<QByteArray> names = users.value(block.section);
        const bool account =
            kAccountSection.match(QString::fromLatin1(block.section)).hasMatch() && names.size() == 1;
        for (OracleLine& line : block.lines) {
            line.where = account ? "user " + *names.cbegin() : "section " + block.section;
            lines.push_back(line);
        }
    }
    return lines;
}

// A refusal in the log, naming a line of the file that holds something.
const QRegularExpression kNamed(
    QStringLiteral("were not saved: .*line (\\d+) would not be written back as it stands"));

// The file was kept byte for byte: the log names a line of it that holds
// something (not always the one damaged: a quote opened there hides the lines
// after it).
void ExpectALineNamed(const QByteArray& damaged, const QString& log)
{
    const QRegularExpressionMatch named = kNamed.match(log);
    ASSERT_TRUE(named.hasMatch()) << "kept without a word: " << log.toStdString();
    const int line = named.captured(1).toInt();
    EXPECT_GE(line, 1);
    EXPECT_FALSE(PhysicalLines(damaged).value(line - 1).trimmed().isEmpty()) << "no line named: " << line;
}

// The file was written: every line of `damaged` that `concerned` refuses is
// in `after` with its value, in its section or its account's group, and no
// odd line (which no writer writes back) is dropped.
void ExpectEveryLineKept(const QByteArray& damaged, const QByteArray& after,
    const std::function<bool(const OracleLine&)>& concerned)
{
    EXPECT_EQ(after.startsWith("\xef\xbb\xbf"), damaged.startsWith("\xef\xbb\xbf"))
        << "the byte order mark came or went: the next start reads the values otherwise";
    std::set<std::pair<QByteArray, QByteArray>> written;
    for (const OracleLine& line : OracleLines(after))
        written.insert({line.where, line.text});
    for (const OracleLine& line : OracleLines(damaged)) {
        if (concerned(line))
            continue;
        EXPECT_FALSE(line.odd) << "line " << line.number << " (\"" << line.text.left(200).toStdString()
                               << "\") was dropped; the file now reads:\n"
                               << after.left(4000).toStdString();
        EXPECT_TRUE(written.count({line.where, line.text}) == 1)
            << "line " << line.number << " (\"" << line.text.left(200).toStdString() << "\", "
            << line.where.left(200).toStdString() << ") was lost; the file was:\n"
            << damaged.left(4000).toStdString() << "\nand now reads:\n"
            << after.left(4000).toStdString();
    }
}

// The sample of `all` a run visits (see the file's comment).
template <typename T> std::vector<T> Sampled(const std::vector<T>& all, size_t wanted)
{
    const char* full = std::getenv("ELD_SETTINGS_DAMAGE_FULL");
    if ((full != nullptr && std::string(full) == "1") || all.size() <= wanted)
        return all;
    const char* seedText = std::getenv("ELD_SETTINGS_DAMAGE_SEED");
    const size_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 0) : 98;
    const size_t stride = all.size() / wanted;
    std::vector<T> sample;
    for (size_t i = seed % stride; i < all.size(); i += stride)
        sample.push_back(all[i]);
    return sample;
}

class UserSettingsDamageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
    }

    QString Documents() const { return m_install.HomeDir() + QStringLiteral("/Documents"); }
    QString File() const { return Documents() + QStringLiteral("/UserPreferences.ini"); }
    bool WriteIni(const QByteArray& text) const { return m_install.WriteFile(File(), text); }
    QByteArray FileText() const { return m_install.ReadFile(File()); }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config; // the configuration names no document folder
};

// Another launcher whose warnings go only to its "log" command.
class Launcher : public OtherLauncher {
public:
    explicit Launcher(testsupport::ProcessSetup setup = {}) : OtherLauncher(Quiet(std::move(setup))) { }

private:
    static testsupport::ProcessSetup Quiet(testsupport::ProcessSetup setup)
    {
        setup.extraEnvironment.push_back("ELD_SETTINGS_QUIET=1");
        return setup;
    }
};

// Every byte of a realistic file replaced by each of a small set (the
// format's own characters, a line break, NUL, a digit, a letter, 0xFF), and
// 2,000 damaged words (1 to 4 random bytes at a random place), then one
// account change and one option save, as a launcher started on that file
// makes them. Before, the account reader stopped at a gap in an
// account's numbered keys, a key given twice, a '\' that joined the next line
// or a ';' that made a comment of the rest went unseen, and the next change
// wrote the file without what the damage had hidden: 11% of such damages
// lost worlds or agreements at the next account change, some a proxy or
// launcher line at the next option save, and nothing was logged. The oracle
// (its own reading of the bytes): every line the change does not concern
// (carol's group and the download rate) is still in the file with its value,
// in its section or its account's group, or the file is kept byte for byte,
// the log names a line that does not come back, and the change is kept.
TEST_F(UserSettingsDamageTest, EveryDamagedByteOrWordKeepsEveryLineTheChangeDoesNotConcern)
{
    ASSERT_TRUE(WriteIni(kRealisticIni));
    {
        // The file is the launcher's own writing: the change writes it.
        Launcher launcher;
        ASSERT_EQ(launcher.Loaded(), "loaded alice,bob,carol");
        ASSERT_EQ(launcher.Run(kAccountChange), "done carol,alice,bob");
        ASSERT_EQ(launcher.Run(kOptionSave), "done carol,alice,bob");
        ASSERT_EQ(launcher.Run("log"), "log");
        ASSERT_EQ(launcher.End(), 0);
        ASSERT_TRUE(FileText().contains("ThrottleDownloadRate=16\n")) << FileText().toStdString();
    }

    // Each byte replaced by each of the set; then damaged words: 1 to 4
    // random bytes at a random place (seeded).
    struct Damage {
        int position;
        QByteArray bytes;
    };
    const char bytes[] = {';', '\\', '=', '[', ']', '"', '\n', '\0', '7', 'x', '\xff'};
    std::vector<Damage> all;
    for (int position = 0; position < kRealisticIni.size(); ++position) {
        for (const char byte : bytes) {
            if (kRealisticIni.at(position) != byte)
                all.push_back({position, QByteArray(1, byte)});
        }
    }
    std::mt19937 random(98);
    for (int word = 0; word < 2000; ++word) {
        Damage damage{int(random() % (kRealisticIni.size() - 4)), QByteArray(1 + int(random() % 4), '\0')};
        for (char& byte : damage.bytes)
            byte = char(random() % 256);
        all.push_back(damage);
    }
    const std::vector<Damage> damages = Sampled(all, 300);
    const auto started = std::chrono::steady_clock::now();
    Launcher launcher;
    ASSERT_EQ(launcher.Run("end"), "ended");
    int kept = 0;
    for (const Damage& damage : damages) {
        QByteArray damaged = kRealisticIni;
        damaged.replace(damage.position, damage.bytes.size(), damage.bytes);
        if (damaged == kRealisticIni)
            continue;
        SCOPED_TRACE("from byte " + std::to_string(damage.position) + " (line " +
            std::to_string(PhysicalLines(kRealisticIni.left(damage.position)).size()) + ") the bytes " +
            damage.bytes.toHex(' ').toStdString());
        ASSERT_TRUE(WriteIni(damaged));
        const std::string afterChange = launcher.Run(kAccountChange);
        ASSERT_EQ(afterChange.rfind("done carol", 0), 0u) << "the list shows the change: " << afterChange;
        ASSERT_EQ(launcher.Run(kOptionSave).rfind("done ", 0), 0u);
        const QString log = QString::fromStdString(launcher.Run("log"));
        ASSERT_EQ(launcher.Run("end"), "ended");
        const QByteArray after = FileText();

        if (after == damaged) {
            ++kept;
            ExpectALineNamed(damaged, log);
            if (HasFailure())
                return;
            continue;
        }
        ExpectEveryLineKept(damaged, after, [](const OracleLine& line) {
            return line.where == "user carol" ||
                (line.where == "section [Launcher]" && line.key == "ThrottleDownloadRate");
        });
        // Both changes are written, unless the second write was refused (the
        // first may make an account group after a gap one the list reads).
        const bool refusedLater = kNamed.match(log).hasMatch();
        EXPECT_TRUE(after.contains("\nThrottleDownloadRate=16\n") || refusedLater)
            << "the option was not written";
        EXPECT_TRUE(after.contains("\nWorldName_1=Arden\n")) << "the account change was not written";
        if (HasFailure())
            return;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("%zu damages of %zu (%d kept byte for byte) in %lld ms\n", damages.size(), all.size(), kept,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, int(damages.size())) << "a damage that changes a value only is written";
    EXPECT_EQ(launcher.End(), 0);
}

// The same rule against damage of several kinds at once, each a seeded
// random case: several bytes at several places, a damaged word (a number's
// digits, a key's name, a group's header, a value swapped for another of the
// file's, a line moved or given twice, an escape, a CR alone, NUL bytes,
// invalid UTF-8, a byte order mark in the middle, a very long line), a
// byte order mark before Latin-1 or UTF-8 without one; on the launcher's own
// file, the same with the mark and UTF-8 names, and the same with CR LF.
// Each case makes two of the changes a launcher makes (an account added,
// moved, a world chosen, an agreement accepted, the options saved, a proxy
// set), with a new start between them. The oracle is the table's: every
// line neither change concerns is in the file with its value, in its section
// or its account's group, or the file is kept byte for byte and the log
// names a line. Before, an account name the damage made the same as
// another's (in any letter case: a flipped bit, or a blank at its end) was
// merged into one at the next account change, and the other group's worlds
// and agreements were gone without a word; so was an account group that a
// damaged group number had put after a gap, once a later change filled the
// gap and the next one merged it.
TEST_F(UserSettingsDamageTest, SeveralDamagesAtOnceKeepEveryLineUnderEveryChange)
{
    const char* fullText = std::getenv("ELD_SETTINGS_DAMAGE_FULL");
    const bool full = fullText != nullptr && std::string(fullText) == "1";
    const char* seedText = std::getenv("ELD_SETTINGS_DAMAGE_SEED");
    const unsigned seed = seedText != nullptr ? unsigned(std::strtoul(seedText, nullptr, 0)) : 98u;
    const int cases = full ? 6000 : 240;
    std::mt19937 random(seed);
    const auto pick = [&random](int n) { return n <= 0 ? 0 : int(random() % unsigned(n)); };

    QByteArray marked = kRealisticIni;
    marked.replace("UserName=alice", "UserName=J\xc3\xb6rg")
        .replace("WorldName_1=Arden", "WorldName_1=\xc3\x86rden");
    marked.prepend("\xef\xbb\xbf");
    QByteArray crlf = kRealisticIni;
    crlf.replace("\n", "\r\n");
    const QByteArray bases[] = {kRealisticIni, marked, crlf};

    // The changes, and the lines of the file each concerns (by the oracle's
    // reading: an account's group is known by its name, in any letter case).
    struct Change {
        const char* command;
        std::function<bool(const OracleLine&)> concerned;
    };
    const auto user = [](const OracleLine& line, const char* name) {
        return line.where.toLower() == QByteArray("user ") + name;
    };
    const auto keyStarts = [](const OracleLine& line, std::initializer_list<const char*> prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(),
            [&line](const char* prefix) { return line.key.startsWith(prefix); });
    };
    const auto nothing = [](const OracleLine&) { return false; };
    const std::vector<Change> changes = {
        {"recent bob", nothing},
        {"recent dave", nothing},
        {"world carol Arden",
            [&](const OracleLine& l) {
                return user(l, "carol") && keyStarts(l, {"WorldName_", "LastPlayed_"});
            }},
        {"world alice Gloam",
            [&](const OracleLine& l) {
                return user(l, "alice") && keyStarts(l, {"WorldName_", "LastPlayed_"});
            }},
        {"world erin Hollow", nothing},
        {"ack bob legal-privacy-txt",
            [&](const OracleLine& l) {
                return user(l, "bob") && keyStarts(l, {"UserFileName_", "UserAckTime_"});
            }},
        {"ack frank legal-eula-txt", nothing},
        {"option 23",
            [](const OracleLine& l) {
                return l.where == "section [Launcher]" && l.key == "ThrottleDownloadRate";
            }},
        {"proxy other.example:8080 n3w-pw",
            [&](const OracleLine& l) {
                return l.where == "section [HttpProxy]" &&
                    (l.key == "HttpProxy" || l.key == "HttpProxyAccess" || l.key == "HttpProxyAuthenticate" ||
                        l.key == "HttpProxyUsername" || l.key == "HttpProxyPassword");
            }},
    };

    // Where the words of a text lie: runs matching `pattern` (its first group
    // when it has one).
    const auto spans = [](const QByteArray& text, const char* pattern) {
        std::vector<std::pair<int, int>> found;
        const QRegularExpression expression(
            QString::fromLatin1(pattern), QRegularExpression::MultilineOption);
        const QString latin = QString::fromLatin1(text);
        for (auto match = expression.globalMatch(latin); match.hasNext();) {
            const QRegularExpressionMatch each = match.next();
            const int group = expression.captureCount() > 0 ? 1 : 0;
            found.emplace_back(int(each.capturedStart(group)), int(each.capturedLength(group)));
        }
        return found;
    };
    // One of them at random; the text's start when there is none.
    const auto spot = [&](const std::vector<std::pair<int, int>>& found) {
        return found.empty() ? std::pair<int, int>(0, 0) : found[size_t(pick(int(found.size())))];
    };
    const auto replaceOne = [&](QByteArray& text, const char* pattern, const QByteArray& by) {
        const auto found = spans(text, pattern);
        if (found.empty())
            return;
        const auto [at, length] = spot(found);
        text.replace(at, length, by);
    };
    const auto insertAt = [&](QByteArray& text, const QByteArray& what) {
        text.insert(pick(int(text.size()) + 1), what);
    };
    const auto oneOf = [&](std::initializer_list<const char*> all) {
        return QByteArray(*(all.begin() + pick(int(all.size()))));
    };
    const auto anyValue = [&](const QByteArray& text) {
        const auto [at, length] = spot(spans(text, "^[^=\\[\\r\\n]*=([^\\r\\n]*)"));
        return text.mid(at, length);
    };

    const std::function<void(QByteArray&)> damages[] = {
        // Several bytes at several places.
        [&](QByteArray& text) {
            static const char special[] = ";\\=[]\"\n\r\0%,@ #7x\xff\xc3";
            for (int spot = 1 + pick(5); spot > 0; --spot) {
                QByteArray bytes(1 + pick(3), '\0');
                for (char& byte : bytes)
                    byte = pick(2) ? special[pick(int(sizeof special) - 1)] : char(random());
                const int at = pick(int(text.size()) - 1);
                text.replace(at, std::min<int>(int(bytes.size()), int(text.size()) - at), bytes);
            }
        },
        // A number's digits.
        [&](QByteArray& text) {
            QByteArray digits =
                oneOf({"", "0", "00", "01", "99", "100", "4294967296", "-1", "9999999999999999999"});
            if (pick(2))
                digits = QByteArray::number(qulonglong(random()) % 1000000);
            replaceOne(text, "[0-9]+", digits);
        },
        // A key's name: another of the file's, or one letter off.
        [&](QByteArray& text) {
            const auto keys = spans(text, "^([^=\\[\\r\\n]+)=");
            const auto [at, length] = spot(keys);
            QByteArray key = text.mid(at, length);
            if (key.isEmpty())
                return;
            switch (pick(4)) {
            case 0: {
                const auto [from, size] = spot(keys);
                key = text.mid(from, size);
                break;
            }
            case 1: {
                const int at = pick(int(key.size()));
                key[at] = char(key.at(at) ^ 0x20);
                break;
            }
            case 2: key += char('0' + pick(10)); break;
            default: key.remove(pick(int(key.size())), 1); break;
            }
            text.replace(at, length, key);
        },
        // A group's header.
        [&](QByteArray& text) {
            const QByteArray n = QByteArray::number(pick(6));
            const QByteArray header = oneOf({"[User_", "[user_", "[User_0", "[ User_", "[User_-"}) + n +
                oneOf({"]", "]]", "", " ]", "]x"});
            const QByteArray other =
                oneOf({"[General]", "[%General]", "[Launcher]", "[HttpProxy]", "", "[]"});
            replaceOne(text, "^\\[[^\\r\\n]*", pick(3) ? header : other);
        },
        // A value swapped for another value of the file, or a name's letter
        // case, or a blank at its end (names compare folded and trimmed).
        [&](QByteArray& text) {
            switch (pick(3)) {
            case 0: replaceOne(text, "^[^=\\[\\r\\n]*=([^\\r\\n]*)", anyValue(text)); break;
            case 1: replaceOne(text, "^UserName=([^\\r\\n]*)", anyValue(text).toUpper()); break;
            default: {
                const QByteArray name = oneOf({"alice", "bob", "carol", "Bob", "ALICE", "carol ", "\"bob\""});
                replaceOne(text, "^UserName=([^\\r\\n]*)", name);
                break;
            }
            }
        },
        // A line moved elsewhere, given twice, or gone.
        [&](QByteArray& text) {
            const auto lines = spans(text, "^[^\\r\\n]+\\r?\\n");
            const auto [at, length] = spot(lines);
            const QByteArray line = text.mid(at, length);
            if (pick(3) == 0)
                text.remove(at, length);
            else if (pick(2) == 0)
                text.insert(at, line);
            const auto places = spans(text, "^");
            text.insert(spot(places).first, line);
        },
        // An escape, a quote or a form's opening.
        [&](QByteArray& text) {
            insertAt(text,
                oneOf({"\\", "\\x", "\\x4", "\\0", "\\n", "\\\r\n", "%", "%U", "%41", "%U0041", "%2F", "\"",
                    "\\\"", "@", "@@", "@ByteArray(", "@Variant(", "@DateTime(", ",", ", "}));
        },
        // A CR alone, NUL bytes, invalid UTF-8, a mark in the middle.
        [&](QByteArray& text) {
            switch (pick(5)) {
            case 0: replaceOne(text, "\\n", "\r"); break;
            case 1: insertAt(text, "\r"); break;
            case 2: insertAt(text, QByteArray(1 + pick(8), '\0')); break;
            case 3:
                insertAt(text,
                    oneOf({"\xc3", "\x80", "\xfe", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf",
                        "\xef\xbf"}));
                break;
            default: insertAt(text, "\xef\xbb\xbf"); break;
            }
        },
        // A very long line: a value, or a line of its own.
        [&](QByteArray& text) {
            const QByteArray long_(pick(2) ? 70000 : 1 + pick(4096), 'x');
            if (pick(2))
                replaceOne(text, "^[^=\\[\\r\\n]*=([^\\r\\n]*)", long_);
            else
                text.insert(spot(spans(text, "^")).first, long_ + "\n");
        },
        // The encoding: a mark before Latin-1, UTF-8 without a mark.
        [&](QByteArray& text) {
            replaceOne(text, "^[^=\\[\\r\\n]*=([^\\r\\n]*)", pick(2) ? "J\xf6rg" : "J\xc3\xb6rg");
            if (pick(2) && !text.startsWith("\xef\xbb\xbf"))
                text.prepend("\xef\xbb\xbf");
            else if (pick(2) && text.startsWith("\xef\xbb\xbf"))
                text.remove(0, 3);
        },
    };

    const auto started = std::chrono::steady_clock::now();
    Launcher launcher;
    ASSERT_EQ(launcher.Run("end"), "ended");
    int kept = 0;
    int written = 0;
    for (int n = 0; n < cases; ++n) {
        QByteArray damaged = bases[pick(3)];
        for (int each = 1 + (pick(3) == 0 ? pick(3) : 0); each > 0; --each)
            damages[pick(int(std::size(damages)))](damaged);
        const Change& first = changes[size_t(pick(int(changes.size())))];
        const Change& second = changes[size_t(pick(int(changes.size())))];
        SCOPED_TRACE("case " + std::to_string(n) + " (seed " + std::to_string(seed) + "): " + first.command +
            ", then " + second.command + ", on " + std::to_string(damaged.size()) + " bytes:\n" +
            damaged.left(4000).toStdString());
        ASSERT_TRUE(WriteIni(damaged));
        ASSERT_EQ(launcher.Run(first.command).rfind("done ", 0), 0u);
        ASSERT_EQ(launcher.Run("end"), "ended");
        ASSERT_EQ(launcher.Run(second.command).rfind("done ", 0), 0u);
        ASSERT_EQ(launcher.Run("end"), "ended");
        const QString log = QString::fromStdString(launcher.Run("log"));
        const QByteArray after = FileText();
        const bool moves =
            QByteArray(first.command).startsWith("recent") && QByteArray(second.command).startsWith("recent");
        if (after == damaged) {
            ++kept;
            // A move to the front may change nothing; a file past the read
            // bound is read as empty and never written.
            if (!moves && damaged.size() <= 4 * 1024 * 1024)
                ExpectALineNamed(damaged, log);
        } else {
            ++written;
            ExpectEveryLineKept(damaged, after,
                [&](const OracleLine& line) { return first.concerned(line) || second.concerned(line); });
        }
        if (HasFailure())
            return;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("%d cases (%d kept byte for byte, %d written) in %lld ms\n", cases, kept, written,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GT(written, 0);
    EXPECT_EQ(launcher.End(), 0);
}

// What the seeded cases above found, each as one case: the file is kept
// byte for byte at every change and the log names a line, or (for the gap)
// the group after it is never lost. An account name the damage made the
// same as another's (a flipped letter case, a blank at its end, another
// name's word) was merged into the other at the next account change: its
// worlds and agreements were gone. A group number past a gap ("[User_2]"
// become "[User_7]") was written around: the next account change left
// it where it was, the second filled the gap and the third merged it with
// the same name written anew. A key below an option the launcher sets
// ("HttpProxyUsername%2F", below "HttpProxyUsername") counted as that
// option's line, and the write gave it back as "HttpProxyUsername\=", a
// line no reading reads: the proxy's user name was gone.
TEST_F(UserSettingsDamageTest, WhatTheSeededCasesFoundKeepsTheFile)
{
    const struct {
        const char* name;
        QByteArray from;
        QByteArray to;
        std::vector<const char*> changes;
    } cases[] = {
        {"a name in another letter case", "UserName=carol", "UserName=BOB", {"world bob Arden"}},
        {"a name with a blank at its end", "UserName=carol", "UserName=\"bob \"", {"recent alice"}},
        {"a group number past a gap", "[User_2]", "[User_7]",
            {"world carol Arden", "recent dave", "recent erin", "recent frank", "recent gina", "recent hal"}},
        {"a key below an option set", "HttpProxyUsername=player", "HttpProxyUsername%2F=player",
            {"proxy other.example:8080 n3w-pw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray damaged = kRealisticIni;
        ASSERT_TRUE(damaged.contains(c.from));
        damaged.replace(c.from, c.to);
        ASSERT_TRUE(WriteIni(damaged));
        QString log;
        for (const char* change : c.changes) {
            Launcher launcher;
            ASSERT_EQ(launcher.Run(change).rfind("done ", 0), 0u);
            ASSERT_EQ(launcher.Run("end"), "ended"); // an option is written at the latest here
            log += QString::fromStdString(launcher.Run("log"));
            ASSERT_EQ(launcher.End(), 0);
        }
        const QByteArray after = FileText();
        if (after == damaged) {
            ExpectALineNamed(damaged, log);
            continue;
        }
        // Only the gap lets a write through; the group after it stays whole
        // (carol's agreement, and her worlds but the one chosen).
        ExpectEveryLineKept(damaged, after, [](const OracleLine& line) {
            return line.where == "user carol" &&
                (line.key.startsWith("WorldName_") || line.key.startsWith("LastPlayed_"));
        });
        EXPECT_TRUE(QByteArray(c.from).startsWith("[User_")) << after.toStdString();
    }
}

// A file with a UTF-8 byte order mark (an editor put it there) and values
// past ASCII, through three starts, each with a change that writes it (an
// account change, an option save, one more account): the values stay, as
// another program (QSettings) reads them too. Before, the first write
// dropped the mark and wrote UTF-8, and the next start read it as Latin-1:
// "JÃ¶rg", for good.
TEST_F(UserSettingsDamageTest, AFileReadWithTheMarkKeepsItsValuesThroughThreeStarts)
{
    const QByteArray marked = "\xef\xbb\xbf[HttpProxy]\n"
                              "HttpProxy=proxy.example:3128\n"
                              "HttpProxyPassword=p\xc3\xa4sswort\n"
                              "\n"
                              "[User_1]\n"
                              "LastPlayed_1=2026-03-01T10:00:00\n"
                              "UserName=J\xc3\xb6rg\n"
                              "WorldName_1=\xc3\x86r\xc3\xb8\n";
    ASSERT_TRUE(WriteIni(marked));
    const char* const changes[] = {"recent bob", kOptionSave, "recent carol"};
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        Launcher launcher;
        EXPECT_EQ(launcher.Run(change).rfind("done ", 0), 0u);
        EXPECT_EQ(launcher.Run("log"), "log") << "nothing refused";
        ASSERT_EQ(launcher.End(), 0);
        const QByteArray text = FileText();
        EXPECT_TRUE(text.startsWith("\xef\xbb\xbf")) << "the mark was dropped";
        EXPECT_TRUE(text.contains("\nUserName=J\xc3\xb6rg\n")) << text.toStdString();
        QSettings settings(File(), QSettings::IniFormat);
        QStringList names;
        QString world;
        for (int n = 1; settings.contains(QStringLiteral("User_%1/UserName").arg(n)); ++n) {
            names << settings.value(QStringLiteral("User_%1/UserName").arg(n)).toString();
            if (names.last().startsWith(QLatin1Char('J')))
                world = settings.value(QStringLiteral("User_%1/WorldName_1").arg(n)).toString();
        }
        EXPECT_TRUE(names.contains(QStringLiteral("J\u00f6rg"))) << names.join(',').toStdString();
        EXPECT_EQ(world, QStringLiteral("\u00c6r\u00f8"));
        EXPECT_EQ(settings.value(QStringLiteral("HttpProxy/HttpProxyPassword")).toString(),
            QStringLiteral("p\u00e4sswort"));
    }
    EXPECT_TRUE(FileText().contains("ThrottleDownloadRate=16")) << "every change was written";
}

// One settings file in two documents folders (a hard link: the player shares
// it between two installations): a launcher on either folder writing a new
// file in its place parted them, each folder then holding its own. The
// file is not written while it has a second name: the change is kept (the
// list shows it), the log says why once, and both names keep one file with
// its bytes; once the second name is gone, the next change writes it.
TEST_F(UserSettingsDamageTest, HardLinksAcrossTwoDocumentsFoldersNeverSplitTheFile)
{
    const QByteArray text = "[User_1]\nUserName=alice\n";
    ASSERT_TRUE(WriteIni(text));
    const QString otherDocuments = m_install.Root() + QStringLiteral("/other-documents");
    ASSERT_TRUE(QDir().mkpath(otherDocuments));
    const QString otherFile = otherDocuments + QStringLiteral("/UserPreferences.ini");
    ASSERT_EQ(::link(QFile::encodeName(File()).constData(), QFile::encodeName(otherFile).constData()), 0);
    const auto inode = [](const QString& path) {
        struct stat st { };
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };

    testsupport::ProcessSetup other;
    other.extraEnvironment.push_back("XDG_DOCUMENTS_DIR=" + otherDocuments.toStdString());
    Launcher here;
    Launcher there(other);
    ASSERT_EQ(here.Loaded(), "loaded alice");
    ASSERT_EQ(there.Loaded(), "loaded alice");
    EXPECT_EQ(here.Run("recent dave"), "done dave,alice");
    EXPECT_EQ(there.Run("recent erin"), "done erin,alice");
    EXPECT_EQ(here.Run("world dave Arden"), "done dave,alice");
    const QString log = QString::fromStdString(here.Run("log"));
    EXPECT_EQ(log.count(QStringLiteral("has 2 names (hard links)")), 1) << log.toStdString();
    EXPECT_EQ(inode(File()), inode(otherFile)) << "the names were parted";
    EXPECT_EQ(FileText(), text);

    // The player removes the second name: the next change writes both of
    // this launcher's changes.
    ASSERT_TRUE(QFile::remove(otherFile));
    EXPECT_EQ(here.Run("recent alice"), "done alice,dave");
    EXPECT_TRUE(FileText().contains("UserName=dave\nWorldName_1=Arden\n")) << FileText().toStdString();
    EXPECT_EQ(here.End(), 0);
    EXPECT_EQ(there.End(), 0);
}

// Two launchers change accounts at once while something odd lies at the
// lock's name (a dangling link), and the first to find it is slow to remove
// it (300 ms between its look and its removal): the second waits for it and
// takes turns, and the file ends with both launchers' accounts. Before, the
// second removed the link and took the lock, the first's late removal took
// away the second's lock file, both wrote at once and one account was lost.
TEST_F(UserSettingsDamageTest, TwoLaunchersNeverHoldTheLockAtOnceWhateverIsAtItsName)
{
    ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
    const QString lock = Documents() + QStringLiteral("/.UserPreferences.ini.lock");
    testsupport::ProcessSetup slow;
    slow.extraEnvironment.push_back("ELD_SETTINGS_REMOVAL_DELAY_MS=300");
    Launcher first(slow);
    Launcher second;
    ASSERT_EQ(first.Loaded(), "loaded alice");
    ASSERT_EQ(second.Loaded(), "loaded alice");
    (void)QFile::remove(lock);
    ASSERT_EQ(::symlink("/nonexistent/lock", QFile::encodeName(lock).constData()), 0);
    ASSERT_EQ(first.Run("recent dave"), "removing"); // the first is between its look and its removal
    const std::string secondDone = second.Run("recent erin");
    const std::string firstDone = first.ReadLine();
    // Turns in either order (the second may make the new lock file in the
    // moment between the first's removal and its own making of it): the one
    // that writes later knows the other's account.
    EXPECT_TRUE((firstDone == "done dave,alice" && secondDone == "done erin,dave,alice") ||
        (secondDone == "done erin,alice" && firstDone == "done dave,erin,alice"))
        << firstDone << " / " << secondDone;
    EXPECT_EQ(first.End(), 0);
    EXPECT_EQ(second.End(), 0);
    QSettings settings(File(), QSettings::IniFormat);
    QStringList names;
    for (int n = 1; settings.contains(QStringLiteral("User_%1/UserName").arg(n)); ++n)
        names << settings.value(QStringLiteral("User_%1/UserName").arg(n)).toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"alice", "dave", "erin"}));
}

} // namespace
