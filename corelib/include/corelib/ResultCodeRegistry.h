#pragma once
// The result-code name registry: symbolic names and descriptive texts for
// 32-bit result codes (HRESULTs). A module registers the names of its own
// codes once, at start-up; report and log code later turns a code into its
// name and text.
//
// The registry lives in two process-shared tables (ProcessSharedTable.h), so
// the core copies of every module in one process share one set of names:
//  - "HResultRegistryStringHash": the records, sorted by the code as a signed
//    number (failures before successes);
//  - "HResultRegistryFunctionHash": the addresses of formatter functions that
//    modules offer for codes without a record.
// Each copy makes its registry on the first call of any function here and
// registers a teardown at process exit, which withdraws this module's
// formatters and lets go of the tables (the tables stay while other modules
// hold them). After the teardown every function reports failure.
//
// The first call publishes the tables through the environment: make it early,
// before other threads run (see ProcessEnvironment.h). Afterwards any thread
// may call these functions.

#include <cstdint>

// One registry record: 644 bytes, the same in every copy.
struct ResultCodeRecord {
    static constexpr uint32_t kMaxName = 127; // characters, terminator not counted
    static constexpr uint32_t kMaxText = 511;

    int32_t code;
    char name[kMaxName + 1]; // zero-terminated
    char text[kMaxText + 1]; // zero-terminated; empty when none was given
};
static_assert(sizeof(ResultCodeRecord) == 644);

// Fills the record's name and text for its code and answers true when it
// knows the code. Called with the formatter table's mutex held.
using ResultCodeFormatter = bool (*)(ResultCodeRecord& record);

// Stores the name (cut to 127 characters) and text (cut to 511) of code,
// replacing both when the code has a record; a null name or text is stored
// empty. True when an earlier record was replaced; false for a new record or
// when nothing could be stored.
bool RegisterResultCode(int32_t code, const char* name, const char* text);

// Copies the record of code. False, record untouched, when there is none.
[[nodiscard]] bool FindResultCode(int32_t code, ResultCodeRecord& record);

// Offers a formatter for codes without a record; this module withdraws it at
// its teardown. False when it cannot be stored.
[[nodiscard]] bool AddResultCodeFormatter(ResultCodeFormatter formatter);
// Withdraws a formatter this module offered. False when it is not there.
bool RemoveResultCodeFormatter(ResultCodeFormatter formatter);
// Offers the record (code filled in) to the formatters of every module, from
// the last entry of the formatter table to the first (the table is sorted by
// address), until one answers true; true when one did.
[[nodiscard]] bool OfferToResultCodeFormatters(ResultCodeRecord& record);
