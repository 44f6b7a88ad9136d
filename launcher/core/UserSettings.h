#pragma once
// STAND-IN, to be replaced by the real player settings store
// ("UserPreferences.ini"). It keeps only the last locale, in memory.

#include <QString>

class UserSettings {
public:
    // The stored locale name ("Launcher/LastLocale"); null when absent.
    static QString GetLastLocale();
    static void SetLastLocale(const QString& locale);
};
