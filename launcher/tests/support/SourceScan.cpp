#include "SourceScan.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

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
