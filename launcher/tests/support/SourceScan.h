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
#include <map>
#include <string>
#include <vector>

// Calls `visit` with each source's path relative to `root` and its text;
// returns how many sources were read (-1 when one could not be read).
int ForEachLauncherSource(
    const QString& root, const std::function<void(const QString& file, const QString& text)>& visit);

// `text` without its comments (and, unless `keepStrings`, without the text
// of its string and character literals; with it, without their escape
// sequences), newlines kept so that offsets still give line numbers: what a
// scan reads so that no comment, string or line break hides a call or fakes
// one (testsupport::CompactCode).
QString CodeOf(const QString& text, bool keepStrings);

// "file:line: match" of each match of `pattern` anywhere in `text`, a match
// over several lines included.
std::vector<std::string> Matches(const QString& file, const QString& text, const QRegularExpression& pattern);

// "file:line: text" of each line of `text` that `pattern` matches.
std::vector<std::string> MatchingLines(
    const QString& file, const QString& text, const QRegularExpression& pattern);

// The symbols of each object of a static library, read from the lines of
// `nm -A -C` ("<library>:<object>:<address> <type> <symbol>"): the
// symbol scans read the launcher library's compiled code this way.
std::map<std::string, std::vector<std::string>> ObjectSymbols(const std::string& nmOutput);

// The symbols each object of the static library `library` refers to
// (`undefined`) or defines, as the `nm` program at `nm` lists them; empty,
// with *error (when given) saying why, when nm fails.
std::map<std::string, std::vector<std::string>> LibrarySymbols(
    const std::string& nm, const std::string& library, bool undefined, std::string* error = nullptr);
