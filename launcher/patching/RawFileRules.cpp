#include "patching/RawFileRules.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/SuitePrograms.h"
#include "corelib/CIniFile.h"
#include "fettle/ListNames.h"
#include "platform/SelfPatch.h"
#include "services/GameClientStarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <string>

namespace {

// One part of a name as a file system may take it: its key as the patch
// client compares list names (fettle/ListNames.h), so that the two never
// differ on what a name reaches.
using suite_programs::Folded;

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

// The fixed names owned elsewhere, folded once: a list is judged name by
// name, each step of each name against all of them.
struct OwnedNames {
    QString connectionSettings; // the core library's settings file
    QStringList selfPatcher;
    QString rawDownloadLock;
};

OwnedNames FoldOwnedNames()
{
    OwnedNames folded;
    folded.connectionSettings = Folded(QString::fromUtf16(CIniFile::kDefaultFileName));
    for (const char* own : {platform::kSelfPatchRecordName, platform::kSelfPatchRecordTemporaryName,
             platform::kSelfPatchLockName, platform::kSelfPatchKeepFolderName,
             platform::kSelfPatchWorkFolderName})
        folded.selfPatcher << Folded(QString::fromUtf8(own));
    folded.rawDownloadLock = Folded(kRawDownloadLockName);
    return folded;
}

const OwnedNames& Owned()
{
    static const OwnedNames names = FoldOwnedNames();
    return names;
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
    // A name that does not convert to UTF-8 unchanged (an unpaired
    // surrogate) reaches another file than the one it spells.
    return list_names::ConvertsUnchanged(Utf16View(name)) && !list_names::HasEmptyPartKey(Utf16View(name)) &&
        !FoldedParts(name).isEmpty();
}

QString RawFileRules::Owner(const QString& name) const
{
    // A folder on the way takes the place of a file or folder of its name
    // as surely as a file would: each step of the path is judged as a name
    // of its own.
    const QStringList parts = FoldedParts(name);
    for (int depth = 1; depth <= parts.size(); ++depth) {
        const QString owner = OwnerOf(parts.mid(0, depth));
        if (!owner.isEmpty())
            return owner;
    }
    return QString();
}

QString RawFileRules::OwnerOf(const QStringList& parts) const
{
    const QString& last = parts.last();
    const bool top = parts.size() == 1;

    const QString configuration = QStringLiteral("it is the launcher's configuration");
    if (IsOrBelow(parts, m_configuration) ||
        (top &&
            (last.endsWith(QLatin1String(".launcherconfig")) || last.endsWith(QLatin1String(".config")) ||
                last == QLatin1String("qt.conf"))))
        return configuration;

    const QString program = QStringLiteral("it is a program of the launcher or the game");
    if (suite_programs::IsSharedLibraryName(last))
        return program;
    if (top && suite_programs::FoldedFileNames().contains(last))
        return program;
    if (IsOrBelow(parts, m_program) || IsOrBelow(parts, m_client))
        return program;

    // The archives, their extension files and overlays (an overlay beside
    // any installed file also keeps the patch client from checking that
    // file), each also under the name it is made by, and the dat library's
    // settings, which name the folders the archives are read from.
    QString archive = last;
    if (archive.endsWith(QLatin1String(".new")))
        archive.chop(4);
    while (archive.endsWith(QLatin1Char('.')) || archive.endsWith(QLatin1Char(' ')))
        archive.chop(1);
    if (archive.endsWith(QLatin1String(".dat")) || archive.endsWith(QLatin1String(".datx")) ||
        archive.endsWith(QLatin1String(".ovl")) || last == QLatin1String("gamedata.ini"))
        return QStringLiteral("it is a game data archive");

    const QString& first = parts.first();
    const QString patchClient = QStringLiteral("it belongs to the patch client");
    for (const char* folder : {"forward", "tmp", "backup", "bindat"}) {
        if (first == QLatin1String(folder))
            return patchClient;
    }
    // Its settings (the proxy and stall limits; the connection's), and the
    // patch cache with its save record and temporary files.
    if (last == QLatin1String("launcher.ini") || last == Owned().connectionSettings ||
        (top && last.startsWith(QLatin1String("patchcache.bin"))))
        return patchClient;

    if (Owned().selfPatcher.contains(first))
        return QStringLiteral("it belongs to the self-patcher");

    const QString downloads = QStringLiteral("it belongs to the launcher's downloads");
    if (first == QLatin1String("downloading") || last.endsWith(QLatin1String(".joining")) ||
        last.contains(QLatin1String(".placing-")) || (top && last == Owned().rawDownloadLock))
        return downloads;
    return QString();
}
