/*
 * Keeps a process-shared table of result-code records and a process-shared table of formatter
 * callbacks, both created on first use by any entry point. Registering builds a zeroed record with
 * cut strings, and lookup copies a record out. Each formatter added here is also kept in a
 * module-local list, so removal and teardown at exit touch only formatters this module added.
 * Offering a record walks the formatter table backwards and calls each entry with it.
 */
#include "corelib/ResultCodeRegistry.h"

#include "corelib/ProcessSharedTable.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

using KeyKind = ProcessSharedTable::KeyKind;

struct Registry {
    // Records are keyed by the signed 32-bit code, and formatters by their address.
    ProcessSharedTable strings{"HResultRegistryStringHash", sizeof(ResultCodeRecord), KeyKind::Signed32};
    ProcessSharedTable formatters{"HResultRegistryFunctionHash", sizeof(uintptr_t), KeyKind::UnsignedPointer};
    // The formatters this module put into the shared table.
    std::mutex ownLock;
    // Checked before any removal, so a formatter another module put in is never removed from here.
    std::vector<uintptr_t> own;
};

std::once_flag g_created;
std::atomic<Registry*> g_registry{nullptr};

void TeardownRegistry()
{
    // Exchanging to null makes every later entry point return false, and makes a second teardown
    // do nothing.
    Registry* registry = g_registry.exchange(nullptr);
    if (!registry)
        return;
    std::vector<uintptr_t> own;
    {
        std::lock_guard<std::mutex> guard(registry->ownLock);
        // The list is taken out under ownLock and the table removals run after it is released,
        // following the lock-order rule at AddResultCodeFormatter.
        own.swap(registry->own);
    }
    for (uintptr_t formatter : own)
        registry->formatters.Remove(&formatter);
    delete registry;
}

Registry* GetRegistry()
{
    std::call_once(g_created, [] {
        std::atexit(TeardownRegistry);
        // If the allocation fails, the registry stays null for the rest of the process, and every
        // entry point returns false.
        g_registry.store(new (std::nothrow) Registry());
    });
    return g_registry.load();
}

// Copies text into field, at most limit characters, always terminated.
void CopyCut(char* field, const char* text, uint32_t limit) noexcept
{
    if (!text)
        return;
    // The terminator goes at index n, which is at most limit: with limit 3, "ABCDE" becomes "ABC"
    // plus '\0' in field[3], so field needs limit+1 bytes. A null text leaves the field as the
    // caller zeroed it.
    const size_t n = strnlen(text, limit);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

uintptr_t AddressOf(ResultCodeFormatter formatter) noexcept
{
    return reinterpret_cast<uintptr_t>(formatter);
}

} // namespace

bool RegisterResultCode(int32_t code, const char* name, const char* text)
{
    Registry* registry = GetRegistry();
    if (!registry)
        return false;
    ResultCodeRecord record;
    // The whole record, padding and unused tail included, is copied into the shared table, so it
    // is zeroed first.
    std::memset(&record, 0, sizeof record);
    record.code = code;
    CopyCut(record.name, name, ResultCodeRecord::kMaxName);
    CopyCut(record.text, text, ResultCodeRecord::kMaxText);
    // True only when the code already had a record that is now replaced; a first insert or a
    // failure both give false.
    return registry->strings.InsertOrReplace(&record) == ProcessSharedTable::InsertResult::Replaced;
}

[[nodiscard]] bool FindResultCode(int32_t code, ResultCodeRecord& record)
{
    Registry* registry = GetRegistry();
    return registry && registry->strings.Find(&code, &record);
}

// The module's own list is never locked while the shared table's mutex is
// taken: a formatter runs under that mutex and may add or remove formatters.
[[nodiscard]] bool AddResultCodeFormatter(ResultCodeFormatter formatter)
{
    Registry* registry = GetRegistry();
    if (!registry || !formatter)
        return false;
    uintptr_t address = AddressOf(formatter);
    if (registry->formatters.InsertOrReplace(&address) == ProcessSharedTable::InsertResult::Failed)
        return false;
    {
        std::lock_guard<std::mutex> guard(registry->ownLock);
        // A repeated add of a formatter already in the list succeeds without a second entry.
        if (std::find(registry->own.begin(), registry->own.end(), address) != registry->own.end())
            return true;
        try {
            registry->own.push_back(address);
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    // The list could not grow, so the table insert is undone to keep the table and the list in
    // step.
    registry->formatters.Remove(&address);
    return false;
}

bool RemoveResultCodeFormatter(ResultCodeFormatter formatter)
{
    Registry* registry = GetRegistry();
    if (!registry || !formatter)
        return false;
    uintptr_t address = AddressOf(formatter);
    {
        std::lock_guard<std::mutex> guard(registry->ownLock);
        auto it = std::find(registry->own.begin(), registry->own.end(), address);
        if (it == registry->own.end())
            return false;
        registry->own.erase(it);
    }
    // The list entry is gone before the table removal, so the result reports only the table's
    // removal.
    return registry->formatters.Remove(&address);
}

[[nodiscard]] bool OfferToResultCodeFormatters(ResultCodeRecord& record)
{
    Registry* registry = GetRegistry();
    if (!registry)
        return false;
    return registry->formatters.VisitBackwards([&record](const void* entry) {
        uintptr_t address;
        // The entry holds the address bytes AddressOf produced; they are copied out and cast back
        // to the function.
        std::memcpy(&address, entry, sizeof address);
        return reinterpret_cast<ResultCodeFormatter>(address)(record);
    });
}
