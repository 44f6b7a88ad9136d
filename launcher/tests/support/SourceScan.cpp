#include "SourceScan.h"

#include "testsupport/ChildProcess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sstream>

int ForEachLauncherSource(
    const QString& root, const std::function<void(const QString& file, const QString& text)>& visit)
{
    int read = 0;
    QDirIterator it(
        root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString file = QDir(root).relativeFilePath(path);
        if (file.startsWith(QLatin1String("tests/")))
            continue;
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly))
            return -1;
        visit(file, QString::fromUtf8(source.readAll()));
        ++read;
    }
    return read;
}

QString CodeOf(const QString& text, bool keepStrings)
{
    QString code;
    code.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
        if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            while (i < text.size() && text[i] != QLatin1Char('\n'))
                ++i;
            code += QLatin1Char('\n');
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            for (i += 2; i < text.size() &&
                 !(text[i] == QLatin1Char('*') && i + 1 < text.size() && text[i + 1] == QLatin1Char('/'));
                 ++i) {
                if (text[i] == QLatin1Char('\n'))
                    code += QLatin1Char('\n');
            }
            ++i;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            code += c;
            for (++i; i < text.size() && text[i] != c; ++i) {
                if (text[i] == QLatin1Char('\\'))
                    ++i;
                else if (keepStrings || text[i] == QLatin1Char('\n'))
                    code += text[i];
            }
            code += c;
        } else {
            code += c;
        }
    }
    return code;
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
        const size_t library = line.find(".a:");
        const size_t object = library == std::string::npos ? library : line.find(':', library + 3);
        if (object == std::string::npos)
            continue;
        // "[address] <type> <symbol>", the address blank for an undefined one.
        size_t at = line.find_first_not_of(' ', object + 1);
        at = line.find_first_not_of("0123456789abcdef", at);
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos || at + 2 >= line.size())
            continue;
        objects[line.substr(library + 3, object - library - 3)].push_back(line.substr(at + 2));
    }
    return objects;
}

std::map<std::string, std::vector<std::string>> LibrarySymbols(
    const std::string& nm, const std::string& library, bool undefined, std::string* error)
{
    const testsupport::ProcessResult listed =
        testsupport::RunProcess({nm, "-A", "-C", undefined ? "--undefined-only" : "--defined-only", library});
    if (listed.exitStatus != 0) {
        if (error != nullptr)
            *error = listed.output;
        return {};
    }
    return ObjectSymbols(listed.output);
}
