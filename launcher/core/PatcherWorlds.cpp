// The main window's subscription and world pages. Their work comes with the
// world lists; until then the slots do nothing.

#include "core/Patcher.h"

void Patcher::OnWorldSelectionChanged()
{
}

void Patcher::on_selectSubscriptionButton_clicked()
{
}

void Patcher::on_launchClientButton_clicked()
{
}

void Patcher::OnAuthenticationComplete(bool)
{
}

void Patcher::OnWorldStatusIsUpToDate(int)
{
}
