/*
 * Base behaviour shared by every launch phase: it shows the init page on entry, and its three
 * overridable checks log a complaint and report unsatisfied, so a missing override shows up in the
 * log. EntryTail joins a phase's condition to the manager's advance.
 */
#include "app/Phase.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "core/LauncherUtils.h"

#include <QDebug>

namespace {

// Logs three lines, with the method name before and after the complaint.
void WarnNotOverridden(const char* method, const char* complaint)
{
    qWarning() << method;
    qWarning() << complaint;
    qWarning() << method;
}

} // namespace

Phase::Phase(PhaseManager* manager, Patcher* parent, PhaseType type)
    : QObject(parent), m_pPhaseManager(manager), pParent(parent), m_type(type)
{
    LauncherAssert(pParent != NULL, "Phase::Phase");
}

bool Phase::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    return true;
}

bool Phase::EntryTail()
{
    // Advancing here runs another phase's Enter before this one returns.
    if (IsSatisfied())
        m_pPhaseManager->OnAdvanceToNextPhase();
    else
        SetupNextPhase();
    return true;
}

bool Phase::Leave()
{
    return true;
}

bool Phase::IsSatisfied()
{
    WarnNotOverridden("Phase::IsSatisfied", "Phase::IsSatisfied - Why am I not overridden???");
    return false;
}

void Phase::SetupNextPhase()
{
    WarnNotOverridden("Phase::SetupNextPhase", "Phase::SetupNextPhase - Why am I not overridden???");
}

void Phase::ClearNextPhase()
{
    WarnNotOverridden("Phase::ClearNextPhase", "Phase::ClearNextPhase - Why am I not overridden???");
}
