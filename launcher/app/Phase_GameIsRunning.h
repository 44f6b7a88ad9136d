#pragma once
// Phase 3: holds the launcher while a game client of this installation runs
// (only when several instances are not allowed). After a game start it first
// waits until the client is seen (clearing the main window's launched flag),
// then until it is gone. A client that is not seen within
// kClientAppearTimeoutMs of the phase's entry (it ended at once, or crashed
// on its start) counts as gone: the launcher never stays on this page for a
// client that no longer runs. Its timer advances the machine every 500 ms
// while it is current; leaving the phase stops it.

#include "app/Phase.h"

#include <QDeadlineTimer>
#include <QTimer>

class Phase_GameIsRunning : public Phase {
    Q_OBJECT
public:
    static constexpr int kTickMs = 500;
    // How long a started client may take to show up. The client is looked
    // for as a process, which exists once its start returned, so a few
    // ticks are plenty.
    static constexpr int kClientAppearTimeoutMs = 5000;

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
    // Shortens the wait for a started client to appear (tests).
    void SetClientAppearTimeout(int ms) { m_appearTimeoutMs = ms; }

private:
    QTimer m_timer;
    int m_appearTimeoutMs = kClientAppearTimeoutMs;
    // Runs from the entry after a game start (or the first look for the
    // client, should that come first); unarmed otherwise.
    QDeadlineTimer m_appearDeadline;
    bool m_appearDeadlineArmed = false;
};
