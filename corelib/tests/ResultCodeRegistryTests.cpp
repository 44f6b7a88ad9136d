// The result-code name registry: its record rules, and one registry shared by
// this program's core copy and the copies inside the two probe libraries.

#include "SharedTableProbe.h"

#include "corelib/ProcessSharedTable.h"
#include "corelib/ResultCodeRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using corelib_test::SharedTableProbe;

namespace {

// Turns a 32-bit pattern written in hex, such as 0x80004005, into the signed code the registry
// keys on. Patterns with the top bit set become negative, so failure codes compare below zero.
constexpr int32_t Code(uint32_t value)
{
    return static_cast<int32_t>(value);
}

// Fills the record with 0x5A bytes before the lookup, so any field FindResultCode leaves alone
// shows up as garbage instead of passing by chance. A failed lookup is reported with the code in
// hex, but the filled record is still returned.
ResultCodeRecord Found(int32_t code)
{
    ResultCodeRecord record;
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_TRUE(FindResultCode(code, record)) << std::hex << code;
    return record;
}

TEST(ResultCodeRegistry, RecordRules)
{
    // A name without a text.
    EXPECT_FALSE(RegisterResultCode(Code(0x81930001), "E_KVXFETTLE_MISSING_LANGUAGE_DAT", nullptr));
    // A null text is stored as an empty string rather than left unset. The registration above
    // returned false because the code was new.
    ResultCodeRecord record = Found(Code(0x81930001));
    EXPECT_EQ(record.code, Code(0x81930001));
    EXPECT_STREQ(record.name, "E_KVXFETTLE_MISSING_LANGUAGE_DAT");
    EXPECT_STREQ(record.text, "");

    // Registering again replaces name and text.
    EXPECT_FALSE(RegisterResultCode(Code(0x80070002), "FIRST", "first text"));
    // The return value tells whether the code was already present: false for FIRST, true here when
    // SECOND replaces it. The null text also clears the old "first text" instead of keeping it.
    EXPECT_TRUE(RegisterResultCode(Code(0x80070002), "SECOND", nullptr));
    record = Found(Code(0x80070002));
    EXPECT_STREQ(record.name, "SECOND");
    EXPECT_STREQ(record.text, "");

    // Long names and texts are cut to 127 and 511 characters.
    const std::string name(200, 'N');
    const std::string text(600, 't');
    // A 200-character name and a 600-character text overflow the fields. The test expects the
    // first 127 and 511 characters to be kept, which leaves one byte in each field for the
    // terminator.
    RegisterResultCode(Code(0x80001234), name.c_str(), text.c_str());
    record = Found(Code(0x80001234));
    EXPECT_EQ(std::string(record.name), name.substr(0, 127));
    EXPECT_EQ(std::string(record.text), text.substr(0, 511));
    // Bytes after the terminators are zero, not left-over memory.
    EXPECT_EQ(record.name[127], 0);
    // "short" fills bytes 0 to 4 and its terminator byte 5. Every byte from 6 to the end of the
    // field must be zero, even though Found filled the record with 0x5A first.
    RegisterResultCode(Code(0x80001235), "short", "t");
    record = Found(Code(0x80001235));
    for (size_t i = 6; i < sizeof record.name; ++i)
        ASSERT_EQ(record.name[i], 0) << i;

    // A code nobody registered.
    ResultCodeRecord untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    // A miss returns false and leaves the caller's record as it was, so the code field still holds
    // the 0x5A fill pattern.
    EXPECT_FALSE(FindResultCode(Code(0x8FFF0001), untouched));
    EXPECT_EQ(untouched.code, Code(0x5A5A5A5A));
}

TEST(ResultCodeRegistry, FailuresSortBeforeSuccesses)
{
    RegisterResultCode(0, "S_OK", nullptr);
    RegisterResultCode(1, "S_FALSE", nullptr);
    RegisterResultCode(Code(0x80004005), "E_FAIL", nullptr);
    // The registry's own table, seen through this copy's second object.
    ProcessSharedTable table(
        "HResultRegistryStringHash", sizeof(ResultCodeRecord), ProcessSharedTable::KeyKind::Signed32);
    // Opening the registry's table name with the registry's record width and signed keys attaches
    // to the same table RegisterResultCode filled. IsShared confirms that it joined that table
    // instead of starting a private one.
    ASSERT_TRUE(table.IsShared());
    std::vector<int32_t> codes;
    // VisitBackwards hands over records from last to first. Inserting each code at the front
    // rebuilds ascending order, and returning false keeps the walk going.
    table.VisitBackwards([&](const void* entry) {
        codes.insert(codes.begin(), static_cast<const ResultCodeRecord*>(entry)->code);
        return false;
    });
    // Gives the index of a code in the collected list, or codes.size() when the code is absent.
    // The assert below rules out that case for the failure code.
    auto at = [&](int32_t code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
    ASSERT_LT(at(Code(0x80004005)), static_cast<long>(codes.size()));
    // Signed order puts 0x80004005, which is negative, before S_OK (0), and S_OK before S_FALSE
    // (1). The loop then checks that the whole table is strictly ascending, so it also holds no
    // duplicate keys.
    EXPECT_LT(at(Code(0x80004005)), at(0));
    EXPECT_LT(at(0), at(1));
    for (size_t i = 1; i < codes.size(); ++i)
        EXPECT_LT(codes[i - 1], codes[i]);
}

// Names only 0x80FF00AA and returns false for every other code, so offering it any other record
// leaves that record unchanged.
bool NamesTheTestCode(ResultCodeRecord& record)
{
    if (record.code != Code(0x80FF00AA))
        return false;
    std::strcpy(record.name, "FROM_THE_PROGRAM");
    return true;
}

TEST(ResultCodeRegistry, Formatters)
{
    ResultCodeRecord record{};
    record.code = Code(0x80FF00AA);
    // With no formatter added yet, no formatter claims the code. Removing a formatter that was
    // never added reports false.
    EXPECT_FALSE(OfferToResultCodeFormatters(record));
    EXPECT_FALSE(RemoveResultCodeFormatter(NamesTheTestCode));
    ASSERT_TRUE(AddResultCodeFormatter(NamesTheTestCode));
    // Adding the same function twice still succeeds. The single successful removal below, followed
    // by a failing one, shows the table holds the formatter once.
    ASSERT_TRUE(AddResultCodeFormatter(NamesTheTestCode)); // once in the table
    EXPECT_TRUE(OfferToResultCodeFormatters(record));
    EXPECT_STREQ(record.name, "FROM_THE_PROGRAM");
    EXPECT_TRUE(RemoveResultCodeFormatter(NamesTheTestCode));
    EXPECT_FALSE(RemoveResultCodeFormatter(NamesTheTestCode));
    // Clears the name first, so the final check shows that the removed formatter did not run
    // again.
    std::memset(record.name, 0, sizeof record.name);
    EXPECT_FALSE(OfferToResultCodeFormatters(record));
    EXPECT_STREQ(record.name, "");
}

using RegistryAcrossCopies = corelib_test::ProbePair;

TEST_F(RegistryAcrossCopies, NamesRegisteredByEitherAreSeenByAll)
{
    // CopyId is the address of RegisterResultCode inside each library's own core copy. Since the
    // two differ from each other and from this program's RegisterResultCode, three separate copies
    // are in play.
    ASSERT_NE(a.CopyId(), b.CopyId());
    ASSERT_NE(a.CopyId(), reinterpret_cast<const void*>(&RegisterResultCode));

    // A code registered through library a's copy is found through b's copy, and the reverse, so
    // the string table lives outside any one copy's globals.
    a.Register(Code(0x81930002), "E_KVXFETTLE_FROM_A", nullptr);
    b.Register(Code(0x81930003), "E_FROM_B", "text from b");
    ResultCodeRecord record{};
    ASSERT_TRUE(b.Find(Code(0x81930002), &record));
    EXPECT_STREQ(record.name, "E_KVXFETTLE_FROM_A");
    ASSERT_TRUE(a.Find(Code(0x81930003), &record));
    EXPECT_STREQ(record.name, "E_FROM_B");
    EXPECT_STREQ(record.text, "text from b");
    // Found goes through this program's copy, a third route to the same record.
    EXPECT_STREQ(Found(Code(0x81930003)).text, "text from b");

    // This program's copy replaces one of them; both libraries see it.
    EXPECT_TRUE(RegisterResultCode(Code(0x81930002), "E_REPLACED", "by the program"));
    ASSERT_TRUE(a.Find(Code(0x81930002), &record));
    EXPECT_STREQ(record.text, "by the program");
    ASSERT_TRUE(b.Find(Code(0x81930002), &record));
    EXPECT_STREQ(record.name, "E_REPLACED");
}

TEST_F(RegistryAcrossCopies, FormattersOfEveryModuleAreOffered)
{
    // Each library adds its own formatter, which names the code 0x80FF0000 | its probe number.
    ASSERT_TRUE(a.AddOwnFormatter());
    ASSERT_TRUE(b.AddOwnFormatter());
    ResultCodeRecord record{};
    record.code = Code(0x80FF0001);
    // The record for code 1 is offered through b but named by a's formatter, so the formatter
    // table is shared across copies too.
    EXPECT_TRUE(b.Offer(&record));
    EXPECT_STREQ(record.name, "PROBE_1");
    record.code = Code(0x80FF0002);
    // This program's copy reaches b's formatter as well.
    EXPECT_TRUE(OfferToResultCodeFormatters(record));
    EXPECT_STREQ(record.name, "PROBE_2");
    EXPECT_TRUE(a.RemoveOwnFormatter());
    record.code = Code(0x80FF0001);
    // Once a has removed its formatter, nothing names code 1 any more. b's formatter stays in
    // place until its own removal below.
    EXPECT_FALSE(OfferToResultCodeFormatters(record));
    EXPECT_TRUE(b.RemoveOwnFormatter());
}

// A formatter that, while the formatter table's mutex is held by this
// thread, goes through another core copy into the same tables again.
SharedTableProbe* g_reentered = nullptr;

// Runs while a's offer walks the formatter table on this thread. It then offers through b's copy
// and registers through b's copy on the same thread, and the test passes only if those nested
// calls complete instead of blocking.
bool Reenters(ResultCodeRecord& record)
{
    if (record.code != Code(0x80FF00BB))
        return false;
    ResultCodeRecord inner{};
    inner.code = Code(0x80FF0002);
    const bool offered = g_reentered->Offer(&inner); // the formatter table, nested
    // Stores the name produced by b's formatter, PROBE_2 when the nested offer reached it, under
    // 0x80FF00BB with the text "nested".
    g_reentered->Register(Code(0x80FF00BB), inner.name, "nested"); // the string table
    std::strcpy(record.name, offered ? "REENTERED" : "NOT_OFFERED");
    return true;
}

TEST_F(RegistryAcrossCopies, NestedUseOnOneThreadDoesNotDeadlock)
{
    g_reentered = &b;
    ASSERT_TRUE(b.AddOwnFormatter());
    ASSERT_TRUE(AddResultCodeFormatter(Reenters));
    ResultCodeRecord record{};
    record.code = Code(0x80FF00BB);
    // a's offer reaches Reenters, which this program added. The Find below shows that the nested
    // Register went through too.
    EXPECT_TRUE(a.Offer(&record));
    EXPECT_STREQ(record.name, "REENTERED");
    ASSERT_TRUE(a.Find(Code(0x80FF00BB), &record));
    EXPECT_STREQ(record.name, "PROBE_2");
    EXPECT_STREQ(record.text, "nested");
    // Removes both formatters and clears g_reentered, so no later test offers a record to a
    // formatter that reaches this test's probe.
    RemoveResultCodeFormatter(Reenters);
    b.RemoveOwnFormatter();
    g_reentered = nullptr;
}

} // namespace
