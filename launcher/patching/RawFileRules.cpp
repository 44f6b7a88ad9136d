#include "patching/RawFileRules.h"

#include "core/Config.h"
#include "platform/ModuleNames.h"
#include "platform/SelfPatch.h"
#include "services/GameClientStarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

namespace {

// One part of a name as a file system may take it (as the patch client
// compares list names): composed, upper-cased then case-folded (so "ß" is
// "ss" and the dotless i meets "i"), the dots and blanks that end it
// dropped.
QString Folded(const QString& part)
{
    QString folded = part.normalized(QString::NormalizationForm_C)
                         .toUpper()
                         .toCaseFolded()
                         .normalized(QString::NormalizationForm_C);
    while (folded.endsWith(QLatin1Char('.')) || folded.endsWith(QLatin1Char(' ')))
        folded.chop(1);
    return folded;
}

QStringList FoldedParts(const QString& name)
{
    QString slashed = name;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts;
    for (const QString& part : slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts << Folded(part);
    return parts;
}

// The parts of `path` below the launcher folder (the current folder), folded;
// empty when it does not lie there.
QStringList PartsInLauncherFolder(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QString relative = QDir::current().relativeFilePath(QDir::cleanPath(path));
    if (relative.startsWith(QLatin1String("../")) || relative == QLatin1String("..") ||
        QDir::isAbsolutePath(relative))
        return {};
    return FoldedParts(relative);
}

// Whether `parts` is `owned` or lies below it.
bool IsOrBelow(const QStringList& parts, const QStringList& owned)
{
    if (owned.isEmpty() || parts.size() < owned.size())
        return false;
    for (int i = 0; i < owned.size(); ++i) {
        if (parts.at(i) != owned.at(i))
            return false;
    }
    return true;
}

QString ModuleFile(std::string_view designName)
{
    const char* file = platform::ModuleFileName(designName);
    return file != nullptr ? Folded(QString::fromUtf8(file)) : QString();
}

} // namespace

RawFileRules::RawFileRules()
    : m_configuration(PartsInLauncherFolder(Config::GetConfigFilePath())),
      m_program(PartsInLauncherFolder(QCoreApplication::applicationFilePath()))
{
    const QString client = GameClientStarter::ConfiguredClientProgram();
    if (!client.isEmpty() && !QDir::isAbsolutePath(client))
        m_client = FoldedParts(client);
}

bool RawFileRules::NamesOneFile(const QString& name)
{
    const QStringList parts = FoldedParts(name);
    return !parts.isEmpty() && !parts.contains(QString());
}

QString RawFileRules::Owner(const QString& name) const
{
    const QStringList parts = FoldedParts(name);
    if (parts.isEmpty())
        return QString();
    const QString& last = parts.last();
    const bool top = parts.size() == 1;

    const QString configuration = QStringLiteral("it is the launcher's configuration");
    if (IsOrBelow(parts, m_configuration) ||
        (top &&
            (last.endsWith(QLatin1String(".launcherconfig")) || last.endsWith(QLatin1String(".config")) ||
                last == QLatin1String("qt.conf"))))
        return configuration;

    const QString program = QStringLiteral("it is a program of the launcher or the game");
    if (last.endsWith(QLatin1String(".so")) || last.contains(QLatin1String(".so.")))
        return program;
    if (top) {
        for (std::string_view module :
            {platform::kFettleModuleName, platform::kKvxFettleModuleName, platform::kRenewerModuleName,
                platform::kRundll32ModuleName, platform::kLauncherModuleName}) {
            if (last == ModuleFile(module))
                return program;
        }
    }
    if (IsOrBelow(parts, m_program) || IsOrBelow(parts, m_client))
        return program;

    if (last.endsWith(QLatin1String(".dat")) || last.endsWith(QLatin1String(".datx")))
        return QStringLiteral("it is a game data archive");

    const QString first = parts.first();
    const QString patchClient = QStringLiteral("it belongs to the patch client");
    for (const char* folder : {"forward", "tmp", "backup", "bindat"}) {
        if (first == QLatin1String(folder))
            return patchClient;
    }
    if (top && last == QLatin1String("patchcache.bin"))
        return patchClient;

    for (const char* own : {platform::kSelfPatchRecordName, platform::kSelfPatchRecordTemporaryName,
             platform::kSelfPatchLockName, platform::kSelfPatchKeepFolderName}) {
        if (first == Folded(QString::fromUtf8(own)))
            return QStringLiteral("it belongs to the self-patcher");
    }

    const QString downloads = QStringLiteral("it belongs to the launcher's downloads");
    if (first == QLatin1String("downloading") || last.endsWith(QLatin1String(".joining")) ||
        last.contains(QLatin1String(".placing-")) || (top && last == Folded(kRawDownloadLockName)))
        return downloads;
    return QString();
}
