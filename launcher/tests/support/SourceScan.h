#pragma once
// What the scan tests read: the launcher's own sources (every *.cpp and *.h
// below the launcher folder but its tests), to show that no source goes
// around one of its doors (the request module, the XML reader, the picture
// decoder).
//
//     const int read = ForEachLauncherSource(ELD_LAUNCHER_SOURCE_DIR, [](const QString& file, const QString&
//     text) {
//         for (const std::string& where : MatchingLines(file, text, pattern)) ADD_FAILURE() << where;
//     });

#include <QRegularExpression>
#include <QString>

#include <functional>
#include <string>
#include <vector>

// Calls `visit` with each source's path relative to `root` and its text;
// returns how many sources were read (-1 when one could not be read).
int ForEachLauncherSource(
    const QString& root, const std::function<void(const QString& file, const QString& text)>& visit);

// "file:line: text" of each line of `text` that `pattern` matches.
std::vector<std::string> MatchingLines(
    const QString& file, const QString& text, const QRegularExpression& pattern);
