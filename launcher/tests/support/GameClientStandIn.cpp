#include "GameClientStandIn.h"

#include "GameServicesFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace GameClientStandIn {

QString ProgramPath()
{
    return QStringLiteral(ELD_TEST_GAME_CLIENT);
}

bool InstallAs(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy refuses to overwrite an existing file, so an earlier copy is removed first.
    QFile::remove(path);
    return QFile::copy(ProgramPath(), path) &&
        QFile::setPermissions(path, QFile::permissions(ProgramPath()) | QFile::ExeOwner);
}

bool WaitForRecord(const QString& path, Record& record, int timeoutMs)
{
    if (!WaitUntil([&] { return QFileInfo::exists(path); }, timeoutMs))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return false;
    const QJsonObject root = document.object();
    // The record is reset only after a JSON object was read, so on every false return the caller's
    // record is left as it was.
    record = Record();
    for (const QJsonValue& argument : root.value(QStringLiteral("arguments")).toArray())
        record.arguments << argument.toString();
    record.workingFolder = root.value(QStringLiteral("working_folder")).toString();
    const QJsonObject environment = root.value(QStringLiteral("environment")).toObject();
    // Non-string environment values become empty strings through toString.
    for (auto it = environment.begin(); it != environment.end(); ++it)
        record.environment.insert(it.key(), it.value().toString());
    return true;
}

} // namespace GameClientStandIn
