/*
 * Lets the scan tests read the launcher's sources and compiled library. ForEachLauncherSource
 * walks the source tree and hands each file to a callback, CodeOf removes comments (and optionally
 * literal text) before matching, and Matches and MatchingLines turn pattern hits into "file:line:
 * text" strings. LibrarySymbols runs nm and hands its output to ObjectSymbols, which groups the
 * symbols by object file.
 */
#include "SourceScan.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/SourceScan.h"

#include <sstream>

int ForEachLauncherSource(
    const QString& root, const std::function<void(const QString& file, const QString& text)>& visit)
{
    // The last argument is true only for the relative path "tests", the test folder left out of
    // the scan.
    const std::vector<testsupport::Source> sources = testsupport::SourcesBelow(root.toStdString(), {""},
        {".cpp", ".h"}, [](const std::string& relative) { return relative == "tests"; });
    // All reads are checked before any visit, so a failed read returns -1 without the callback
    // having seen any file.
    for (const testsupport::Source& source : sources) {
        if (!source.read)
            return -1;
    }
    for (const testsupport::Source& source : sources)
        visit(QString::fromStdString(source.file), QString::fromStdString(source.text));
    return int(sources.size());
}

QString CodeOf(const QString& text, bool keepStrings)
{
    return QString::fromStdString(testsupport::CompactCode(text.toStdString(),
        keepStrings ? testsupport::Literals::kKeepWithoutEscapes : testsupport::Literals::kBlank));
}

std::vector<std::string> Matches(const QString& file, const QString& text, const QRegularExpression& pattern)
{
    std::vector<std::string> found;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        found.push_back(file.toStdString() + ":" +
            std::to_string(text.left(match.capturedStart()).count('\n') + 1) + ": " +
            match.captured().simplified().toStdString());
    }
    return found;
}

std::vector<std::string> MatchingLines(
    const QString& file, const QString& text, const QRegularExpression& pattern)
{
    std::vector<std::string> found;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Splitting on newlines makes index i line i + 1, and a trailing newline adds one empty last
    // line.
    for (int i = 0; i < lines.size(); ++i) {
        if (pattern.match(lines[i]).hasMatch())
            found.push_back(
                file.toStdString() + ":" + std::to_string(i + 1) + ": " + lines[i].trimmed().toStdString());
    }
    return found;
}

std::map<std::string, std::vector<std::string>> ObjectSymbols(const std::string& output)
{
    std::map<std::string, std::vector<std::string>> objects;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // For "libx.a:y.o:00ab T f()", ".a:" is at 4 and the next colon is at 10, so the object is
        // "y.o". Lines without both colons are skipped.
        const size_t library = line.find(".a:");
        const size_t object = library == std::string::npos ? library : line.find(':', library + 3);
        if (object == std::string::npos)
            continue;
        // "[address] <type> <symbol>", the address blank for an undefined one.
        size_t at = line.find_first_not_of(' ', object + 1);
        // Skipping spaces, then hex digits, then spaces lands on the type letter. A blank address
        // skips nothing in the middle step.
        at = line.find_first_not_of("0123456789abcdef", at);
        at = line.find_first_not_of(' ', at);
        // The symbol starts two characters past the type letter, so a line with nothing after the
        // type is dropped.
        if (at == std::string::npos || at + 2 >= line.size())
            continue;
        objects[line.substr(library + 3, object - library - 3)].push_back(line.substr(at + 2));
    }
    return objects;
}

std::map<std::string, std::vector<std::string>> LibrarySymbols(
    const std::string& nm, const std::string& library, bool undefined, std::string* error)
{
    // -A puts the library and object names on each line for ObjectSymbols, and -C demangles the
    // names.
    const testsupport::ProcessResult listed =
        testsupport::RunProcess({nm, "-A", "-C", undefined ? "--undefined-only" : "--defined-only", library});
    if (listed.exitStatus != 0) {
        if (error != nullptr)
            *error = listed.output;
        return {};
    }
    return ObjectSymbols(listed.output);
}
