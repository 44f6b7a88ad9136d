#pragma once
// The report context, and the titled sections that make up a crash report's
// detailed text.
//
// Sections register themselves in one process-wide list; a report generator
// (DbgReportGenerator.h) asks each enabled section for its text, in the order
// of their addresses. The library's own two, the version section and the
// stack section, are kept in one object in that order, so the version report
// always comes first.

#include "corelib/CoreString.h"
#include "corelib/ExceptionRecord.h"

#include <cstdint>
#include <vector>

// Report context flags.
inline constexpr uint32_t kContextLeaveAction = 0x1; // the assertion callback leaves the action alone
inline constexpr uint32_t kContextCrash = 0x2;
inline constexpr uint32_t kContextCannotIgnore = 0x4;
inline constexpr uint32_t kContextNoDetail = 0x8; // no detailed report: no time line, no sections
inline constexpr uint32_t kContextOwnThread = 0x10; // on the stack-overflow thread or in a system module
inline constexpr uint32_t kContextCannotDebug = 0x20;
inline constexpr uint32_t kContextNoAssertionReport = 0x40;

// What a report is about.
struct DbgReportContext {
    uint32_t reserved[3] = {};
    const char* caption = nullptr; // "Program Fault" for crashes
    const char* faultName = nullptr;
    uint32_t reserved2 = 0;
    uint32_t flags = 0;
    ExceptionPointers* exceptionPointers = nullptr; // nullptr: not about an exception
};

class DbgReportSection {
public:
    DbgReportSection() = default;
    // Removes the section from the list.
    virtual ~DbgReportSection();
    DbgReportSection(const DbgReportSection&) = delete;
    DbgReportSection& operator=(const DbgReportSection&) = delete;

    // Appends the section's text. timeLimitMs 0: no limit.
    virtual void Generate(CoreString& out, const DbgReportContext& context, const DbgThreadInfo& threadInfo,
        uint32_t timeLimitMs) = 0;
    // True when kContextNoDetail is clear.
    virtual bool IsEnabled(const DbgReportContext& context, const DbgThreadInfo& threadInfo) const;
    virtual void GetTitle(CoreString& out) const = 0;
};

// Adds a section to the list (an earlier entry of it is removed first).
void RegisterReportSection(DbgReportSection* section);
// Removes a section from the list.
void UnregisterReportSection(DbgReportSection* section);
// The registered sections sorted by address, the library's own included.
std::vector<DbgReportSection*> ReportSections();
