#pragma once
// The control object of libfettle_fake.so, the launcher tests' stand-in for
// the patch client library. The fake implements the whole IFettle, records
// every call with its arguments, answers with scripted codes and delivers
// scripted sink calls from inside UseTime. Tests reach the control object of
// one loaded copy through the export FettleFakeGetControl (dlsym on the copy's
// handle). The fake checks the binary interface across a real dlopen; it
// never talks to a server.
//
// One thread: the test's. The fake counts, rather than reports, a UseTime
// entered while one runs; the tests check the count.

#include "fettle/IFettle.h"

#include <platform/Types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct FettleFakeCall {
    std::string name;
    // The call as text: Name(arg,...), strings in UTF-8 quotes, null as NULL,
    // numbers in decimal, e.g. SetProxy(3,"host:8080","") or
    // SetProxy(1,NULL,NULL).
    std::string text;
    // The string arguments as the fake read them (null ones empty).
    std::vector<std::u16string> strings;
};

struct FettleFakeControl {
    // The factory: whether it hands out a client, and what it returns.
    bool factoryGivesObject = true;
    HRESULT factoryResult = S_OK;

    // Results by operation name ("Initialize", "Connect", "CheckProduct",
    // ...); an operation not listed answers S_OK (OEC_S_ASYNCCALLPENDING for
    // the pending ones). IsRenewerNeeded answers renewerNeeded.
    std::map<std::string, HRESULT> results;
    uint32_t renewerNeeded = 0;

    // Sink calls delivered, in order, by the next UseTime.
    using SinkCall = std::function<void(IFettleAsyncResultSink* results, IFettleEventSink* events)>;
    std::deque<SinkCall> queued;
    // Called inside SetupRenewer, with its two texts (either may be null).
    std::function<void(const char16_t* status, const char16_t* command)> onSetupRenewer;
    // Called after each recorded call (before the call answers), so a test
    // can queue the sink calls a call leads to, as a server would answer.
    std::function<void(const FettleFakeCall& call)> onCall;

    // Every call of the host, in order (the factory's as "CreateFettle").
    std::vector<FettleFakeCall> calls;
    int useTimeCalls = 0;
    // UseTime entered while a UseTime ran.
    int useTimeReentries = 0;
    // Clients made and not yet destroyed.
    int liveClients = 0;
    // The sinks the live client holds references on (null when none).
    IFettleAsyncResultSink* resultSink = nullptr;
    IFettleEventSink* eventSink = nullptr;

    // Names of the recorded calls, in order.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const FettleFakeCall& call : calls)
            names.push_back(call.name);
        return names;
    }
    // Texts of the recorded calls named `name`, in order.
    std::vector<std::string> Texts(const std::string& name) const
    {
        std::vector<std::string> texts;
        for (const FettleFakeCall& call : calls)
            if (call.name == name)
                texts.push_back(call.text);
        return texts;
    }
};

extern "C" {
using FettleFakeControlFn = FettleFakeControl* (*)();
}
inline constexpr const char* kFettleFakeControlExport = "FettleFakeGetControl";
