/*
 * Keeps the current and supported locales on the one registered LocaleManager, reached through the
 * file-scope g_instance. While none is registered it answers for the system locale and an empty
 * list. Locale names serve three uses: replacing the "{lang}" token, choosing a run's first
 * locale, and finding per-locale folders and files under the current folder. Each lookup tries the
 * BCP 47 name first and the language code second.
 */
#include "core/LocaleManager.h"

#include "core/LauncherUtils.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

// Each constructor sets it, so the newest instance wins; only the destructor of the instance it
// points to clears it.
LocaleManager* g_instance = nullptr;

const QString kLangToken = QStringLiteral("{lang}");

QString CandidatePath(const QString& folder, const QString& name)
{
    // QDir::currentPath is read on every call, so changing the process's current folder moves
    // every lookup.
    return QStringLiteral("%1/%2/%3").arg(QDir::currentPath(), folder, name);
}

} // namespace

LocaleManager::LocaleManager(QObject* parent) : QObject(parent), m_currentLocale(SystemLocale())
{
    g_instance = this;
}

LocaleManager::~LocaleManager()
{
    // An older instance going away must not clear a newer one's registration.
    if (g_instance == this)
        g_instance = nullptr;
}

LocaleManager* LocaleManager::GetInstance()
{
    LAUNCHER_CHECK_GUI_THREAD("LocaleManager::GetInstance");
    return g_instance;
}

QLocale LocaleManager::SystemLocale()
{
    const QLocale system = QLocale::system();
    // A system without a usable language reports the C locale, which has no language code; English
    // replaces it, so the result always has a language.
    return system.language() == QLocale::C ? QLocale(QLocale::English) : system;
}

QLocale LocaleManager::GetCurrentLocale()
{
    return g_instance != nullptr ? g_instance->m_currentLocale : SystemLocale();
}

bool LocaleManager::IsCurrentLocale(const QLocale& locale)
{
    return locale == GetCurrentLocale();
}

void LocaleManager::SetCurrentLocale(const QLocale& locale)
{
    LAUNCHER_CHECK_GUI_THREAD("LocaleManager::SetCurrentLocale");
    // Without an instance nothing is stored and no signal goes out. An equal locale changes
    // nothing, so listeners hear only real changes.
    if (g_instance == nullptr || IsCurrentLocale(locale))
        return;
    g_instance->m_currentLocale = locale;
    // Later default-constructed QLocale objects take this locale.
    QLocale::setDefault(locale);
    emit g_instance->CurrentLocaleChanged();
}

QLocale::Language LocaleManager::GetCurrentLanguage()
{
    return GetCurrentLocale().language();
}

QString LocaleManager::GetCurrentLanguageName()
{
    return QLocale::languageToString(GetCurrentLanguage());
}

QString LocaleManager::GetBcp47Name()
{
    return GetCurrentLocale().bcp47Name();
}

QString LocaleManager::GetLanguageCode(const QLocale& locale)
{
    const QString name = locale.name();
    // For the name "de_DE" the cut is at 2 and the code is "de". A name without "_" gives an empty
    // code, which the folder lookups skip.
    const int cut = name.lastIndexOf(QLatin1Char('_'));
    return cut < 0 ? QString() : name.left(cut);
}

QString LocaleManager::GetCurrentLanguageCode()
{
    return GetLanguageCode(GetCurrentLocale());
}

int LocaleManager::ReplaceLangToken(const QString& input, const QString& replacement, QString& output)
{
    // Counted before replacing, on the unchanged input. The match is exact and case-sensitive, so
    // "{LANG}" stays as it is.
    const int count = input.count(kLangToken);
    output = input;
    output.replace(kLangToken, replacement);
    return count;
}

int LocaleManager::Localize(const QString& input, QString& output)
{
    return ReplaceLangToken(input, GetCurrentLanguageCode(), output);
}

int LocaleManager::LocalizeBcp47(const QString& input, QString& output)
{
    return ReplaceLangToken(input, GetBcp47Name(), output);
}

bool LocaleManager::IsSupported(const QLocale& locale)
{
    const QStringList& supported = GetSupportedLocales();
    // These are plain text comparisons against the descriptors as they were written when added.
    return supported.isEmpty() || supported.contains(locale.bcp47Name()) ||
        supported.contains(GetLanguageCode(locale));
}

bool LocaleManager::AddSupportedLocale(const QString& descriptor)
{
    // A null descriptor is rejected here. A descriptor that fails to parse is caught below by the
    // C language QLocale gives it.
    if (descriptor.isNull() || g_instance == nullptr)
        return false;
    const QLocale locale(descriptor);
    if (locale.language() == QLocale::C) {
        qWarning() << "Failed to parse [" << descriptor << "] as a locale descriptor!";
        return false;
    }
    // A locale without a folder for its BCP 47 name or language code is not added, so every
    // supported locale has a folder to search for resources.
    if (GetLocaleFolderPath(locale).isNull())
        return false;
    if (!g_instance->m_supportedLocales.contains(descriptor))
        g_instance->m_supportedLocales.append(descriptor);
    return true;
}

QLocale LocaleManager::GetFallbackLocale()
{
    const QStringList& supported = GetSupportedLocales();
    // The first descriptor added wins, since the list keeps the order of adding.
    return supported.isEmpty() ? SystemLocale() : QLocale(supported.first());
}

QLocale LocaleManager::ChooseInitialLocale(const QString& lastLocale, const QLocale& system)
{
    // A null text means no last locale was stored. One that parses to the C locale or is not
    // supported falls through to the system locale.
    if (!lastLocale.isNull()) {
        const QLocale last(lastLocale);
        if (last.language() != QLocale::C && IsSupported(last))
            return last;
    }
    if (system.language() != QLocale::C && IsSupported(system))
        return system;
    return GetFallbackLocale();
}

QString LocaleManager::GetLocaleFolderPath(const QLocale& locale)
{
    for (const QString& name : {locale.bcp47Name(), GetLanguageCode(locale)}) {
        if (name.isEmpty())
            continue;
        const QString path = QStringLiteral("%1/%2").arg(QDir::currentPath(), name);
        // isDir follows links, so a link to a folder counts.
        if (QFileInfo(path).isDir())
            return path;
    }
    return QString();
}

QString LocaleManager::LocateLocalizedResource(const QLocale& locale, const QString& name)
{
    // An unsupported locale finds nothing, even when its folder holds the file.
    if (name.isNull() || !IsSupported(locale))
        return QString();
    for (const QString& folder : {locale.bcp47Name(), GetLanguageCode(locale)}) {
        if (folder.isEmpty())
            continue;
        const QString path = CandidatePath(folder, name);
        if (QFileInfo(path).isFile())
            return path;
    }
    return QString();
}

QString LocaleManager::LocateLocalizedResource(const QString& name)
{
    return LocateLocalizedResource(GetCurrentLocale(), name);
}

const QStringList& LocaleManager::GetSupportedLocales()
{
    // A function-local static, so the returned reference stays valid without an instance. A
    // reference to the member list dangles once that instance is destroyed.
    static const QStringList none;
    return g_instance != nullptr ? g_instance->m_supportedLocales : none;
}
