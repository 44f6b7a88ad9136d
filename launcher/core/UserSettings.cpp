#include "core/UserSettings.h"

namespace {
QString g_lastLocale;
} // namespace

QString UserSettings::GetLastLocale()
{
    return g_lastLocale;
}

void UserSettings::SetLastLocale(const QString& locale)
{
    g_lastLocale = locale;
}
