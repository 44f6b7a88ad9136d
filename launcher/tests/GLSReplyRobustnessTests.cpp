// The game-services reply reading on any bytes (docs/fuzzing.md): the seed
// corpus in data/gls_reply with the outcome each seed must have, then every
// truncation and seeded mutations of each seed, all through the harness the
// fuzz target runs, which checks what must hold whatever the bytes.

#include "GlsReplyHarness.h"
#include "QtPrinters.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "core/Config.h"
#include "core/UserSettings.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <random>

namespace {

// Every file in this directory is a seed, and both tests list it afresh. The seed table must have
// exactly one row per file.
const QString kCorpus = QStringLiteral(ELD_GLS_REPLY_CORPUS);
// Login text that the table expects to match whole. It applies to seeds that parse but give no
// successful login, such as the fault, refresh, take and other-prefix seeds.
const QString kWrongCredentials = QStringLiteral(
    "The username and/or password provided is incorrect.  Please try again.\nUsername and password are case "
    "sensitive.");
// A parser error text follows this prefix, so rows use it with a trailing "*" and match only the
// start.
const QString kUnreadable = QStringLiteral("Failed to read authentication response [err: ");
// Refresh outcome for every seed that carries no refresh ticket. Only the two refresh seeds differ
// from it.
const QString kRefreshFailed = QStringLiteral("Error refreshing authentication ticket");
const QString kUnreadableTake = QStringLiteral("Failed to read number taken response [err: ");
// Queue outcome for seeds that parse but have no usable take reply, including the garbled-number
// seed.
const QString kUnparsed = QStringLiteral("Could not parse response");

class GlsReplyRobustness : public ::testing::Test {
protected:
    // The game and data-centre game names are both set to "NIMRA". The "No subscription for NIMRA
    // found" row relies on that name.
    void SetUp() override
    {
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        UserSettings::ResetForTest();
        Config::SetValue(QStringLiteral("GameName"), QStringLiteral("NIMRA"), false);
        Config::SetValue(QStringLiteral("DataCenter.GameName"), QStringLiteral("NIMRA"), false);
    }
    // Resets user settings again, so nothing set while feeding replies carries into the next test.
    void TearDown() override { UserSettings::ResetForTest(); }

    // EXPECT rather than ASSERT, so a missing seed is reported by name and the test goes on with
    // whatever readAll returns.
    static QByteArray Seed(const QString& name)
    {
        QFile file(kCorpus + QLatin1Char('/') + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return file.readAll();
    }

    // The harness collects each broken rule as a text in violations. They are joined with " | "
    // into one failure message tagged with `what`.
    static void ExpectSound(const GlsReplyOutcome& outcome, const std::string& what)
    {
        EXPECT_TRUE(outcome.violations.isEmpty())
            << what << ": " << outcome.violations.join(" | ").toStdString();
    }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
};

TEST_F(GlsReplyRobustness, SeedsHaveTheirOutcome)
{
    struct Case {
        const char* file;
        bool accepted; // the body check lets it through
        // A trailing "*" makes the row a prefix: the star is chopped and the outcome only has to
        // start with the rest.
        QString login; // "ok", a failure text, or a prefix ending in "*"
        QString refresh;
        QString queue;
    };
    // The DOCTYPE seeds fail the body check, and both the authentication and the take readers
    // report the same declaration error as a prefix.
    const QString docType = kUnreadable + QStringLiteral("Document type declarations are not accepted]*");
    const QString takeDocType =
        kUnreadableTake + QStringLiteral("Document type declarations are not accepted]*");
    const Case cases[] = {
        {"login_one_subscription.xml", true, "ok", kRefreshFailed, kUnparsed},
        {"login_nested_and_foreign.xml", true, "ok", kRefreshFailed, kUnparsed},
        {"login_utf16.xml", true, "ok", kRefreshFailed, kUnparsed},
        {"login_no_subscriptions.xml", true, "No subscription for NIMRA found", kRefreshFailed, kUnparsed},
        {"login_other_prefix.xml", true, kWrongCredentials, kRefreshFailed, kUnparsed},
        {"fault.xml", true, kWrongCredentials, kRefreshFailed, kUnparsed},
        {"refresh.xml", true, kWrongCredentials, "ok: T2", kUnparsed},
        {"refresh_empty.xml", true, kWrongCredentials, "ok: ", kUnparsed},
        {"doctype.xml", false, docType, kRefreshFailed, takeDocType},
        {"doctype_utf16.xml", false, docType, kRefreshFailed, takeDocType},
        {"not_xml.txt", true, kUnreadable + "*", kRefreshFailed, kUnreadableTake + "*"},
        {"empty.txt", true, kUnreadable + "*", kRefreshFailed, kUnreadableTake + "*"},
        {"take_in_line.xml", true, kWrongCredentials, kRefreshFailed, "in line: Position 10"},
        {"take_ready.xml", true, kWrongCredentials, kRefreshFailed, "ready"},
        {"take_without_result.xml", true, kWrongCredentials, kRefreshFailed, "in line: Position 10"},
        {"take_refused.xml", true, kWrongCredentials, kRefreshFailed,
            "Failed to queue for server (80004005)\n"},
        {"take_garbled_number.xml", true, kWrongCredentials, kRefreshFailed, kUnparsed},
    };
    // Comparing the file count with the table makes a new seed without a row fail here.
    const QStringList files = QDir(kCorpus).entryList(QDir::Files);
    EXPECT_EQ(files.size(), static_cast<int>(std::size(cases))) << "every seed has its row";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const GlsReplyOutcome outcome = FeedGlsReply(Seed(QString::fromUtf8(c.file)));
        ExpectSound(outcome, c.file);
        EXPECT_EQ(outcome.bodyAccepted, c.accepted);
        // For example, kUnreadable + "*" matches any "Failed to read authentication response [err:
        // ..." text, whatever error follows.
        if (c.login.endsWith(QLatin1Char('*')))
            EXPECT_TRUE(outcome.login.startsWith(c.login.chopped(1))) << outcome.login.toStdString();
        else
            EXPECT_EQ(outcome.login, c.login);
        // Refresh outcomes never use the "*" form, so they are always compared whole.
        EXPECT_EQ(outcome.refresh, c.refresh);
        if (c.queue.endsWith(QLatin1Char('*')))
            EXPECT_TRUE(outcome.queue.startsWith(c.queue.chopped(1))) << outcome.queue.toStdString();
        else
            EXPECT_EQ(outcome.queue, c.queue);
    }
}

TEST_F(GlsReplyRobustness, TruncationsAndMutationsKeepTheRules)
{
    // A fixed seed makes every mutation repeatable, so the seed name and round in a failure
    // message are enough to replay it.
    std::mt19937 random(20261214);
    int inputs = 0;
    for (const QString& name : QDir(kCorpus).entryList(QDir::Files)) {
        const QByteArray seed = Seed(name);
        // Feeds every proper prefix, from the empty one up to one byte short. The whole seed is
        // already fed by the first test.
        for (int length = 0; length < seed.size(); ++length) {
            ExpectSound(
                FeedGlsReply(seed.left(length)), name.toStdString() + " cut at " + std::to_string(length));
            ++inputs;
        }
        // Skipped for an empty seed, so the modulo by the size below never divides by zero.
        for (int round = 0; round < 100 && !seed.isEmpty(); ++round) {
            QByteArray mutated = seed;
            // Between one and four edits per round.
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const int at = static_cast<int>(random() % static_cast<unsigned>(mutated.size()));
                // Three edit kinds: overwrite a byte with a random value, insert one of the 12
                // characters of "<!DOCTYPE x>" (index 0 to 11), or remove 1 to 8 bytes starting at
                // `at`. A removal running past the end stops at the end.
                switch (random() % 3) {
                case 0: mutated[at] = static_cast<char>(random() & 0xff); break;
                case 1: mutated.insert(at, "<!DOCTYPE x>"[random() % 12]); break;
                default: mutated.remove(at, 1 + static_cast<int>(random() % 8)); break;
                }
                // Stops once removals empty the buffer, since the next position would take a
                // modulo by zero.
                if (mutated.isEmpty())
                    break;
            }
            ExpectSound(FeedGlsReply(mutated), name.toStdString() + " mutation " + std::to_string(round));
            ++inputs;
        }
    }
    // Each non-empty seed adds 100 mutations plus its truncations. A missing or nearly empty
    // corpus therefore falls short of this count.
    EXPECT_GT(inputs, 1000);
}

} // namespace
