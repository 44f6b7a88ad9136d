/*
 * Builds the seventeen-entry phase list through a factory, wires the page signals to the form's
 * page switcher and registers the global instance. SetCurrentPhase leaves every other listed
 * phase, records and announces the new type, then enters it. OnAdvanceToNextPhase scans from the
 * top for the first unsatisfied phase and hands it to SetCurrentPhase; phases call back into it
 * from Enter or from their completion signals. The default-initial phase is kept outside the list.
 */
#include "app/PhaseManager.h"

#include "app/Patcher.h"
#include "app/Phase.h"
#include "app/Phase_Authentication.h"
#include "app/Phase_Datacenter.h"
#include "app/Phase_Download.h"
#include "app/Phase_EULA.h"
#include "app/Phase_GameIsRunning.h"
#include "app/Phase_Init.h"
#include "app/Phase_Initial.h"
#include "app/Phase_Launch.h"
#include "app/Phase_LoginQueue.h"
#include "app/Phase_PreCache.h"
#include "app/Phase_RawDownload.h"
#include "app/Phase_Restarting.h"
#include "app/Phase_Subscription.h"
#include "app/Phase_Transmogrify.h"
#include "app/Phase_Update.h"
#include "app/Phase_WorldSelect.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/LauncherUtils.h"
#include "core/LauncherWindow.h"

#include <QDebug>

namespace {

// Set by the newest constructor; a destructor clears it only if it still points at that manager,
// so destroying an older manager leaves a newer one reachable.
PhaseManager* g_instance = nullptr;

// The launcher's own phase of one list entry.
Phase* CreateLaunchPhase(PhaseManager* manager, Patcher* pParent, PhaseType type)
{
    switch (type) {
    case PhaseType_Restarting: return new Phase_Restarting(manager, pParent, type);
    case PhaseType_Datacenter: return new Phase_Datacenter(manager, pParent, type);
    case PhaseType_Init: return new Phase_Init(manager, pParent, type);
    case PhaseType_GameIsRunning: return new Phase_GameIsRunning(manager, pParent, type);
    case PhaseType_Download: return new Phase_Download(manager, pParent, type);
    case PhaseType_RawDownload: return new Phase_RawDownload(manager, pParent, type);
    case PhaseType_Update: return new Phase_Update(manager, pParent, type);
    case PhaseType_PreCache: return new Phase_PreCache(manager, pParent, type);
    case PhaseType_Authentication: return new Phase_Authentication(manager, pParent, type);
    case PhaseType_Transmogrify: return new Phase_Transmogrify(manager, pParent, type);
    case PhaseType_Subscription: return new Phase_Subscription(manager, pParent, type);
    case PhaseType_WorldSelect: return new Phase_WorldSelect(manager, pParent, type);
    case PhaseType_EULA: return new Phase_EULA(manager, pParent, type);
    case PhaseType_LoginQueue: return new Phase_LoginQueue(manager, pParent, type);
    case PhaseType_Launch: return new Phase_Launch(manager, pParent, type);
    default: return nullptr; // the list's empty entries
    }
}

void WarnInvalidPhase()
{
    qWarning() << "";
    qWarning() << "PhaseManager::SetCurrentPhase - Setting an invalid phase!";
}

} // namespace

// An empty std::function tests false, so a default factory falls back to CreateLaunchPhase.
// m_factory is set in the initializer list, so it is ready when the body calls CreatePhases.
PhaseManager::PhaseManager(Patcher* parent, PhaseFactory factory)
    : QObject(parent),
      m_pPatcher(parent),
      m_pDefaultInitialPhase(new Phase_Initial(this, parent, PhaseType_DefaultInitial)),
      m_currentPhase(PhaseType_Invalid),
      m_factory(factory ? std::move(factory) : PhaseFactory(CreateLaunchPhase))
{
    LauncherAssert(m_pPatcher != NULL, "PhaseManager::PhaseManager");
    CreatePhases();

    // Without a built page switcher the page signals stay unconnected, and page requests from
    // phases show nothing.
    UIFlow* flow = m_pPatcher != nullptr ? m_pPatcher->m_pUI->swFlow : nullptr;
    if (flow != nullptr) {
        connect(this, &PhaseManager::UIShowInitPageSig, flow, &UIFlow::ShowInitPage);
        connect(this, &PhaseManager::UIShowGameIsRunningPageSig, flow, &UIFlow::ShowGameIsRunningPage);
        connect(this, &PhaseManager::UIShowDownloadPageSig, flow, &UIFlow::ShowDownloadPage);
        connect(this, &PhaseManager::UIShowPreReqsPageSig, flow, &UIFlow::ShowPreReqsPage);
        connect(this, &PhaseManager::UIShowPreCachePageSig, flow, &UIFlow::ShowPreCachePage);
        connect(this, &PhaseManager::UIShowPatchingPageSig, flow, &UIFlow::ShowPatchingPage);
        connect(this, &PhaseManager::UIShowLoginPageSig, flow, &UIFlow::ShowLoginPage);
        connect(this, &PhaseManager::UIShowTransmogrifyPageSig, flow, &UIFlow::ShowTransmogrifyPage);
        connect(this, &PhaseManager::UIShowSubscriptionPageSig, flow, &UIFlow::ShowSubscriptionPage);
        connect(this, &PhaseManager::UIShowWorldSelectPageSig, flow, &UIFlow::ShowWorldSelectPage);
        connect(this, &PhaseManager::UIShowLoginQueuePageSig, flow, &UIFlow::ShowLoginQueuePage);
    }
    g_instance = this;
    LauncherWindow::SetCurrent(m_pPatcher);
}

PhaseManager::~PhaseManager()
{
    if (g_instance == this) {
        g_instance = nullptr;
        LauncherWindow::SetCurrent(nullptr);
    }
    m_pPatcher = nullptr;
    // ClearPhaseList asserts the full seventeen entries and nulls each one; clear then empties the
    // list, so GetPhase returns null for every index afterwards.
    ClearPhaseList();
    m_phases.clear();
    // It lives outside the list; a manager made again would otherwise leave
    // one behind on the main window for every earlier manager.
    delete m_pDefaultInitialPhase;
    m_pDefaultInitialPhase = nullptr;
}

PhaseManager* PhaseManager::GetInstance()
{
    return g_instance;
}

void PhaseManager::CreatePhases()
{
    m_phases.reserve(PhaseType_Count);
    for (int i = 0; i < PhaseType_Count; ++i) {
        const PhaseType type = static_cast<PhaseType>(i);
        // Entries 4 and 5 get no factory call and stay null; any other entry is also null if the
        // factory returns null for it.
        const bool hasPhase = type != PhaseType_DownloadManager && type != PhaseType_UpdaterSelect;
        m_phases.append(hasPhase ? m_factory(this, m_pPatcher, type) : nullptr);
    }
}

void PhaseManager::ClearPhaseList()
{
    const int nSize = m_phases.size();
    LauncherAssert(PhaseType_Count == nSize, "PhaseManager::ClearPhaseList");
    for (Phase*& phase : m_phases) {
        delete phase;
        phase = nullptr;
    }
}

Phase* PhaseManager::GetPhase(int index) const
{
    // The size test covers a list shorter than seventeen, such as the empty one left after
    // destruction.
    if (index < 0 || index >= PhaseType_Count || index >= m_phases.size())
        return nullptr;
    return m_phases.at(index);
}

bool PhaseManager::IsPhaseSatisfied(int index) const
{
    Phase* phase = GetPhase(index);
    return phase != nullptr && phase->IsSatisfied();
}

bool PhaseManager::SetCurrentPhase(PhaseType type)
{
    const int index = type;
    // Casting to unsigned turns the negative markers into huge values, so DefaultInitial (-2) and
    // Invalid (-1) fail here along with 17 and above.
    if (static_cast<unsigned>(type) > static_cast<unsigned>(PhaseType_Launch)) {
        WarnInvalidPhase();
        qWarning() << "------------------------------> Phase " << QString::number(index)
                   << " is out of range!  Acceptable: " << QString::number(0) << " -- "
                   << QString::number(PhaseType_Launch) << "\n";
        return false;
    }
    Phase* chosen = GetPhase(index);
    // Catches entries 4 and 5 and any type the factory left empty.
    if (chosen == nullptr) {
        WarnInvalidPhase();
        qWarning() << "------------------------------> Phase " << QString::number(index) << ": "
                   << PhaseTypeToString(type) << " is NULL!"
                   << "\n";
        return false;
    }

    // Every other phase is left, whether it was ever entered or not.
    for (Phase* phase : qAsConst(m_phases)) {
        // The default-initial phase is not in the list, so this loop never leaves it.
        if (phase != nullptr && phase != chosen)
            phase->Leave();
    }
    // Recorded before Enter, so an advance started from inside Enter begins from this type.
    m_currentPhase = type;
    emit CurrentPhaseChanged(type);
    chosen->Enter();
    return true;
}

PhaseType PhaseManager::OnAdvanceToNextPhase()
{
    const PhaseType current = m_currentPhase;
    // Invalid (-1) is below Launch, so the first advance proceeds from the initial state.
    if (current >= PhaseType_Launch)
        return current;

    Phase* chosen = nullptr;
    // Example: with Restarting and Datacenter satisfied and Init not, Init (2) is chosen even if
    // the current phase lies later in the list.
    for (Phase* phase : qAsConst(m_phases)) {
        if (phase != nullptr && !phase->IsSatisfied()) {
            chosen = phase;
            break;
        }
    }
    if (chosen == nullptr)
        return current;
    const PhaseType type = chosen->GetType();
    // Keeps the current phase from being entered a second time.
    if (type == current)
        return current;

    if (SetCurrentPhase(type))
        return type;
    qWarning() << "";
    qWarning() << "PhaseManager::OnAdvanceToNextPhase - Couldn't set phase " << PhaseTypeToString(type)
               << "! [" << int(type) << "]";
    qWarning() << "---------------------------------> Remaining at phase " << PhaseTypeToString(current)
               << ". [" << int(current) << "]\n";
    return current;
}

void PhaseManager::OnSetToDefaultInitialPhase()
{
    // Enter of a phase outside the list: m_currentPhase, CurrentPhaseChanged and the other phases'
    // Leave are all untouched.
    m_pDefaultInitialPhase->Enter();
}

void PhaseManager::OnLoginQueueStatus(QString title, QString position, QString estimate)
{
    if (m_pPatcher == nullptr)
        return;
    if (!title.isEmpty())
        m_pPatcher->SetLoginQueueText(0, title);
    // The second and third texts are always written, so an empty position or estimate blanks its
    // line.
    m_pPatcher->SetLoginQueueText(1, position);
    m_pPatcher->SetLoginQueueText(2, estimate);
}
