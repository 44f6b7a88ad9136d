#include "core/Config.h"

#include "platform/Elevation.h"

Config* Config::s_pInstance = nullptr;

Config::Config(QObject* parent) : QObject(parent)
{
    s_pInstance = this;
}

Config::~Config()
{
    if (s_pInstance == this)
        s_pInstance = nullptr;
}

Config* Config::GetInstance()
{
    return s_pInstance;
}

void Config::SetDatRepairRequested()
{
    if (s_pInstance != nullptr)
        s_pInstance->m_bDatRepairRequested = true;
}

bool Config::IsDatRepairRequested()
{
    return s_pInstance != nullptr && s_pInstance->m_bDatRepairRequested;
}

bool Config::IsProcessElevated()
{
    return platform::IsElevated();
}
