/*
 * Patches the installation. The constructor subscribes to Config's onConfigIsUpToDate so that
 * OnConfigReady recomputes whether patching is disabled. Entering listens for AllPatchingComplete,
 * shows the Patching page and starts a run unless one is under way. A successful run stops the
 * listening, and either outcome asks the manager to advance.
 */
#include "app/Phase_Update.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "core/Config.h"

#include <QCoreApplication>

Phase_Update::Phase_Update(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
    if (Config::GetInstance() != nullptr)
        connect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &Phase_Update::OnConfigReady,
            Qt::UniqueConnection);
}

void Phase_Update::OnConfigReady()
{
    // A missing entry disables patching too: installs that patch say "false".
    const QString key = QStringLiteral("DisablePatch");
    // Example: "DisablePatch" set to "False" without the argument leaves patching on. No entry at
    // all, or a value of "TRUE", turns it off.
    m_bDisabled = !Config::HasValue(key) ||
        QCoreApplication::arguments().contains(QStringLiteral("-disablePatch"), Qt::CaseInsensitive) ||
        Config::GetValue(key).toLower() == QLatin1String("true");
}

bool Phase_Update::Enter()
{
    connect(pParent, &Patcher::AllPatchingComplete, this, &Phase_Update::OnPatchingComplete,
        Qt::UniqueConnection);
    m_pPhaseManager->UIShowPatchingPage();
    if (!pParent->IsPatchInProgress())
        pParent->Go();
    return EntryTail();
}

bool Phase_Update::Leave()
{
    ClearNextPhase();
    return true;
}

bool Phase_Update::IsSatisfied()
{
    return m_bDisabled || pParent->IsPatchingComplete();
}

void Phase_Update::ClearNextPhase()
{
    disconnect(pParent, &Patcher::AllPatchingComplete, this, &Phase_Update::OnPatchingComplete);
}

void Phase_Update::OnPatchingComplete(bool ok)
{
    if (ok)
        ClearNextPhase();
    m_pPhaseManager->OnAdvanceToNextPhase();
}
