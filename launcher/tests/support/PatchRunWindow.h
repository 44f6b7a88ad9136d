#pragma once
// The launcher's main window for patch-run tests, built as the start-up
// builds it: the install folder of a TempInstall holds the local launcher
// configuration and the English locale folder "en" and is the current
// folder (run the test under LC_ALL=C.UTF-8, so English is current), the player settings are seeded
// past the first run, a Config is made for the folder and Patcher::Initialize
// runs. The window's phase machine is then replaced by one without phases, so
// nothing but the test starts a patch run; PhaseManager::GetInstance() still
// reaches the window, as the patch flow needs.
//
//     TempInstall install{TempInstall::Binary::None};
//     PatchRunWindow window(install);
//     ASSERT_TRUE(window.Start()) << window.Error().toStdString();
//     auto* flow = new PatchFlow(&window.Window());
//
// The destructor deletes the window, the player settings and the Config and
// makes the old current folder current again. The TempInstall must outlive it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

class Config;
class Patcher;
class TempInstall;

class PatchRunWindow {
public:
    // The game name the local configuration gives.
    static const QString kGameName;

    explicit PatchRunWindow(TempInstall& install);
    ~PatchRunWindow();
    PatchRunWindow(const PatchRunWindow&) = delete;
    PatchRunWindow& operator=(const PatchRunWindow&) = delete;

    // XML add elements for the local configuration, after the game name and
    // data centre ("DataCenter.GameName" = kGameName, "DataCenter.DefaultCenter"
    // = "Nimra"). Before Start.
    void AddConfigEntries(const QByteArray& entries) { m_configEntries += entries; }
    // Lines for the player settings file, after "[Launcher]" with the first
    // run done (whole "[Section]" blocks may follow). Before Start.
    void AddSettings(const QByteArray& lines) { m_settings += lines; }
    // The launcher's command-line arguments (after the program), before
    // Start; "-nosplash" always comes first.
    void SetArguments(const QStringList& arguments) { m_arguments = arguments; }

    // Runs once the Config exists and before the window is built (player
    // settings the start-up reads, such as the proxy). Before Start.
    void BeforeWindow(std::function<void()> step) { m_beforeWindow = std::move(step); }

    // Writes the files and builds the window. False, Error() saying why, when
    // something failed.
    [[nodiscard]] bool Start();
    QString Error() const { return m_error; }

    Patcher& Window() const { return *m_window; }

private:
    TempInstall& m_install;
    QByteArray m_configEntries;
    QByteArray m_settings;
    QStringList m_arguments;
    std::function<void()> m_beforeWindow;
    QString m_previousDir;
    QString m_error;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Patcher> m_window;
};
