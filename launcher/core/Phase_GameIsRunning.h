#pragma once
// Phase 3: holds the launcher while a game client of this installation runs
// (only when several instances are not allowed). After a game start it first
// waits until the client is seen (clearing the main window's launched flag),
// then until it is gone. Its timer advances the machine every 500 ms while
// it is current; leaving the phase stops it.

#include "core/Phase.h"

#include <QTimer>

class Phase_GameIsRunning : public Phase {
    Q_OBJECT
public:
    static constexpr int kTickMs = 500;

    Phase_GameIsRunning(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Init page, the repeating tick, the GameIsRunning page; no entry tail:
    // the first check comes with the first tick.
    bool Enter() override;
    // Stops and disconnects the tick.
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override { }
    void ClearNextPhase() override { }

    // The tick (tests fire it instead of waiting).
    QTimer& Timer() { return m_timer; }

private:
    QTimer m_timer;
};
