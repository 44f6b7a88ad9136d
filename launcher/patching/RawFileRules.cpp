#include "patching/RawFileRules.h"

#include "core/Config.h"
#include "corelib/CIniFile.h"
#include "platform/ModuleNames.h"
#include "platform/SelfPatch.h"
#include "services/GameClientStarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

namespace {

// Whether the code point is one a case-folding file system may pass over
// (Unicode's Default_Ignorable_Code_Point: the soft hyphen, zero-width
// joiners and spaces, direction marks, variation selectors, tags...): some
// kernels' folding dropped them, so "qt\u200b.conf" was "qt.conf" there.
bool IsDefaultIgnorable(char32_t c)
{
    static constexpr char32_t kRanges[][2] = {{0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
        {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},
        {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}};
    for (const auto& range : kRanges) {
        if (c >= range[0] && c <= range[1])
            return true;
    }
    return false;
}

QString WithoutIgnorables(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        int units = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        if (!IsDefaultIgnorable(c))
            kept.append(text.constData() + i, units);
        i += units - 1;
    }
    return kept;
}

// One part of a name as a file system may take it (as the patch client
// compares list names): composed, upper-cased then case-folded (so "ß" is
// "ss" and the dotless i meets "i"), the code points a folding may pass over
// and the dots and blanks that end it dropped.
QString Folded(const QString& part)
{
    QString folded = WithoutIgnorables(part)
                         .normalized(QString::NormalizationForm_C)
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
    if (last == QLatin1String("launcher.ini") ||
        last == Folded(QString::fromUtf16(CIniFile::kDefaultFileName)) ||
        (top && last.startsWith(QLatin1String("patchcache.bin"))))
        return patchClient;

    for (const char* own : {platform::kSelfPatchRecordName, platform::kSelfPatchRecordTemporaryName,
             platform::kSelfPatchLockName, platform::kSelfPatchKeepFolderName,
             platform::kSelfPatchWorkFolderName}) {
        if (first == Folded(QString::fromUtf8(own)))
            return QStringLiteral("it belongs to the self-patcher");
    }

    const QString downloads = QStringLiteral("it belongs to the launcher's downloads");
    if (first == QLatin1String("downloading") || last.endsWith(QLatin1String(".joining")) ||
        last.contains(QLatin1String(".placing-")) || (top && last == Folded(kRawDownloadLockName)))
        return downloads;
    return QString();
}
