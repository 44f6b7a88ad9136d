/*
 * Copies the older launcher's options and last account into the player settings.
 * ImportLegacyLauncherSettings finds the old folder beside the data location and reads its XML
 * file. It hands each option element to ImportOption, which looks the key up in kLegacyOptions and
 * calls that entry's setter. It then passes the default account of the default data centre to
 * UserSettings::MakeAccountMostRecent. Failing to find the folder, read the file or parse it ends
 * the import, while a missing LauncherOptions element only skips the options.
 */
#include "core/LegacySettingsImport.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/UserSettings.h"
#include "core/XmlReader.h"

#include <QDir>
#include <QDomDocument>
#include <QStandardPaths>
#include <QtDebug>

namespace {

// The options the older launcher kept, and where they go.
struct LegacyOption {
    // Matched exactly, case included, against the key attribute of an option element.
    const char* key;
    // Each entry sets exactly one of setFlag and setNumber; ImportOption calls setNumber whenever
    // setFlag is null.
    void (*setFlag)(bool);
    void (*setNumber)(int);
};
const LegacyOption kLegacyOptions[] = {
    {"loadAtStartup", &UserSettings::SetLoadOnStartup, nullptr},
    {"useHighresData", &UserSettings::SetUseHighResolutionGameData, nullptr},
    {"askBeforeDownload", &UserSettings::SetAskBeforeDownload, nullptr},
    {"limitBandwidth", &UserSettings::SetThrottleDownload, nullptr},
    {"downloadLimit", nullptr, &UserSettings::SetThrottleDownloadRate},
    {"autoUpdate", &UserSettings::SetAutoRetrieveUpdates, nullptr},
    {"autoUpdateFrequency", nullptr, &UserSettings::SetAutoRetrieveUpdatesInterval},
};

// Keys not in the table are ignored. A flag is true only for "true" in any case, so "1" or "yes"
// gives false. A number goes through toInt, so "abc" or "" becomes 0: downloadLimit="abc" sets a
// rate of 0. The loop does not stop at a match, but each key appears in the table once.
void ImportOption(const QString& key, const QString& value)
{
    for (const LegacyOption& option : kLegacyOptions) {
        if (key != QLatin1String(option.key))
            continue;
        if (option.setFlag != nullptr)
            option.setFlag(value.toUpper() == QLatin1String("TRUE"));
        else
            option.setNumber(value.toInt());
    }
}

} // namespace

void ImportLegacyLauncherSettings()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // The short-circuit order matters. cdUp and both cd calls change dir in place, so each step
    // runs only when the one before it worked. For a data location ".../Org/App" the folder read
    // is ".../Org/<Product.DocumentFolder>/Launcher".
    QDir dir(location);
    if (location.isEmpty() || !dir.exists() || !dir.cdUp() ||
        !dir.cd(Config::GetValue(QStringLiteral("Product.DocumentFolder"))) ||
        !dir.cd(QStringLiteral("Launcher"))) {
        qDebug() << "Could not find launcher config directory";
        return;
    }

    // Only the player's own regular file, never through a link, opened
    // without waiting: a FIFO at the name would hold the launcher's start for
    // good, and what it holds goes into the player's settings, which another
    // user must not choose.
    QByteArray content;
    QDomDocument document;
    if (!ReadOwnRegularFile(dir.filePath(QStringLiteral("LauncherUserSettings.xml")), &content) ||
        !XmlReader(content, content.size()).ReadDocument(document)) {
        qDebug() << "Could not find LauncherUserSettings.xml";
        return;
    }
    const QDomElement root = document.documentElement();

    const QDomElement options = root.firstChildElement(QStringLiteral("LauncherOptions"));
    if (options.isNull()) {
        qDebug() << "Could not find LauncherOptions";
    } else {
        // elementsByTagName finds option elements at any depth below LauncherOptions, in document
        // order. An element without key or value is skipped, and a later element with the same key
        // calls the setter again.
        const QDomNodeList list = options.elementsByTagName(QStringLiteral("option"));
        for (int i = 0; i < list.size(); ++i) {
            const QDomElement option = list.at(i).toElement();
            if (option.hasAttribute(QStringLiteral("key")) && option.hasAttribute(QStringLiteral("value")))
                ImportOption(
                    option.attribute(QStringLiteral("key")), option.attribute(QStringLiteral("value")));
        }
    }

    const QDomElement centers = root.firstChildElement(QStringLiteral("DataCenters"));
    if (centers.isNull() || !centers.hasAttribute(QStringLiteral("Default")))
        return;
    const QString defaultCenter = centers.attribute(QStringLiteral("Default"));
    // Every DataCenter element whose Name equals Default is visited, not only the first one.
    const QDomNodeList list = centers.elementsByTagName(QStringLiteral("DataCenter"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement center = list.at(i).toElement();
        if (!center.hasAttribute(QStringLiteral("Name")) ||
            center.attribute(QStringLiteral("Name")) != defaultCenter)
            continue;
        const QDomElement users = center.firstChildElement(QStringLiteral("Users"));
        if (users.isNull() || !users.hasAttribute(QStringLiteral("Default")))
            continue;
        const QString user = users.attribute(QStringLiteral("Default"));
        // No account was used last: an account without a name would only
        // show up as an empty entry on the login page.
        if (user.trimmed().isEmpty())
            continue;
        // The name goes on untrimmed; only the check above ignores surrounding blanks.
        UserSettings::MakeAccountMostRecent(user);
        qDebug() << "found last used username [" << user << "]";
    }
}
