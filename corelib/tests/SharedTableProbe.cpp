// A test library that links its own copy of the core library with hidden
// symbols, as every shared deliverable does. Two of them loaded into one test
// process show that the copies share process-shared tables and the result-code
// registry, though they share no symbols.

#include "corelib/ProcessSharedTable.h"
#include "corelib/ResultCodeRegistry.h"

#include <cstdint>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ProbeRecord {
    int32_t key;
    uint32_t value;
};

ProcessSharedTable* Table(void* table)
{
    return static_cast<ProcessSharedTable*>(table);
}

// Names the code 0x80FF0000 | PROBE_NUMBER after this library.
bool ProbeFormatter(ResultCodeRecord& record)
{
    if (record.code != static_cast<int32_t>(0x80FF0000u | PROBE_NUMBER))
        return false;
    const char name[] = {'P', 'R', 'O', 'B', 'E', '_', static_cast<char>('0' + PROBE_NUMBER), 0};
    for (uint32_t i = 0; i < sizeof name; ++i)
        record.name[i] = name[i];
    return true;
}

} // namespace

// An address inside this library's own copy of the core library.
PROBE_EXPORT const void* ProbeCopyId()
{
    return reinterpret_cast<const void*>(&RegisterResultCode);
}

PROBE_EXPORT void* ProbeTableOpen(const char* name)
{
    return new ProcessSharedTable(name, sizeof(ProbeRecord), ProcessSharedTable::KeyKind::Signed32);
}

PROBE_EXPORT void ProbeTableClose(void* table)
{
    delete Table(table);
}

PROBE_EXPORT int ProbeTableIsShared(void* table)
{
    return Table(table)->IsShared();
}

PROBE_EXPORT int ProbeTableInsert(void* table, int32_t key, uint32_t value)
{
    const ProbeRecord record{key, value};
    return static_cast<int>(Table(table)->InsertOrReplace(&record));
}

PROBE_EXPORT int ProbeTableFind(void* table, int32_t key, uint32_t* value)
{
    ProbeRecord record{};
    if (!Table(table)->Find(&key, &record))
        return 0;
    *value = record.value;
    return 1;
}

PROBE_EXPORT uint32_t ProbeTableCount(void* table)
{
    return Table(table)->Count();
}

PROBE_EXPORT int ProbeRegister(int32_t code, const char* name, const char* text)
{
    return RegisterResultCode(code, name, text);
}

PROBE_EXPORT int ProbeFind(int32_t code, ResultCodeRecord* record)
{
    return FindResultCode(code, *record);
}

PROBE_EXPORT int ProbeAddOwnFormatter()
{
    return AddResultCodeFormatter(ProbeFormatter);
}

PROBE_EXPORT int ProbeRemoveOwnFormatter()
{
    return RemoveResultCodeFormatter(ProbeFormatter);
}

PROBE_EXPORT int ProbeOffer(ResultCodeRecord* record)
{
    return OfferToResultCodeFormatters(*record);
}
