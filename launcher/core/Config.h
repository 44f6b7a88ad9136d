#pragma once
// STAND-IN, to be replaced by the real configuration store (values, the
// configuration file, world-status polling). It carries only what start-up
// needs: the singleton, the dat-repair request and the elevation query.

#include <QObject>

class Config : public QObject {
public:
    // Becomes the process-wide instance; main makes exactly one.
    explicit Config(QObject* parent = nullptr);
    ~Config() override;

    // The singleton; null before construction and after destruction.
    static Config* GetInstance();

    // The dat-repair request: set when a data archive could not be deleted
    // for a repair (or the player asked for one); a restart then passes
    // "-deletedats" on. All three are no-ops / false without an instance.
    static void SetDatRepairRequested();
    static void RequestDatRepair() { SetDatRepairRequested(); }
    static bool IsDatRepairRequested();

    // Whether the launcher runs with administrator rights.
    static bool IsProcessElevated();

private:
    bool m_bDatRepairRequested = false;
    static Config* s_pInstance;
};
