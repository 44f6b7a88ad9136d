/*
 * Turns a 32-bit result code into a printable name and text. Lookup tries the standard table
 * (registered once), then registered codes, then formatters, then Windows errors wrapped as
 * 0x8007xxxx, and finally a generic breakdown.
 */
#include "sweepout/ResultCodeNames.h"

#include "platform/Win32Error.h"

#include <cstdio>
#include <cstring>
#include <mutex>

void RegisterStandardResultCodes()
{
    static std::once_flag once;
    // call_once registers the table once, even when several threads look up codes at the same
    // time.
    std::call_once(once, [] {
        for (const StandardResultCode& standard : kStandardResultCodes)
            (void)RegisterResultCode(static_cast<int32_t>(standard.code), standard.name, standard.text);
    });
}

bool LookUpResultCode(ResultCodeRecord& record)
{
    RegisterStandardResultCodes();
    const int32_t code = record.code;
    if (FindResultCode(code, record))
        return true;
    if (OfferToResultCodeFormatters(record))
        return true;
    const uint32_t value = static_cast<uint32_t>(code);
    // The top half 0x8007 means a failure in facility 7, so 0x80070005 is shown as Windows error
    // 5.
    if ((value >> 16) == 0x8007u) {
        const std::string_view text = platform::Win32ErrorText(value & 0xFFFFu);
        if (!text.empty()) {
            const size_t n = std::min<size_t>(text.size(), ResultCodeRecord::kMaxText);
            std::memcpy(record.text, text.data(), n);
            record.text[n] = '\0';
            std::snprintf(record.name, sizeof record.name, ": Windows error %u", value & 0xFFFFu);
            return true;
        }
    }
    record.text[0] = '\0';
    // For example, 0x80004005 gives "0x80004005: Failure, Facility 0, code 16389".
    std::snprintf(record.name, sizeof record.name, "0x%08X: %s, Facility %u, code %u", value,
        (value & 0x80000000u) != 0 ? "Failure" : "Success", (value >> 16) & 0x1FFFu, value & 0xFFFFu);
    return false;
}

CoreString ResultCodeName(int32_t code)
{
    ResultCodeRecord record;
    std::memset(&record, 0, sizeof record);
    record.code = code;
    (void)LookUpResultCode(record);
    return CoreString(record.name);
}
