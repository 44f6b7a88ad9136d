#pragma once
// Phase 8: the patch run. Satisfied when patching is disabled or this run's
// patch flow is done. Whether patching is disabled is decided again each
// time Config announces a current configuration (connected when the phase
// is made, so before any phase connects the same signal to the advance): a
// missing "DisablePatch" entry, "-disablePatch" among the arguments (any
// case) or the entry's value "true" (any case) disable it. After a failed
// run the phase stays current and the main window's retry takes over.

#include "app/Phase.h"

class Phase_Update : public Phase {
    Q_OBJECT
public:
    Phase_Update(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Listens for AllPatchingComplete, Patching page, a new run unless one
    // is under way, the entry tail.
    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override { }
    // Stops listening for AllPatchingComplete.
    void ClearNextPhase() override;

    bool IsPatchingDisabled() const { return m_bDisabled; }

public slots:
    void OnConfigReady();
    // ok: stop listening; the advance follows either way.
    void OnPatchingComplete(bool ok);

private:
    bool m_bDisabled = false;
};
