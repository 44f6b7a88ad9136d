#include "forms/AdViewer.h"

AdViewer::AdViewer(bool steam, QWidget* parent) : QLabel(parent), m_bSteam(steam)
{
}

bool AdViewer::LoadAdView()
{
    return false;
}

void AdViewer::OnCurrentLocaleChanged()
{
    LoadAdView();
}
