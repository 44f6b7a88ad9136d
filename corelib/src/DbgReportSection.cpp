#include "corelib/DbgReportSection.h"

#include "corelib/StackReportSection.h"
#include "corelib/VersionInfo.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace {

struct SectionList {
    std::mutex lock;
    std::vector<DbgReportSection*> sections;
};

SectionList& Sections()
{
    static SectionList* const list = new SectionList;
    return *list;
}

// The library's own sections, in one object so that their address order (the
// report order) is fixed: the version report first.
struct LibrarySections {
    VersionReportSection version;
    StackReportSection stack;

    LibrarySections()
    {
        RegisterReportSection(&version);
        RegisterReportSection(&stack);
    }
};

void RegisterLibrarySections()
{
    // Made on first use and never destroyed: reports may run while static
    // objects are being destroyed.
    static LibrarySections* const sections = new LibrarySections;
    (void)sections;
}

} // namespace

DbgReportSection::~DbgReportSection()
{
    UnregisterReportSection(this);
}

bool DbgReportSection::IsEnabled(const DbgReportContext& context, const DbgThreadInfo&) const
{
    return (context.flags & kContextNoDetail) == 0;
}

void RegisterReportSection(DbgReportSection* section)
{
    if (!section)
        return;
    SectionList& list = Sections();
    std::lock_guard lock(list.lock);
    list.sections.erase(
        std::remove(list.sections.begin(), list.sections.end(), section), list.sections.end());
    list.sections.push_back(section);
}

void UnregisterReportSection(DbgReportSection* section)
{
    SectionList& list = Sections();
    std::lock_guard lock(list.lock);
    list.sections.erase(
        std::remove(list.sections.begin(), list.sections.end(), section), list.sections.end());
}

std::vector<DbgReportSection*> ReportSections()
{
    RegisterLibrarySections();
    SectionList& list = Sections();
    std::vector<DbgReportSection*> sections;
    {
        std::lock_guard lock(list.lock);
        sections = list.sections;
    }
    std::sort(sections.begin(), sections.end(), std::less<DbgReportSection*>());
    return sections;
}
