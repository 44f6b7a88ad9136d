// The main window's locale handling: the supported locales and the initial
// one, the translators, the skin, the language menu and the restart on a
// language change.

#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/LauncherConstants.h"
#include "core/LauncherUtils.h"
#include "core/UserSettings.h"
#include "forms/Skinner.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>

namespace {

// A file name from the configuration is joined to a locale folder; anything
// but a plain name could lead out of it.
bool IsPlainFileName(const QString& name)
{
    // Refuses any name with a forward slash, a backslash or "..", wherever they occur:
    // "Launcher_{lang}.qm" passes, while "../x.qm" and also "a..b.qm" are refused.
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
        !name.contains(QStringLiteral(".."));
}

} // namespace

QString Patcher::ConfiguredFileName(const QString& key, const QString& fallback)
{
    QString name = Config::GetValue(key);
    // A null value means the key is absent, so the fallback is used; a configured value that is
    // present but empty is kept as it is.
    if (name.isNull())
        name = fallback;
    // The fallback passes the same check. A refused name becomes null, which GetTranslatorFileName
    // treats as nothing found.
    if (!IsPlainFileName(name)) {
        qWarning() << "Patcher::ConfiguredFileName - refusing the file name [" << name << "] of" << key;
        return QString();
    }
    return name;
}

// Reads the '|'-separated list, adds each locale and then picks the first current locale from the
// saved last locale and the system locale. Either failure path calls AdmitFailure and returns
// before the connect, so no locale change is ever handled afterwards.
void Patcher::InitializeLocaleManager()
{
    QString list;
    if (!Config::TryGetValue(QStringLiteral("Launcher.SupportedLocaleList"), list)) {
        AdmitFailure(tr("Launcher configuration is missing required list of supported locales!"));
        return;
    }
    // SkipEmptyParts turns "en-US||fr-FR|" into two parts; a list made only of separators gives
    // none.
    const QStringList parts = list.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        AdmitFailure(tr("Unable to parse configured supported locale list!"));
        return;
    }
    for (const QString& part : parts) {
        // A locale that cannot be added only costs a warning; the others still count.
        if (!LocaleManager::AddSupportedLocale(part))
            qWarning() << QStringLiteral("Locale [") + part + QStringLiteral("] is not installed.");
    }
    LocaleManager::SetCurrentLocale(
        LocaleManager::ChooseInitialLocale(UserSettings::GetLastLocale(), QLocale::system()));
    // Only now: the initial choice must not count as the player's change.
    connect(&m_localeManager, &LocaleManager::CurrentLocaleChanged, this, &Patcher::OnCurrentLocaleChanged);
}

QString Patcher::GetTranslatorFileName(const QLocale& locale, const QString& fileTemplate)
{
    // The null check must come first, because ConfiguredFileName hands over null for a refused
    // name.
    if (!LocaleManager::IsSupported(locale) || fileTemplate.isNull() || !IsPlainFileName(fileTemplate))
        return QString();
    QString name;
    // For a locale whose BCP 47 name is en-US and the template "qt_{lang}.qm", the first try is
    // "qt_en-US.qm". Only when that is not found is the language code tried.
    LocaleManager::ReplaceLangToken(fileTemplate, locale.bcp47Name(), name);
    const QString found = LocaleManager::LocateLocalizedResource(locale, name);
    if (!found.isNull())
        return found;
    LocaleManager::ReplaceLangToken(fileTemplate, LocaleManager::GetLanguageCode(locale), name);
    return LocaleManager::LocateLocalizedResource(locale, name);
}

QString Patcher::GetSplashScreenFileName(const QLocale& locale)
{
    return GetTranslatorFileName(locale, QStringLiteral("splash_screen_{lang}.bmp"));
}

QString Patcher::GetButtonFontFileName(const QLocale& locale)
{
    return GetTranslatorFileName(locale, QStringLiteral("ButtonFont.{lang}.ttf"));
}

void Patcher::SwitchTranslator()
{
    const QLocale locale = LocaleManager::GetCurrentLocale();
    const QString launcherFile = GetTranslatorFileName(locale,
        ConfiguredFileName(QStringLiteral("Launcher.TranslatorFile"), QStringLiteral("Launcher_{lang}.qm")));
    const QString qtFile = GetTranslatorFileName(locale, QStringLiteral("qt_{lang}.qm"));

    // An empty name means no file was found for the locale; the launcher translator is then left
    // as it is, and the Qt translator is still tried.
    if (!launcherFile.isEmpty()) {
        if (!QFileInfo(launcherFile).isFile()) {
            qCritical() << "Failed to locate translator file [" << launcherFile
                        << "], unable to switch languages!";
            // A located launcher file that is missing or fails to load stops the switch before the
            // Qt translator is touched.
            return;
        }
        // Through the translations' door: a translation is a file a raw list
        // may have written.
        if (QString problem; !m_launcherTranslator.Load(launcherFile, &problem)) {
            qCritical() << "Failed to load translator file [" << launcherFile
                        << "], unable to switch languages!" << problem;
            return;
        }
    }
    // A missing Qt file is skipped silently; only a failed load is logged.
    if (QString problem;
        !qtFile.isEmpty() && QFileInfo(qtFile).isFile() && !m_qtTranslator.Load(qtFile, &problem))
        qWarning() << "Failed to load translator file [" << qtFile << "]" << problem;
}

void Patcher::changeEvent(QEvent* event)
{
    // The form may not be built yet when this event arrives. The link labels are built with tr()
    // in UpdateLoginPhaseLabels rather than by the form, so they must be rebuilt by hand.
    if (event->type() == QEvent::LanguageChange && m_pUI != nullptr && m_pUI->centralWidget != nullptr) {
        m_pUI->retranslateUi(this);
        UpdateLoginPhaseLabels();
    }
    QMainWindow::changeEvent(event);
}

void Patcher::DoSkinning()
{
    const QString theme =
        ConfiguredFileName(QStringLiteral("Launcher.ThemeFile"), LauncherConstants::MainformStyleFile);
    const QString path = LocaleManager::LocateLocalizedResource(theme);
    // Without a skin file for the locale, the current styling stays in place.
    if (path.isNull()) {
        qCritical() << QStringLiteral("Failed to locate launcher skinning file [") + theme +
                QStringLiteral("] for current locale [") + LocaleManager::GetBcp47Name() +
                QStringLiteral("]!");
        return;
    }
    Skinner skinner;
    skinner.ApplySkin(qApp, this, path);
}

void Patcher::InitializeLanguageMenu()
{
    // Guards against a second build, so the menu and the action group exist only once.
    if (m_pLanguageMenu != nullptr)
        return;
    m_pLanguageMenu = new QMenu(this);
    m_pLanguageActions = new QActionGroup(m_pLanguageMenu);
    m_pLanguageActions->setExclusive(true);
    connect(m_pLanguageActions, &QActionGroup::triggered, this, &Patcher::OnLanguageChanged);

    const QStringList& supported = LocaleManager::GetSupportedLocales();
    // QStringList::contains compares case-sensitively here, so only the exact "-skiprawdownload"
    // enables the button.
    const bool usable = QCoreApplication::arguments().contains(QStringLiteral("-skiprawdownload"));
    bool matched = false;
    for (const QString& descriptor : supported) {
        const QLocale locale(descriptor);
        // The caption is the translated English language name, for example "French" for a French
        // locale.
        QAction* action =
            new QAction(tr(QLocale::languageToString(locale.language()).toUtf8().constData()), this);
        action->setCheckable(true);
        action->setData(descriptor);
        m_pLanguageMenu->addAction(action);
        m_pLanguageActions->addAction(action);
        if (LocaleManager::IsCurrentLocale(locale)) {
            action->setChecked(true);
            m_pUI->btnLanguage->setText(LocaleManager::GetLanguageCode(locale).toUpper());
            matched = true;
        }
        // These two steps are repeated for each locale. With an empty list they never run, and the
        // button keeps its enabled state and its visibility.
        m_pUI->btnLanguage->setEnabled(usable);
        if (supported.size() < 2)
            m_pUI->btnLanguage->hide();
    }
    if (!matched)
        m_pUI->btnLanguage->setText(LocaleManager::GetCurrentLanguageCode().toUpper());
}

void Patcher::on_actionOpenLanguageMenu_triggered()
{
    if (m_pLanguageMenu != nullptr)
        m_pLanguageMenu->exec(GetMenuPopupPosition(m_pUI->btnLanguage));
}

void Patcher::OnLanguageChanged(QAction* action)
{
    if (action == nullptr)
        return;
    const QLocale locale(action->data().toString());
    // Picking the language that is already current still exits with kRestartExitCode. A different
    // one first goes through OnCurrentLocaleChanged.
    if (!LocaleManager::IsCurrentLocale(locale))
        LocaleManager::SetCurrentLocale(locale);
    QCoreApplication::exit(kRestartExitCode);
}

void Patcher::OnCurrentLocaleChanged()
{
    // The BCP 47 name is stored so that ChooseInitialLocale finds it at the next start.
    UserSettings::SetLastLocale(LocaleManager::GetBcp47Name());
    hide();
    SwitchTranslator();
    m_pUI->btnLanguage->setText(LocaleManager::GetCurrentLanguageCode().toUpper());
    DoSkinning();
    QCoreApplication::exit(kRestartExitCode);
}

QPoint Patcher::GetMenuPopupPosition(QPushButton* button) const
{
    // pos() is in the parent's coordinates, so the point is mapped from the parent. For example, a
    // button at (10,20) that is 30 high gives (10,50).
    const QPoint below = button->pos() + QPoint(0, button->frameGeometry().height());
    const QWidget* from = button->parentWidget() != nullptr ? button->parentWidget() : this;
    return from->mapToGlobal(below);
}
