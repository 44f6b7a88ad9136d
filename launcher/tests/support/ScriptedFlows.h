#pragma once
// Scripted stand-ins of the three flows the main window makes, derived from
// the real classes so the window drives them through the same operations.
// They do nothing on their own: Go counts the call and sets the progress a
// started flow has; the test sets progress values and makes the flows emit
// their signals on command. ScriptedFlows installs a factory that makes
// them and keeps every flow made (a replaced flow is released by the window
// later, so the list holds guarded pointers).
//
//     ScriptedFlows flows;
//     patcher.SetFlowFactory(flows.Factory());
//     ...                                        // the download phase starts one
//     flows.LastDownload()->Complete();          // progress 4, DownloadComplete(true)

#include "app/Patcher.h"
#include "patching/DownloadFlow.h"
#include "patching/PatchFlow.h"
#include "patching/RawDownloadFlow.h"

#include <QList>
#include <QPointer>
#include <QString>

class ScriptedPatchFlow : public PatchFlow {
    Q_OBJECT
public:
    using PatchFlow::PatchFlow;

    void Go() override;
    qint32 GetProgress() const override { return progress; }
    bool Disconnect() override
    {
        ++disconnectCalls;
        return true;
    }
    void OnDownloadThrottleChanged() override { ++throttleCalls; }

    // Done, then PatchingComplete() (what a run with nothing to patch ends with).
    void Complete();
    // Failure, then PatchingFailed(text).
    void Fail(const QString& text);

    qint32 progress = 0;
    qint32 progressOnGo = 1; // under way
    int goCalls = 0;
    int disconnectCalls = 0;
    int throttleCalls = 0;
};

class ScriptedDownloadFlow : public DownloadFlow {
    Q_OBJECT
public:
    using DownloadFlow::DownloadFlow;

    void Go() override;
    void Reset() override;
    bool PauseOrResumeDownload() override;
    qint32 GetProgress() const override { return progress; }

    // Complete (4), then DownloadComplete(true).
    void Complete();

    qint32 progress = 0;
    qint32 progressOnGo = 2; // retrieving the list
    int goCalls = 0;
    int resetCalls = 0;
    bool paused = false;
};

class ScriptedRawDownloadFlow : public RawDownloadFlow {
    Q_OBJECT
public:
    using RawDownloadFlow::RawDownloadFlow;

    void Go() override;
    qint32 GetProgress() const override { return progress; }

    // Complete (7), then DownloadComplete(true).
    void Complete();

    qint32 progress = 0;
    qint32 progressOnGo = 1;
    int goCalls = 0;
};

class ScriptedFlows {
public:
    Patcher::FlowFactory Factory();

    ScriptedPatchFlow* LastPatch() const { return patchFlows.isEmpty() ? nullptr : patchFlows.last().data(); }
    ScriptedDownloadFlow* LastDownload() const
    {
        return downloadFlows.isEmpty() ? nullptr : downloadFlows.last().data();
    }
    ScriptedRawDownloadFlow* LastRaw() const { return rawFlows.isEmpty() ? nullptr : rawFlows.last().data(); }

    QList<QPointer<ScriptedPatchFlow>> patchFlows;
    QList<QPointer<ScriptedDownloadFlow>> downloadFlows;
    QList<QPointer<ScriptedRawDownloadFlow>> rawFlows;
};
