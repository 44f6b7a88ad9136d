/*
 * Builds a fault report's text once and caches it: GetReport runs GenReport on first use and keeps
 * returning the cached string until DropReport empties it. GenReport writes an optional header
 * with the local time, then for each enabled section from ReportSections, in address order, its
 * title, a colon line, its body and a blank line.
 */
#include "corelib/DbgReportGenerator.h"

#include "corelib/CallScopeMark.h"
#include "corelib/CoreTime.h"

DbgReportGenerator::DbgReportGenerator(
    const CoreString& title, const DbgThreadInfo& threadInfo, const DbgReportContext& context)
    : m_title(title), m_threadInfo(threadInfo), m_context(context)
{
}

const CoreString& DbgReportGenerator::GetReport()
{
    if (!m_generated) {
        m_report.Empty();
        GenReport(m_report, m_context, m_threadInfo, 0);
        m_generated = true;
    }
    return m_report;
}

void DbgReportGenerator::DropReport()
{
    m_report.Empty();
    m_generated = false;
}

void DbgReportGenerator::GenReport(
    CoreString& out, const DbgReportContext& context, const DbgThreadInfo& threadInfo, uint32_t timeLimitMs)
{
    const CallScopeMark scope("DbgReportGenerator::GenReport");
    // kContextNoDetail drops the header and the final newline; the base IsEnabled also skips every
    // section under it, so only sections that override IsEnabled write anything.
    const bool detail = (context.flags & kContextNoDetail) == 0;
    if (detail)
        out.AppendFormat("%sCurrent local time: %s\n\n", "Detailed report:\n\n", CoreTimeText(0).Data());
    for (DbgReportSection* section : ReportSections()) {
        if (!section->IsEnabled(context, threadInfo))
            continue;
        CoreString title;
        section->GetTitle(title);
        out.AppendString(title);
        out.Append(":\n", 2);
        section->Generate(out, context, threadInfo, timeLimitMs);
        out.Append("\n\n", 2);
    }
    if (detail)
        out.Append("\n", 1);
}
