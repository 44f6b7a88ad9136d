#pragma once
// The crash report: names a fault, writes the report to the log (level 1,
// channel "Debug::Assert", framed by "----CRASH REPORT START----" and
// "----CRASH REPORT END----"), asks the report callbacks what to do, and acts.
//
// Report callbacks form one chain per core copy. A deliverable that shows
// reports (a crash dialog) either adds a callback or sets a display routine;
// the library's own AssertionReportCallback comes last. A callback may change
// the decision's action:
//
//   1          end the program
//   2          hand the fault to the system fault reporter (there is none
//              here), then attach a debugger
//   3, 4, 5, 8 continue (5 and 8 step over a floating-point divide by zero
//              with the exception masked for one instruction)
//   6, 7       the system fault reporter, or a debugger when it asks for one
//              (never here): the fault goes on to the previous handler
//   other      the fault goes on to the previous handler
//
// Actions 0, 1, 6, 7 and above 8 run the crash cleaners first.

#include "corelib/DbgReportGenerator.h"
#include "corelib/ExceptionRecord.h"

#include <cstdint>

inline constexpr const char* kReportChannelName = "Debug::Assert";
inline constexpr uint32_t kReportLogLevel = 1;
inline constexpr const char* kCrashReportStart = "----CRASH REPORT START----\n";
inline constexpr const char* kCrashReportEnd = "----CRASH REPORT END----\n";
inline constexpr const char* kAssertionReportEnd = "----ASSERTION REPORT END----\n";

// Report actions.
inline constexpr uint32_t kActionNone = 0;
inline constexpr uint32_t kActionTerminate = 1;
inline constexpr uint32_t kActionFaultReporter = 2;
inline constexpr uint32_t kActionContinue = 3;
inline constexpr uint32_t kActionIgnore = 4;
inline constexpr uint32_t kActionStepOver = 5;
inline constexpr uint32_t kActionReportOrDebug = 6;
inline constexpr uint32_t kActionReportOrDebug2 = 7;
inline constexpr uint32_t kActionStepOver2 = 8;

struct ReportDecision {
    uint32_t action = 0;
    uint8_t shown = 0; // a callback has shown the report to the user
};

using ReportCallbackFunction = void (*)(DbgReportGenerator& generator, ReportDecision& decision);

// A node of the callback chain; the caller owns it and keeps it alive while
// it is in the chain.
struct ReportCallback {
    ReportCallback* next = nullptr;
    ReportCallbackFunction function = nullptr;
};

// Puts a node at the head of the chain (it runs before those added earlier,
// and before the library's own callbacks).
void AddReportCallback(ReportCallback* callback);
void RemoveReportCallback(ReportCallback* callback);

// A deliverable's report display (a crash dialog): gets the report's caption
// and generator and returns an action; the report counts as shown. nullptr:
// none (the default).
using CrashDisplayRoutine = uint32_t (*)(const char* caption, DbgReportGenerator& generator);
void SetCrashDisplayRoutine(CrashDisplayRoutine routine);

// 1 at once when the program is already ending; otherwise runs every
// callback with {initialAction, not shown} and returns the final action.
uint32_t RunReportCallbacks(DbgReportGenerator& generator, uint32_t initialAction);

// The library's callback: when nothing showed the report and the context
// lets it (kContextLeaveAction clear), sets action 2 and marks the report
// shown; when the context asks for it (kContextNoAssertionReport clear), writes
// the assertion report to the log (with kFlagLogReports).
void AssertionReportCallback(DbgReportGenerator& generator, ReportDecision& decision);

// The name of an exception code without its EXCEPTION_ prefix
// ("ACCESS_VIOLATION"); for other codes the system's text of the code, or ""
// when there is none. The text stays valid until the next call.
const char* ExceptionName(uint32_t code);

// The message of the C++ exception a record describes (its what()); empty
// when the record has none. A fault while reading it is caught.
void GetCppExceptionText(const CoreExceptionRecord& record, CoreString& out);

namespace Corvane::Debug {

// Reports one fault and acts on the decision; returns a kFilter... result.
[[nodiscard]] int32_t ReportException(ExceptionPointers* exceptionPointers, const DbgThreadInfo& threadInfo);

} // namespace Corvane::Debug
