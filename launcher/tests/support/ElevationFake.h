#pragma once
// Replaces what ElevateProcess talks to for its lifetime (the elevation
// probe, the availability check, the elevated start and the main window), so
// tests cover every path whether they run as root or not.

#include "core/LauncherUtils.h"

#include <QStringList>

class LauncherWindow;

class ElevationFake {
public:
    ElevationFake();
    ~ElevationFake();
    ElevationFake(const ElevationFake&) = delete;
    ElevationFake& operator=(const ElevationFake&) = delete;

    bool elevated = false;
    bool canElevate = true;
    LauncherWindow* mainWindow = nullptr; // null: no phase machine yet
    bool startSucceeds = true;

    // Every program the fake was asked to start elevated.
    QStringList startedPrograms;

private:
    ElevationHooks m_previous;
};
