// HResultToUserText against the fixture list of all 91 texts (a data file,
// kept apart from the code's table), the fall-backs and Win32ErrorToText.

#include "core/LauncherUtils.h"

#include <QFile>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Each fixture line is a hexadecimal code, a tab and the expected text; every row is checked on
// its own, so one wrong row does not stop the rest.
TEST(HResultToUserText, EveryRowOfTheFixtureTable)
{
    QFile fixture(QStringLiteral(ELD_HRESULT_FIXTURE));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly | QIODevice::Text));
    QSet<quint32> codes;
    while (!fixture.atEnd()) {
        // chopped(1) drops the newline that readLine keeps, so every line of the fixture, the last
        // included, must end in one.
        const QString line = QString::fromUtf8(fixture.readLine()).chopped(1);
        const QStringList fields = line.split(QLatin1Char('\t'));
        ASSERT_EQ(fields.size(), 2) << line.toStdString();
        bool ok = false;
        const quint32 code = fields[0].toUInt(&ok, 16);
        ASSERT_TRUE(ok) << line.toStdString();
        // The set keeps distinct codes only, so a duplicated row does not count twice towards the
        // 91.
        codes.insert(code);
        EXPECT_EQ(HResultToUserText(MakeHResult(code)), fields[1]) << fields[0].toStdString();
    }
    EXPECT_EQ(codes.size(), 91);
}

TEST(HResultToUserText, FallbacksAndOddRows)
{
    const struct {
        quint32 code;
        const char* text;
    } cases[] = {
        {0x8004F001u, "Unknown error: 0x8004f001"},
        {0x8004F002u, "Unknown error: 0x8004f002"},
        {0x80044132u, "The server answered with HTTP status 306. (0x80044132)"},
        {0x800441A0u, "The server answered with HTTP status 416. (0x800441a0)"},
        // The transfer library's errors a patch run meets.
        {0x80043012u, "The download ended before the whole file arrived. (0x80043012)"},
        {0x8004301Cu,
            "The server did not answer in time, or sent too slowly; the connection was given up. "
            "(0x8004301c)"},
        {0x80043038u, "Receiving data from the server failed. (0x80043038)"},
        {0x80043063u, "A network transfer failed (transfer error 99). (0x80043063)"},
        {0x8004200Cu, "The network layer failed (error 12). (0x8004200c)"},
        {0x80044133u, "HTTP 306 - Redirect with method"},
        {0xFFFFFFFFu, "Unknown error: 0xffffffff"},
        {0x00001234u, "Unknown error: 0x    1234"},
        {0u, "Unknown error: 0x       0"},
        {7u, "The storage control blocks were destroyed.\r\n(0x       7)"},
        {5u, "Unknown error: 0x       5"},
        // Windows-facility codes with a known Windows text get that text.
        {0x80070005u, "Access is denied.\r\n(0x80070005)"},
        {0x80070070u, "There is not enough space on the disk.\r\n(0x80070070)"},
        {0x80071092u, "System error 4242. (0x80071092)"},
        {0x800700B7u, "Cannot create a file when that file already exists.\r\n(0x800700b7)"},
        {0x8004F00Eu, "There was an error decrypting a patch file."},
    };
    for (const auto& c : cases) {
        const QString text = HResultToUserText(MakeHResult(c.code));
        EXPECT_EQ(text, QString::fromLatin1(c.text)) << std::hex << c.code;
        // Codes above 0x7FFFFFFF, such as 0xFFFFFFFF, would read as negative if formatted signed;
        // this checks that no "Unknown" text carries a minus sign.
        EXPECT_FALSE(text.contains(QLatin1Char('-')) && text.startsWith(QLatin1String("Unknown")))
            << "negative codes are formatted unsigned";
    }
    // These two codes must map to the same text, whatever that text is.
    EXPECT_EQ(HResultToUserText(MakeHResult(0x80042001u)), HResultToUserText(MakeHResult(0x80042003u)));
}

TEST(Win32ErrorToText, SystemTextThenBlankPaddedCode)
{
    // The code is printed in hexadecimal, padded with blanks to eight columns: 5 becomes "0x"
    // followed by seven blanks and "5".
    EXPECT_EQ(Win32ErrorToText(5), QStringLiteral("Access is denied.\r\n(0x       5)"));
    EXPECT_TRUE(Win32ErrorToText(5).endsWith(QStringLiteral("(0x       5)")));
    EXPECT_EQ(Win32ErrorToText(0x80070005u), QStringLiteral("Access is denied.\r\n(0x80070005)"));
    // 183 is 0xb7, so two hex digits follow six blanks.
    EXPECT_EQ(Win32ErrorToText(183),
        QStringLiteral("Cannot create a file when that file already exists.\r\n(0x      b7)"));
    EXPECT_EQ(Win32ErrorToText(4242), QStringLiteral("Unknown win32 error: 4242"));
    // The low 16 bits of 0x80071092 are 0x1092, which is 4242, so this gives the same decimal text
    // as a plain 4242; 0x80070005 above likewise takes the text for 5 but prints the whole value.
    EXPECT_EQ(Win32ErrorToText(0x80071092u), QStringLiteral("Unknown win32 error: 4242"));
}

} // namespace
