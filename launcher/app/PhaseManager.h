#pragma once
// The launch-phase machine. It holds one phase per PhaseType (entries 4 and 5
// stay empty) and decides which one is current: an advance walks the phases
// in their fixed order and makes the first one whose condition does not hold
// the current phase. Phases ask for pages only through the manager's page
// operations, which reach the form's page switcher swFlow.
//
// The rules at a glance ("current" is GetCurrentPhaseType(); Invalid at first):
//
//   call                        when                         then
//   SetCurrentPhase(t)          t in 0..16, entry not empty  every other phase's Leave, current = t,
//                                                            t's Enter; true
//                               otherwise                    nothing changes; false
//   OnAdvanceToNextPhase        current is Launch            nothing moves
//                               otherwise                    SetCurrentPhase(the first phase in list
//                                                            order whose IsSatisfied is false)
//                               every phase satisfied, or
//                               the first unsatisfied one
//                               is current already           nothing moves
//   OnSetToDefaultInitialPhase  any                          the default-initial phase's Enter;
//                                                            current unchanged
//
// The advance looks from the top of the list every time, not from the
// current phase: satisfied phases (and the empty entries) are passed over
// wherever they lie, and a phase that stops being satisfied is chosen again.
//
// The main window creates one manager (its QObject parent) after the form is
// built; GetInstance reaches it from anywhere, and LauncherWindow::Current()
// is its main window while it exists. GUI thread only. An advance may
// be started again from inside a phase's Enter: the outer call has finished
// its own work by then.

#include "app/PhaseType.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class Patcher;
class Phase;
class Phase_Initial;

class PhaseManager : public QObject {
    Q_OBJECT
public:
    // Builds the phase of one list entry (never called for 4 and 5); may
    // return null for an entry that stays empty. The phase's QObject parent
    // must be the main window.
    using PhaseFactory = std::function<Phase*(PhaseManager* manager, Patcher* pParent, PhaseType type)>;

    // pParent: the main window, whose form must be built. An empty factory
    // builds the launcher's own phases.
    explicit PhaseManager(Patcher* pParent, PhaseFactory factory = {});
    ~PhaseManager() override;

    // The one manager; null while none exists.
    static PhaseManager* GetInstance();
    Patcher* GetPatcher() const { return m_pPatcher; }

    // Makes `type` current: leaves every other phase of the list, then enters
    // it. False, changing nothing, for a type outside 0..16 or an empty entry.
    bool SetCurrentPhase(PhaseType type);
    PhaseType GetCurrentPhaseType() const { return m_currentPhase; }

    // The list entry, or null outside 0..16.
    Phase* GetPhase(int index) const;
    // The entry's IsSatisfied; false for an empty entry or outside 0..16.
    bool IsPhaseSatisfied(int index) const;

    void CreatePhases();
    // Deletes every phase of the list; the list keeps its 17 (empty) entries.
    void ClearPhaseList();

    // The page operations: each emits its page signal.
    void UIShowInitPage() { emit UIShowInitPageSig(); }
    void UIShowGameIsRunningPage() { emit UIShowGameIsRunningPageSig(); }
    void UIShowDownloadPage() { emit UIShowDownloadPageSig(); }
    void UIShowPreReqsPage() { emit UIShowPreReqsPageSig(); }
    void UIShowPatchingPage() { emit UIShowPatchingPageSig(); }
    void UIShowPreCachePage() { emit UIShowPreCachePageSig(); }
    void UIShowLoginPage() { emit UIShowLoginPageSig(); }
    void UIShowTransmogrifyPage() { emit UIShowTransmogrifyPageSig(); }
    void UIShowSubscriptionPage() { emit UIShowSubscriptionPageSig(); }
    void UIShowWorldSelectPage() { emit UIShowWorldSelectPageSig(); }
    void UIShowLoginQueuePage() { emit UIShowLoginQueuePageSig(); }

protected:
    Q_SIGNAL void UIShowInitPageSig();
    Q_SIGNAL void UIShowGameIsRunningPageSig();
    Q_SIGNAL void UIShowDownloadPageSig();
    Q_SIGNAL void UIShowPreReqsPageSig();
    Q_SIGNAL void UIShowPatchingPageSig();
    Q_SIGNAL void UIShowPreCachePageSig();
    Q_SIGNAL void UIShowLoginPageSig();
    Q_SIGNAL void UIShowTransmogrifyPageSig();
    Q_SIGNAL void UIShowSubscriptionPageSig();
    Q_SIGNAL void UIShowWorldSelectPageSig();
    Q_SIGNAL void UIShowLoginQueuePageSig();

public:
    // `type` became the current phase; sent before that phase's Enter, so
    // a phase passed over at once is announced too.
    Q_SIGNAL void CurrentPhaseChanged(PhaseType type);

public slots:
    // Enters the default-initial phase; the current type does not change.
    void OnSetToDefaultInitialPhase();
    // The advance rule; returns the phase it made current, else the current
    // one. Nothing moves once the launch phase is current.
    PhaseType OnAdvanceToNextPhase();
    // The login-queue page's three lines; an empty first text keeps line one.
    void OnLoginQueueStatus(QString title, QString position, QString estimate);

private:
    Patcher* m_pPatcher;
    QList<Phase*> m_phases;
    Phase_Initial* m_pDefaultInitialPhase;
    PhaseType m_currentPhase;
    PhaseFactory m_factory;
};
