#pragma once
// The stand-in game client (tests/support, target eld_test_game_client) for
// launcher tests: copies of it in an install folder, and what it recorded
// about how it was started.
//
//     ScopedEnv record("ELD_TEST_GAME_CLIENT_RECORD", path);
//     ASSERT_TRUE(GameClientStandIn::InstallAs(folder + "/nimraclient"));
//     ... the launcher starts it ...
//     GameClientStandIn::Record seen;
//     ASSERT_TRUE(GameClientStandIn::WaitForRecord(path, seen));

#include <QMap>
#include <QString>
#include <QStringList>

namespace GameClientStandIn {

// What the stand-in recorded.
struct Record {
    QStringList arguments; // without the program
    QString workingFolder;
    QMap<QString, QString> environment;
};

// The built stand-in.
QString ProgramPath();
// Copies the stand-in (never a symbolic link: a locator looks at the real
// executable) to `path`, creating its folder. False on failure.
bool InstallAs(const QString& path);
// Runs the event loop until the record file at `path` exists (at most
// `timeoutMs`), then reads it. False when none came or it is not a record.
bool WaitForRecord(const QString& path, Record& record, int timeoutMs = 10000);

} // namespace GameClientStandIn
