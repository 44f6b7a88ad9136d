// The transfer requests' reply reading on any bytes (docs/fuzzing.md): the
// seed corpus in data/transfer_reply with the outcome each seed must have,
// then every truncation and seeded mutations of each seed, all through the
// harness the fuzz target runs, which checks what must hold whatever the
// bytes.

#include "QtPrinters.h"
#include "TestApplication.h"
#include "TransferReplyHarness.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const QString kCorpus = QStringLiteral(ELD_TRANSFER_REPLY_CORPUS);

QByteArray Seed(const QString& name)
{
    QFile file(kCorpus + QLatin1Char('/') + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

void ExpectSound(const TransferReplyOutcome& outcome, const std::string& what)
{
    EXPECT_TRUE(outcome.violations.isEmpty()) << what << ": " << outcome.violations.join(" | ").toStdString();
}

TEST(TransferReplyRobustness, SeedsHaveTheirOutcome)
{
    TestApplication();
    const QStringList nothing;
    const QStringList ended{QStringLiteral("characters")};
    const QStringList zero{QStringLiteral("balance 0 0")};
    // A reply without a configuration, or that does not say the order was
    // queued, is a failure of that request.
    const QStringList noConfiguration{
        QStringLiteral("failure: The transfer service sent no transfer configuration.")};
    const QStringList notQueued{QStringLiteral("failure: Failed to queue transfer.")};
    struct Case {
        const char* file;
        QStringList configuration, characters, balance, migrate, stored;
    };
    const std::vector<Case> cases = {
        {"characters.xml", noConfiguration, ended, zero, notQueued,
            {QStringLiteral("solo1: Ivo/11"), QStringLiteral("solo2: Ada/14")}},
        {"characters_unclosed.xml", noConfiguration,
            {QStringLiteral("failure: FAILURE retreiving characters.  ERROR: oops"),
                QStringLiteral("characters")},
            {QStringLiteral("failure: oops"), QStringLiteral("balance 0 0")},
            {QStringLiteral("failure: oops")}, nothing},
        {"balance.xml", noConfiguration, ended,
            {QStringLiteral("failure: Failed to parse Token Balance [2.5]"),
                QStringLiteral("email p@example.org"), QStringLiteral("balance 1500 0")},
            notQueued, nothing},
        {"migrate_refused.xml", noConfiguration, ended, zero,
            {QStringLiteral("queued 0"), QStringLiteral("failure: Failed to queue transfer.")}, nothing},
        {"configuration_cdata.xml", {QStringLiteral("configuration 8")}, ended, zero, notQueued, nothing},
        {"configuration_escaped.xml", {QStringLiteral("configuration 10")}, ended, zero, notQueued, nothing},
        // Refused before any reader sees it: read as empty.
        {"doctype.xml", noConfiguration, ended, zero, notQueued, nothing},
        {"empty.txt", noConfiguration, ended, zero, notQueued, nothing},
        {"not_xml.txt", noConfiguration, ended, zero, notQueued, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TransferReplyOutcome outcome = FeedTransferReply(Seed(QString::fromLatin1(c.file)));
        ExpectSound(outcome, c.file);
        EXPECT_EQ(outcome.configuration, c.configuration);
        EXPECT_EQ(outcome.characters, c.characters);
        EXPECT_EQ(outcome.balance, c.balance);
        EXPECT_EQ(outcome.migrate, c.migrate);
        EXPECT_EQ(outcome.stored, c.stored);
    }
    EXPECT_EQ(QDir(kCorpus).entryList(QDir::Files).size(), static_cast<int>(cases.size()));
}

TEST(TransferReplyRobustness, TruncationsAndMutationsKeepTheRules)
{
    TestApplication();
    // Mutations that stress an XML reader: markup characters dropped in,
    // slices repeated (nesting, duplicate elements) or cut out.
    static const char kMarkup[] = "<>/&;]![CDATA-\"='";
    std::mt19937 random(46);
    int inputs = 0;
    for (const QString& name : QDir(kCorpus).entryList(QDir::Files)) {
        const QByteArray seed = Seed(name);
        for (int length = 0; length < seed.size(); ++length, ++inputs)
            ExpectSound(FeedTransferReply(seed.left(length)),
                name.toStdString() + " cut at " + std::to_string(length));
        for (int round = 0; round < 60 && seed.size() > 1; ++round, ++inputs) {
            QByteArray input = seed;
            for (int edit = 0; edit < 1 + static_cast<int>(random() % 3) && input.size() > 1; ++edit) {
                const int at = static_cast<int>(random() % static_cast<unsigned>(input.size()));
                const int span = 1 + static_cast<int>(random() % 40);
                switch (random() % 3) {
                case 0: input.insert(at, kMarkup[random() % (sizeof(kMarkup) - 1)]); break;
                case 1: input.insert(at, input.mid(at, span)); break;
                default: input.remove(at, span); break;
                }
            }
            ExpectSound(FeedTransferReply(input), name.toStdString() + " mutation " + std::to_string(round));
        }
    }
    EXPECT_GT(inputs, 1000);
}

} // namespace
