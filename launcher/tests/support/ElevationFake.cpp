/*
 * The constructor installs hooks whose closures read the fake's public fields at call time, so a
 * test may change them after construction. The destructor puts back the hooks that were installed
 * before.
 */
#include "ElevationFake.h"

ElevationFake::ElevationFake()
{
    ElevationHooks hooks;
    hooks.isElevated = [this] { return elevated; };
    hooks.canElevate = [this](QString* why) {
        if (!canElevate)
            *why = QStringLiteral("elevation is not available in this test");
        return canElevate;
    };
    hooks.startElevated = [this](const QString& program, QString* error) {
        startedPrograms << program;
        if (!startSucceeds)
            *error = QStringLiteral("the test refused the start");
        return startSucceeds;
    };
    hooks.mainWindow = [this] { return mainWindow; };
    m_previous = SetElevationHooks(std::move(hooks));
}

ElevationFake::~ElevationFake()
{
    SetElevationHooks(std::move(m_previous));
}
