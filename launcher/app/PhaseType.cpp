/*
 * Turns a PhaseType into the text used in the phase manager's warnings.
 */
#include "app/PhaseType.h"

QString PhaseTypeToString(PhaseType type)
{
    // One case per enumerator, including the two negative markers and the count, so every declared
    // value prints its own name.
    switch (type) {
    case PhaseType_DefaultInitial: return QStringLiteral("PhaseType_DefaultInitial");
    // Invalid is the manager's current type before the first SetCurrentPhase, so it can appear in
    // the warning of a failed first advance.
    case PhaseType_Invalid: return QStringLiteral("PhaseType_Invalid");
    case PhaseType_Restarting: return QStringLiteral("PhaseType_Restarting");
    case PhaseType_Datacenter: return QStringLiteral("PhaseType_Datacenter");
    case PhaseType_Init: return QStringLiteral("PhaseType_Init");
    case PhaseType_GameIsRunning: return QStringLiteral("PhaseType_GameIsRunning");
    case PhaseType_DownloadManager: return QStringLiteral("PhaseType_DownloadManager");
    case PhaseType_UpdaterSelect: return QStringLiteral("PhaseType_UpdaterSelect");
    case PhaseType_Download: return QStringLiteral("PhaseType_Download");
    case PhaseType_RawDownload: return QStringLiteral("PhaseType_RawDownload");
    case PhaseType_Update: return QStringLiteral("PhaseType_Update");
    case PhaseType_PreCache: return QStringLiteral("PhaseType_PreCache");
    case PhaseType_Authentication: return QStringLiteral("PhaseType_Authentication");
    case PhaseType_Transmogrify: return QStringLiteral("PhaseType_Transmogrify");
    case PhaseType_Subscription: return QStringLiteral("PhaseType_Subscription");
    case PhaseType_WorldSelect: return QStringLiteral("PhaseType_WorldSelect");
    case PhaseType_EULA: return QStringLiteral("PhaseType_EULA");
    case PhaseType_LoginQueue: return QStringLiteral("PhaseType_LoginQueue");
    case PhaseType_Launch: return QStringLiteral("PhaseType_Launch");
    case PhaseType_Count: return QStringLiteral("PhaseType_Count");
    }
    // Reached only for a value outside the enumerators, such as an int 42 cast to PhaseType; a
    // switch on an enum does not exclude such values.
    return QStringLiteral("UNKNOWN PHASE");
}
