/*
 * Keeps the launcher on the GameIsRunning page while a client runs. A repeating timer asks the
 * manager to advance on every tick, and IsSatisfied decides each time. It reads the main window's
 * m_bClientLaunched flag and searches for the client's window. A deadline makes a started client
 * that never appears count as gone.
 */
#include "app/Phase_GameIsRunning.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "core/UserSettings.h"

#include <QtDebug>

Phase_GameIsRunning::Phase_GameIsRunning(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type), m_timer(this)
{
}

bool Phase_GameIsRunning::Enter()
{
    // The deadline is armed at entry only after a game start. Otherwise IsSatisfied arms it on its
    // first look while the flag is set.
    m_appearDeadlineArmed = pParent->m_bClientLaunched;
    if (m_appearDeadlineArmed)
        m_appearDeadline.setRemainingTime(m_appearTimeoutMs);
    m_pPhaseManager->UIShowInitPage();
    // Unique: entering again must not make one tick advance twice.
    connect(&m_timer, &QTimer::timeout, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase,
        Qt::UniqueConnection);
    m_timer.setSingleShot(false);
    m_timer.setInterval(kTickMs);
    m_timer.start();
    m_pPhaseManager->UIShowGameIsRunningPage();
    return true;
}

bool Phase_GameIsRunning::Leave()
{
    m_timer.stop();
    disconnect(&m_timer, &QTimer::timeout, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase);
    return true;
}

bool Phase_GameIsRunning::IsSatisfied()
{
    if (UserSettings::GetAllowMultipleInstances())
        return true;
    if (pParent->m_bClientLaunched) {
        // Waiting for the started client to show up.
        if (pParent->FindGameClientWindow() != 0) {
            // Once the client is seen the flag is cleared, so later ticks take the last branch and
            // wait for the window to vanish.
            pParent->m_bClientLaunched = false;
            return false;
        }
        if (!m_appearDeadlineArmed) {
            m_appearDeadline.setRemainingTime(m_appearTimeoutMs);
            m_appearDeadlineArmed = true;
        }
        if (!m_appearDeadline.hasExpired())
            return false;
        qWarning() << "Phase_GameIsRunning::IsSatisfied - the game client was not seen within"
                   << m_appearTimeoutMs << "ms of its start; it is no longer running.";
        pParent->m_bClientLaunched = false;
        return true;
    }
    return pParent->FindGameClientWindow() == 0;
}
