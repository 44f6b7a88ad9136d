#pragma once
// The launch phases in their fixed order. A phase's value is also its index in
// PhaseManager's phase list; DownloadManager and UpdaterSelect have no phase
// (their list entries stay empty).

#include <QString>
#include <QtGlobal>

enum PhaseType : qint32 {
    PhaseType_DefaultInitial = -2,
    PhaseType_Invalid = -1,
    PhaseType_Restarting = 0,
    PhaseType_Datacenter = 1,
    PhaseType_Init = 2,
    PhaseType_GameIsRunning = 3,
    PhaseType_DownloadManager = 4,
    PhaseType_UpdaterSelect = 5,
    PhaseType_Download = 6,
    PhaseType_RawDownload = 7,
    PhaseType_Update = 8,
    PhaseType_PreCache = 9,
    PhaseType_Authentication = 10,
    PhaseType_Transmogrify = 11,
    PhaseType_Subscription = 12,
    PhaseType_WorldSelect = 13,
    PhaseType_EULA = 14,
    PhaseType_LoginQueue = 15,
    PhaseType_Launch = 16,
    PhaseType_Count = 17,
};

// The enumerator's name ("PhaseType_Init"), or "UNKNOWN PHASE" for a value
// that names none.
QString PhaseTypeToString(PhaseType type);
