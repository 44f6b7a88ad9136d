/*
 * Gives a test a Config rooted in a temporary folder. It writes configuration documents there and
 * loads them, merges server copies through XmlReader, and copies the store's entries into sorted
 * maps.
 */
#include "TempConfig.h"
#include "core/XmlReader.h"

#include <QDir>
#include <QFile>

namespace {

QString MakeProgramDir(const QTemporaryDir& root, const QString& subfolder)
{
    if (subfolder.isEmpty())
        return root.path();
    QDir(root.path()).mkpath(subfolder);
    return root.path() + QLatin1Char('/') + subfolder;
}

} // namespace

// m_dir is declared before m_programDir and m_config, so the temporary folder exists before
// MakeProgramDir uses it and before Config receives the path.
TempConfig::TempConfig(const QString& subfolder)
    : m_programDir(MakeProgramDir(m_dir, subfolder)), m_config(m_programDir)
{
}

bool TempConfig::WriteFile(const QString& name, const QByteArray& content) const
{
    QFile file(Dir() + QLatin1Char('/') + name);
    // Succeeds only when the file opens and every byte is written. Truncate replaces the earlier
    // content.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool TempConfig::Load(const QByteArray& entries)
{
    // If writing fails, the && stops the configuration from being read.
    return WriteFile(QStringLiteral("NimraLauncher.launcherconfig"), Document(entries)) &&
        Config::IsConfigAvailable(nullptr);
}

void TempConfig::MergeServerCopy(const QByteArray& entries, Config::ValueOrigin origin)
{
    XmlReader reader(Document(entries), 1024 * 1024);
    Config::ReadAppSettings(reader, origin);
}

QByteArray TempConfig::Document(const QByteArray& entries)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <appSettings>\n" + entries +
        "\n  </appSettings>\n</configuration>\n";
}

QMap<QString, QString> TempConfig::Values()
{
    QMap<QString, QString> entries;
    // Inserting into a QMap sorts the entries by key, whatever order the store iterates in.
    for (auto it = Config::ValuesBegin(); it != Config::ValuesEnd(); ++it)
        entries.insert(it.key(), it.value());
    return entries;
}

QMap<QString, QString> TempConfig::Overrides()
{
    QMap<QString, QString> entries;
    for (auto it = Config::OverridesBegin(); it != Config::OverridesEnd(); ++it)
        entries.insert(it.key(), it.value());
    return entries;
}
