#pragma once
// One launch phase of the phase machine. A phase knows when its work counts
// as done (IsSatisfied), what to start and which page to show when it becomes
// current (Enter), and which completion signal makes the manager advance
// (SetupNextPhase, undone by ClearNextPhase). The concrete phases override
// these; the base versions of the last three complain in the log.
//
// The QObject parent is the main window, through which phases reach the form
// and the flows. GUI thread only.

#include "app/PhaseType.h"

#include <QObject>

class Patcher;
class PhaseManager;

class Phase : public QObject {
    Q_OBJECT
public:
    // pParent must not be null (asserted).
    Phase(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Base: shows the init page; true. The manager ignores the result.
    virtual bool Enter();
    // Base: nothing; true. Called whenever another phase becomes current, so
    // it must be harmless for a phase that was never entered.
    virtual bool Leave();
    // Base: three warnings; false.
    virtual bool IsSatisfied();
    // Base: three warnings each.
    virtual void SetupNextPhase();
    virtual void ClearNextPhase();

    PhaseType GetType() const { return m_type; }
    PhaseManager* GetManager() const { return m_pPhaseManager; }

protected:
    // The common end of most Enter implementations: advance the machine when
    // this phase is already satisfied, otherwise wait for its completion
    // signal (SetupNextPhase). Returns true, what Enter returns.
    bool EntryTail();

    PhaseManager* m_pPhaseManager;
    Patcher* pParent;
    PhaseType m_type;
};
