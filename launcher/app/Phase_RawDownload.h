#pragma once
// Phase 7: the raw files and prerequisite installers. Satisfied once the
// main window's raw-download flow is complete (or skipped with
// "-skiprawdownload") or failed.

#include "app/Phase.h"

class Phase_RawDownload : public Phase {
    Q_OBJECT
public:
    Phase_RawDownload(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Init page, PreReqs page, a new flow unless one works, the entry tail.
    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    // Connect / disconnect the window's AllRawDownloadComplete to the advance.
    void SetupNextPhase() override;
    void ClearNextPhase() override;
};
