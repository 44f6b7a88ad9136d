#include "core/Patcher.h"

Patcher::Patcher(bool steam, QWidget* parent) : QWidget(parent), m_bSteam(steam)
{
}

bool Patcher::Initialize(QApplication*)
{
    return m_standIn.initializeResult;
}
