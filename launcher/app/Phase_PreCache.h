#pragma once
// Phase 9: pre-caches the game's main data archive before login when the
// player's settings ask for it, showing the pre-cacher's progress on the
// PreCache page; otherwise it is passed over at once. Satisfied once its
// pass ended (or was not wanted). The pre-cacher is the phase's own (no
// QObject parent) and is deleted with it.

#include "app/Phase.h"

#include <memory>

class DatPreCacher;

class Phase_PreCache : public Phase {
    Q_OBJECT
public:
    Phase_PreCache(PhaseManager* manager, Patcher* pParent, PhaseType type);
    ~Phase_PreCache() override;

    // With pre-caching: busy bar, the pre-cacher's three connections, the
    // PreCache page and the thread started; no entry tail. Without: done and
    // the entry tail.
    bool Enter() override;
    // Nothing: a pass under way goes on.
    bool Leave() override { return true; }
    bool IsSatisfied() override { return m_bDone; }
    void SetupNextPhase() override { }
    // Disconnects the pre-cacher's three connections.
    void ClearNextPhase() override;

    DatPreCacher* GetPreCacher() const { return m_pPreCacher.get(); }

public slots:
    void OnPreCacheDone();

private:
    std::unique_ptr<DatPreCacher> m_pPreCacher;
    bool m_bDone = false;
};
