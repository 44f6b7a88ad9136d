/*
 * Writes a local configuration and player settings into the install folder, makes that folder
 * current and builds a Patcher whose phase manager has no phases. Start does these steps in order
 * and stops at the first failure with m_error set. The destructor undoes them in reverse: window,
 * player settings, Config, current folder, arguments.
 */
#include "PatchRunWindow.h"

#include "TempInstall.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "core/Config.h"
#include "core/UserSettings.h"

#include <QApplication>
#include <QDir>

const QString PatchRunWindow::kGameName = QStringLiteral("NIMRA");

PatchRunWindow::PatchRunWindow(TempInstall& install) : m_install(install)
{
}

PatchRunWindow::~PatchRunWindow()
{
    m_window.reset();
    UserSettings::ResetForTest();
    m_config.reset();
    if (!m_previousDir.isEmpty())
        QDir::setCurrent(m_previousDir);
    SetTestArguments({});
}

bool PatchRunWindow::Start()
{
    // Makes sure the application object exists before the Config and the window are made.
    TestApplication();
    const QString install = m_install.InstallDir();
    const bool written =
        m_install.WriteFile(install + QStringLiteral("/NimraLauncher.launcherconfig"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <appSettings>\n"
            "    <add key=\"DataCenter.GameName\" value=\"" +
                kGameName.toUtf8() +
                "\" />\n"
                "    <add key=\"DataCenter.DefaultCenter\" value=\"Nimra\" />\n"
                "    <add key=\"Launcher.SupportedLocaleList\" value=\"en\" />\n" +
                kTestNewsFeedEntry + m_configEntries + "\n  </appSettings>\n</configuration>\n") &&
        m_install.WriteFile(m_install.SettingsPath(),
            "[Launcher]\nFirstRun=false\nAllowMultipleInstances=true\n" + m_settings);
    // The "en" folder is created because the configuration lists "en" as the only supported
    // locale.
    if (!written || !QDir().mkpath(install + QStringLiteral("/en"))) {
        m_error = QStringLiteral("could not write the configuration or the player settings");
        return false;
    }
    // Saved only once the files are written, so the destructor restores the folder only if Start
    // got this far.
    m_previousDir = QDir::currentPath();
    if (!QDir::setCurrent(install)) {
        m_error = QStringLiteral("could not enter ") + install;
        return false;
    }
    SetTestArguments(QStringList{QStringLiteral("-nosplash")} + m_arguments);
    // The settings are reset after the arguments are set, so they are read again from the file
    // written above.
    UserSettings::ResetForTest();
    m_config = std::make_unique<Config>(install);
    // The hook runs with the Config already made and before Patcher reads anything.
    if (m_beforeWindow)
        m_beforeWindow();
    m_window = std::make_unique<Patcher>(false);
    if (!m_window->Initialize(&TestApplication())) {
        m_error = QStringLiteral("Patcher::Initialize failed");
        return false;
    }
    // A phase machine without phases: only the test starts a patch run.
    delete m_window->m_pPhaseManager;
    m_window->m_pPhaseManager =
        new PhaseManager(m_window.get(), [](PhaseManager*, Patcher*, PhaseType) { return nullptr; });
    return true;
}
