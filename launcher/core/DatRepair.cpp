#include "core/DatRepair.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/Prompter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cerrno>
#include <unistd.h>

namespace {

// unlink(2) of a name in the current folder (a link itself, never its target).
[[nodiscard]] int RemoveFile(const QString& name)
{
    return ::unlink(QFile::encodeName(name).constData()) == 0 ? 0 : errno;
}

// Deletes one file for the repair. True when it is gone; a file that stays
// and that no elevated copy will retry is added to `failed`.
[[nodiscard]] bool DeleteForRepair(const QString& name, const FileRemover& remove, QStringList& failed)
{
    const int error = remove(name);
    // Gone already (another process was first): what the repair wants.
    if (error == 0 || error == ENOENT) {
        qDebug() << "Successfully deleted" << name << "for dat repair.";
        return true;
    }
    const QString text = qt_error_string(error);
    qDebug() << "Failed to delete" << name << "for dat repair." << text << "attempting to elevate ...";
    Config::SetDatRepairRequested();
    if (!ElevateProcess(error)) {
        qWarning() << "Failed to delete" << name << "for dat repair." << text << "cannot elevate, giving up.";
        failed << name;
    }
    return false;
}

} // namespace

void DeleteDatFilesForRepair()
{
    DeleteDatFilesForRepair(RemoveFile);
}

void DeleteDatFilesForRepair(const FileRemover& remove)
{
    const QStringList archives = QDir::current().entryList(
        {QStringLiteral("client_*.dat"), QStringLiteral("client_*.datx")}, QDir::Files);
    QStringList failed;
    for (const QString& archive : archives) {
        if (!DeleteForRepair(archive, remove, failed))
            continue;
        // A stale overlay or journal would be applied over the fresh archive;
        // an archive that stays keeps both.
        for (const char* suffix : {".ovl", ".jrnl"}) {
            const QString companion = archive + QLatin1String(suffix);
            if (QFileInfo(companion).isFile()) {
                // A companion that stays is in `failed` already (or left to the elevated copy).
                (void)DeleteForRepair(companion, remove, failed);
            }
        }
    }
    if (!failed.isEmpty()) {
        Prompter::Information(nullptr, QObject::tr("Game Data Repair"),
            QObject::tr(
                "I was not able to delete %1 for you. Please check permissions and that the file is not "
                "open in another program and try again.")
                .arg(failed.join(QLatin1Char(','))));
    }
}
