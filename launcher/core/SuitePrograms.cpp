/*
 * Decides whether a path names one of the suite's own programs. The list of names is the file
 * names the module table gives, plus a fixed set of other programs, built once on first use. A
 * folded copy of the list comes from list_names::PartKey. IsSuiteProgram first matches the path's
 * last component, folded, against that copy or any shared-library name. It then falls back to
 * comparing the device and inode of the target with those of the running executable and of each
 * listed program in the same folder.
 */
#include "core/SuitePrograms.h"

#include "core/LauncherUtils.h"
#include "fettle/ListNames.h"
#include "platform/ModuleNames.h"
#include "platform/UiHelper.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <string>
#include <sys/stat.h>

namespace suite_programs {

namespace {

QStringList ListFileNames()
{
    QStringList names;
    for (std::string_view module : {platform::kFettleModuleName, platform::kKvxFettleModuleName,
             platform::kRenewerModuleName, platform::kRundll32ModuleName, platform::kLauncherModuleName}) {
        // ModuleFileName may give null, and such modules are skipped.
        if (const char* file = platform::ModuleFileName(module))
            names << QString::fromUtf8(file);
    }
    // The programs no module table names: the dialog program, the
    // uninstaller (its target's name) and the dat library's tools.
    names << QString::fromUtf8(platform::kUiHelperProgramName);
    for (const char* program : {"Sweepout", "datcheck", "datdump"})
        names << QString::fromLatin1(program);
    return names;
}

QStringList FoldFileNames()
{
    QStringList folded;
    // Keeps the order of FileNames, so entry i here is the folded form of name i there.
    for (const QString& name : FileNames())
        folded << Folded(name);
    return folded;
}

// The device and inode of what `path` leads to; false when nothing does.
bool IdentityOf(const QString& path, dev_t* device, ino_t* inode)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

} // namespace

QString Folded(const QString& part)
{
    const std::u16string key = list_names::PartKey(Utf16View(part));
    return QString::fromUtf16(key.data(), static_cast<int>(key.size()));
}

const QStringList& FileNames()
{
    // A function-local static, built on the first call only and reused after that.
    static const QStringList names = ListFileNames();
    return names;
}

const QStringList& FoldedFileNames()
{
    static const QStringList names = FoldFileNames();
    return names;
}

bool IsSharedLibraryName(const QString& folded)
{
    // Expects an already folded name. Example: "x.so" and "x.so.1" match, while "x.sox" does not.
    return folded.endsWith(QLatin1String(".so")) || folded.contains(QLatin1String(".so."));
}

bool IsSuiteProgram(const QString& folder, const QString& program, QString* why)
{
    // Backslashes become slashes so either separator splits the path. Example: "bin\datcheck"
    // gives last component "datcheck". With no slash, lastIndexOf gives -1, +1 gives 0, and the
    // whole string is kept.
    QString slashed = program;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString last = Folded(slashed.mid(slashed.lastIndexOf(QLatin1Char('/')) + 1));
    if (FoldedFileNames().contains(last) || IsSharedLibraryName(last)) {
        *why = QStringLiteral("it names a program of the launcher or the patch client");
        return true;
    }
    dev_t device = 0;
    ino_t inode = 0;
    if (!IdentityOf(folder + QLatin1Char('/') + slashed, &device, &inode))
        return false; // nothing there: no program of ours either
    // The running executable is compared too, since its own file name may differ from every name
    // in the list.
    QStringList ours{QCoreApplication::applicationFilePath()};
    for (const QString& name : FileNames())
        ours << folder + QLatin1Char('/') + name;
    for (const QString& path : ours) {
        dev_t ourDevice = 0;
        ino_t ourInode = 0;
        // stat follows symbolic links, so a symlink or a hard link to one of our programs has the
        // same device and inode and is caught here. `why` is written only when the result is true.
        if (IdentityOf(path, &ourDevice, &ourInode) && ourDevice == device && ourInode == inode) {
            *why = QStringLiteral("it is another name of a program of the launcher or the patch client");
            return true;
        }
    }
    return false;
}

} // namespace suite_programs
