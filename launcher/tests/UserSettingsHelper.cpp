// A second launcher's player settings, for the tests of several launchers on
// one settings file: opens the file as the launcher does (HOME and XDG_* from
// the environment, no document folder), prints "loaded" and the account
// names, then runs one command per line of its input and prints "done" and
// the names after each:
//   recent USER          UserSettings::MakeAccountMostRecent
//   world USER WORLD     UserSettings::SetLastPlayedWorld
//   ack USER FILE        UserSettings::SetAgreementAcknowledged (now)
//   save                 UserSettings::Save
// Names are separated by ","; an unknown command ends it with status 2.

#include "core/UserSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QTextStream>

namespace {

void Report(QTextStream& out, const char* what)
{
    out << what << ' ' << UserSettings::GetUserNames().join(QLatin1Char(',')) << '\n';
    out.flush();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream in(stdin);
    QTextStream out(stdout);
    Report(out, "loaded");
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString command = words.value(0);
        if (command == QLatin1String("recent") && words.size() == 2)
            UserSettings::MakeAccountMostRecent(words[1]);
        else if (command == QLatin1String("world") && words.size() == 3)
            UserSettings::SetLastPlayedWorld(words[1], words[2]);
        else if (command == QLatin1String("ack") && words.size() == 3)
            UserSettings::SetAgreementAcknowledged(words[1], words[2], QDateTime::currentDateTime());
        else if (command == QLatin1String("save") && words.size() == 1)
            UserSettings::Save();
        else
            return 2;
        Report(out, "done");
    }
    UserSettings::Save();
    return 0;
}
