/*
 * Gives the scripted flows their behaviour and builds the factory that creates them. Go only
 * counts the call and copies progressOnGo. Complete and Fail set the end progress before emitting,
 * so a slot that reads GetProgress sees the new value.
 */
#include "ScriptedFlows.h"

void ScriptedPatchFlow::Go()
{
    ++goCalls;
    progress = progressOnGo;
}

void ScriptedPatchFlow::Complete()
{
    progress = PatchFlow_Done;
    emit PatchingComplete();
}

void ScriptedPatchFlow::Fail(const QString& text)
{
    progress = PatchFlow_Failure;
    emit PatchingFailed(text);
}

void ScriptedDownloadFlow::Go()
{
    ++goCalls;
    progress = progressOnGo;
}

void ScriptedDownloadFlow::Reset()
{
    ++resetCalls;
    // Reset leaves the flow failed, not at the initial 0.
    progress = DFProgress_Failed;
}

bool ScriptedDownloadFlow::PauseOrResumeDownload()
{
    // Each call toggles and returns the new state, so the first call returns true.
    paused = !paused;
    return paused;
}

void ScriptedDownloadFlow::Complete()
{
    progress = DFProgress_Complete;
    emit DownloadComplete(true);
}

void ScriptedRawDownloadFlow::Go()
{
    ++goCalls;
    progress = progressOnGo;
}

void ScriptedRawDownloadFlow::Complete()
{
    progress = RDFProgress_Complete;
    emit DownloadComplete(true);
}

Patcher::FlowFactory ScriptedFlows::Factory()
{
    Patcher::FlowFactory factory;
    factory.patchFlow = [this](Patcher* parent) {
        // The Patcher parents and deletes each flow. The list's QPointers turn null once the
        // window deletes a replaced flow.
        auto* flow = new ScriptedPatchFlow(parent);
        patchFlows.append(flow);
        return flow;
    };
    factory.downloadFlow = [this](Patcher* parent) {
        auto* flow = new ScriptedDownloadFlow(parent);
        downloadFlows.append(flow);
        return flow;
    };
    factory.rawDownloadFlow = [this](Patcher* parent) {
        auto* flow = new ScriptedRawDownloadFlow(parent);
        rawFlows.append(flow);
        return flow;
    };
    return factory;
}
