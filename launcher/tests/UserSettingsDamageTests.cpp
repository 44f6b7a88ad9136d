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
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
// its one "UserName=" line, any other block (and an account block without
// one such line) by its section line. A line that is neither a section line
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
    const QList<QByteArray> physical = PhysicalLines(text);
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
    std::vector<OracleLine> lines;
    for (Block& block : blocks) {
        const bool account =
            kAccountSection.match(QString::fromLatin1(block.section)).hasMatch() && block.users.size() == 1;
        for (OracleLine& line : block.lines) {
            line.where = account ? "user " + block.users.first() : "section " + block.section;
            lines.push_back(line);
        }
    }
    return lines;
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
    static const QRegularExpression kNamed(
        QStringLiteral("were not saved: .*line (\\d+) would not be written back as it stands"));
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
        const std::vector<OracleLine> lines = OracleLines(damaged);

        if (after == damaged) {
            ++kept;
            const QRegularExpressionMatch named = kNamed.match(log);
            ASSERT_TRUE(named.hasMatch()) << "kept without a word: " << log.toStdString();
            // A line of the file that holds something (not always the one
            // damaged: a quote opened there hides the lines after it).
            const int line = named.captured(1).toInt();
            EXPECT_GE(line, 1);
            EXPECT_FALSE(PhysicalLines(damaged).value(line - 1).isEmpty()) << "no line named: " << line;
            continue;
        }
        std::set<std::pair<QByteArray, QByteArray>> written;
        for (const OracleLine& line : OracleLines(after))
            written.insert({line.where, line.text});
        for (const OracleLine& line : lines) {
            const bool concerned = line.where == "user carol" ||
                (line.where == "section [Launcher]" && line.key == "ThrottleDownloadRate");
            if (concerned)
                continue;
            EXPECT_FALSE(line.odd) << "line " << line.number << " (\"" << line.text.toStdString()
                                   << "\") was dropped";
            EXPECT_TRUE(written.count({line.where, line.text}) == 1)
                << "line " << line.number << " (\"" << line.text.toStdString() << "\", "
                << line.where.toStdString() << ") was lost; the file now reads:\n"
                << after.toStdString();
        }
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
    EXPECT_EQ(first.ReadLine(), "done dave,alice");
    EXPECT_EQ(secondDone, "done erin,dave,alice");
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
